// Store search over a generated vault of 10,000 records: the first search of a new Store (every
// record read, parsed and folded), a repeated search over an unchanged vault (one stat per record,
// nothing parsed) and a search after one file changed (one record read again).
//
// Counters: loads/search is the number of records read into the search cache per search (from
// Store::cache_loads), records/s the records the search went through per second.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include "bench/vault_generator.hpp"
#include "tessalin/store/store.hpp"

namespace {

namespace stdfs = std::filesystem;
using tessalin::Json;

constexpr std::size_t VAULT_RECORDS = 10000;

// One generated vault per process in a fresh temporary folder, removed at exit.
const stdfs::path& vault_root() {
  static const tessalin::bench::TempVault vault(VAULT_RECORDS, "store_bench");
  return vault.root();
}

const Json QUERY = std::string(tessalin::bench::COMMON_WORD);
const Json LIMIT = 10;

void report(benchmark::State& state, std::size_t loads) {
  state.counters["loads/search"] =
      benchmark::Counter(static_cast<double>(loads), benchmark::Counter::kAvgIterations);
  state.counters["records/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * VAULT_RECORDS), benchmark::Counter::kIsRate);
}

// A new Store for every search: the cache starts empty, so every record is read, checked and
// folded. The operating system's page cache stays warm; this measures parsing, not the disk.
void BM_SearchCold(benchmark::State& state) {
  const stdfs::path& root = vault_root();
  std::size_t loads = 0;
  for (auto _ : state) {
    tessalin::Store store(root);
    benchmark::DoNotOptimize(store.search(QUERY, LIMIT));
    loads += store.cache_loads();
  }
  report(state, loads);
}
BENCHMARK(BM_SearchCold)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// One Store searched again and again over an unchanged vault: a listing and a stat per record,
// then matching over the cached folded fields. Nothing is read (loads/search is 0).
void BM_SearchWarm(benchmark::State& state) {
  tessalin::Store store(vault_root());
  store.search(QUERY, LIMIT);
  const std::size_t before = store.cache_loads();
  for (auto _ : state) benchmark::DoNotOptimize(store.search(QUERY, LIMIT));
  report(state, store.cache_loads() - before);
}
BENCHMARK(BM_SearchWarm)->Unit(benchmark::kMillisecond);

// One record's modification time changes before every search, so exactly that record is read
// again (loads/search is 1). The touch (one utimensat) is inside the timed loop; it costs
// microseconds against a search of milliseconds.
void BM_SearchAfterTouch(benchmark::State& state) {
  const stdfs::path& root = vault_root();
  tessalin::Store store(root);
  store.search(QUERY, LIMIT);
  const std::size_t before = store.cache_loads();
  const stdfs::path touched = stdfs::directory_iterator(root / "records")->path();
  const auto original = stdfs::last_write_time(touched);
  long step = 0;
  for (auto _ : state) {
    // An explicit new time: the status-change time alone moves in coarse clock ticks.
    stdfs::last_write_time(touched, original + std::chrono::nanoseconds(++step));
    benchmark::DoNotOptimize(store.search(QUERY, LIMIT));
  }
  report(state, store.cache_loads() - before);
  stdfs::last_write_time(touched, original);
}
BENCHMARK(BM_SearchAfterTouch)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
