// Retrieval search over generated vaults of 10,000 and 100,000 records, in process: the first
// search of a new service, a repeated search over an unchanged vault (with change notifications,
// and with every file stamped), a search after one file changed, and the default listing.
//
// Counters: loads/search is the number of record files read into the snapshot per search (from
// Retrieval::loads), records/s the records each search went through per second.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "bench/vault_generator.hpp"
#include "tessalin/retrieval/retrieval.hpp"
#include "tessalin/store/store.hpp"

namespace {

namespace stdfs = std::filesystem;
using tessalin::Json;

// One generated vault per size and process in a fresh temporary folder, removed at exit.
const stdfs::path& vault_root(std::size_t records) {
  static std::map<std::size_t, std::unique_ptr<tessalin::bench::TempVault>> vaults;
  auto& vault = vaults[records];
  if (!vault) vault = std::make_unique<tessalin::bench::TempVault>(records, "retrieval_bench");
  return vault->root();
}

const Json QUERY = std::string(tessalin::bench::COMMON_WORD);
const Json LIMIT = 20;

void report(benchmark::State& state, std::size_t records, std::size_t loads) {
  state.counters["loads/search"] =
      benchmark::Counter(static_cast<double>(loads), benchmark::Counter::kAvgIterations);
  state.counters["records/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * records), benchmark::Counter::kIsRate);
}

// The first search of a new Retrieval: every record file is read, checked and folded into the
// snapshot (with the operating system's page cache warm), then searched (loads/search = records).
void BM_SearchFirst(benchmark::State& state) {
  const auto records = static_cast<std::size_t>(state.range(0));
  tessalin::Store store(vault_root(records));
  std::size_t loads = 0;
  for (auto _ : state) {
    tessalin::Retrieval retrieval(store);
    benchmark::DoNotOptimize(retrieval.search(QUERY, LIMIT));
    loads += retrieval.loads();
  }
  report(state, records, loads);
}
BENCHMARK(BM_SearchFirst)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// One Retrieval searched again and again over an unchanged vault. With change notifications an
// unchanged snapshot costs one read of the event queue; nothing is read again (loads/search 0).
void BM_SearchWarm(benchmark::State& state) {
  const auto records = static_cast<std::size_t>(state.range(0));
  tessalin::Store store(vault_root(records));
  tessalin::Retrieval retrieval(store);
  retrieval.search(QUERY, LIMIT);
  const std::size_t before = retrieval.loads();
  for (auto _ : state) benchmark::DoNotOptimize(retrieval.search(QUERY, LIMIT));
  report(state, records, retrieval.loads() - before);
}
BENCHMARK(BM_SearchWarm)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The same without change notifications: a listing and a stamp per record on every search.
void BM_SearchWarmStamped(benchmark::State& state) {
  const auto records = static_cast<std::size_t>(state.range(0));
  tessalin::Store store(vault_root(records));
  tessalin::Retrieval retrieval(store);
  retrieval._watch_folders(false);
  retrieval.search(QUERY, LIMIT);
  const std::size_t before = retrieval.loads();
  for (auto _ : state) benchmark::DoNotOptimize(retrieval.search(QUERY, LIMIT));
  report(state, records, retrieval.loads() - before);
}
BENCHMARK(BM_SearchWarmStamped)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// One record's modification time changes before every search, so exactly that record is read
// again and the snapshot version is computed anew (loads/search 1).
void BM_SearchAfterTouch(benchmark::State& state) {
  const auto records = static_cast<std::size_t>(state.range(0));
  const stdfs::path& root = vault_root(records);
  tessalin::Store store(root);
  tessalin::Retrieval retrieval(store);
  retrieval.search(QUERY, LIMIT);
  const std::size_t before = retrieval.loads();
  const stdfs::path touched = stdfs::directory_iterator(root / "records")->path();
  const auto original = stdfs::last_write_time(touched);
  long step = 0;
  for (auto _ : state) {
    stdfs::last_write_time(touched, original + std::chrono::nanoseconds(++step));
    benchmark::DoNotOptimize(retrieval.search(QUERY, LIMIT));
  }
  report(state, records, retrieval.loads() - before);
  stdfs::last_write_time(touched, original);
}
BENCHMARK(BM_SearchAfterTouch)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// list_records with its defaults: every record passes, ordered by folded title.
void BM_ListRecords(benchmark::State& state) {
  const auto records = static_cast<std::size_t>(state.range(0));
  tessalin::Store store(vault_root(records));
  tessalin::Retrieval retrieval(store);
  retrieval.list_records();
  for (auto _ : state) benchmark::DoNotOptimize(retrieval.list_records());
  report(state, records, 0);
}
BENCHMARK(BM_ListRecords)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
