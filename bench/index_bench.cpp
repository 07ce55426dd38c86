// The note-link index over a generated vault of 10,000 records, in process: the first graph of a
// new index, the check of an unchanged vault (with change notifications, and with every file
// stamped), and the graph after one record's body changed, with its JSON text as the vault route
// answers it.
//
// Also the reference scan of bodies of unclosed link syntax, beside the former pattern matcher.
//
// Counters: loads/call is the number of record files read per call (from Index::loads), edges
// the number of edges of the graph.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "bench/vault_generator.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/store/index.hpp"
#include "tessalin/store/store.hpp"
#include "tests/store/references_pcre.hpp"

namespace {

namespace stdfs = std::filesystem;
using tessalin::Index;
using tessalin::Json;

const stdfs::path& vault_root(std::size_t records) {
  static std::map<std::size_t, std::unique_ptr<tessalin::bench::TempVault>> vaults;
  auto& vault = vaults[records];
  if (!vault) vault = std::make_unique<tessalin::bench::TempVault>(records, "index_bench");
  return vault->root();
}

void report(benchmark::State& state, std::size_t loads, const Index::Snapshot& snapshot) {
  state.counters["loads/call"] =
      benchmark::Counter(static_cast<double>(loads), benchmark::Counter::kAvgIterations);
  state.counters["edges"] = static_cast<double>(snapshot.edge_count());
}

// A new index's first graph: every record file read, its references found and the graph built.
void BM_IndexCold(benchmark::State& state) {
  const auto records = static_cast<std::size_t>(state.range(0));
  tessalin::Store store(vault_root(records));
  std::size_t loads = 0;
  std::shared_ptr<const Index::Snapshot> last;
  for (auto _ : state) {
    Index index(store);
    last = index.snapshot();
    loads += index.loads();
  }
  report(state, loads, *last);
}
BENCHMARK(BM_IndexCold)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The same with the whole graph written as JSON text, as the first full answer of the route.
void BM_IndexColdText(benchmark::State& state) {
  const auto records = static_cast<std::size_t>(state.range(0));
  tessalin::Store store(vault_root(records));
  std::size_t loads = 0;
  std::shared_ptr<const Index::Snapshot> last;
  for (auto _ : state) {
    Index index(store);
    last = index.snapshot();
    benchmark::DoNotOptimize(last->text().size());
    loads += index.loads();
  }
  report(state, loads, *last);
  state.counters["MB"] = static_cast<double>(last->text().size()) / 1e6;
}
BENCHMARK(BM_IndexColdText)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// An unchanged vault, asked again and again: the version check of the route. With change
// notifications it costs a read of the event queue and the stamps of files with other links.
void BM_IndexUnchanged(benchmark::State& state) {
  const auto records = static_cast<std::size_t>(state.range(0));
  tessalin::Store store(vault_root(records));
  Index index(store);
  const auto first = index.snapshot();
  const std::size_t before = index.loads();
  for (auto _ : state) {
    const auto again = index.snapshot();
    if (again != first) state.SkipWithError("an unchanged vault gave another result");
    benchmark::DoNotOptimize(again->version.size());
  }
  report(state, index.loads() - before, *first);
}
BENCHMARK(BM_IndexUnchanged)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The same without notifications: a listing and a stamp per record on every call.
void BM_IndexUnchangedStamped(benchmark::State& state) {
  const auto records = static_cast<std::size_t>(state.range(0));
  tessalin::Store store(vault_root(records));
  Index index(store);
  index._watch_folder(false);
  const auto first = index.snapshot();
  const std::size_t before = index.loads();
  for (auto _ : state) {
    const auto again = index.snapshot();
    if (again != first) state.SkipWithError("an unchanged vault gave another result");
  }
  report(state, index.loads() - before, *first);
}
BENCHMARK(BM_IndexUnchangedStamped)->Arg(10000)->Unit(benchmark::kMillisecond);

// One record's body changes before every call (replaced whole, as the store writes): that file is
// read again and the graph rebuilt (loads/call 1); with range(1) 1 the graph is also written as
// JSON text, as the route answers it.
void BM_IndexAfterOneChange(benchmark::State& state) {
  const auto records = static_cast<std::size_t>(state.range(0));
  const bool text = state.range(1) != 0;
  const stdfs::path& root = vault_root(records);
  tessalin::Store store(root);
  Index index(store);
  auto last = index.snapshot();
  benchmark::DoNotOptimize(last->text().size());
  const std::size_t before = index.loads();
  const Json changed = last->records().at(records / 2);
  const std::string first_title = last->records().at(0)["title"].get<std::string>();
  const stdfs::path file = root / "records" / (changed["id"].get<std::string>() + ".md");
  const std::string original = tessalin::platform::fs::read_file(file);
  long step = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Json record = changed;
    record["body"] = changed["body"].get<std::string>() + "\n\nEdit " + std::to_string(++step) +
                     " links [[" + first_title + "]].";
    tessalin::platform::fs::replace_atomic(file, tessalin::record_text(record));
    last.reset();  // the previous graph is freed outside the timing, as a server frees it later
    state.ResumeTiming();
    last = index.snapshot();
    if (text) benchmark::DoNotOptimize(last->text().size());
  }
  report(state, index.loads() - before, *last);
  tessalin::platform::fs::replace_atomic(file, original);
}
BENCHMARK(BM_IndexAfterOneChange)
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The reference scan of one body of unclosed link syntax, a unit repeated range(1) times: by the
// scanner (range(2) 0) and by the former PCRE2 pattern matcher kept among the tests (range(2) 1,
// quadratic: run only at 20,000 units). A control unit that closes nothing costs both the same.
const char* const UNITS[] = {"[a](<", "[[", "[](a \"", "[x](y "};

void BM_ReferencesOfUnclosedLinks(benchmark::State& state) {
  const std::string unit = UNITS[state.range(0)];
  std::string body;
  for (std::int64_t i = 0; i < state.range(1); ++i) body += unit;
  std::size_t found = 0;
  for (auto _ : state) {
    found = state.range(2) == 0 ? tessalin::references(body).size()
                                : tessalin::testing::pcre_references(body).size();
    benchmark::DoNotOptimize(found);
  }
  state.SetLabel(unit + (state.range(2) == 0 ? " scanner" : " former pattern"));
  state.counters["bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_ReferencesOfUnclosedLinks)
    ->ArgsProduct({{0, 1, 2, 3}, {20000, 100000}, {0}})
    ->ArgsProduct({{0, 1, 2, 3}, {20000}, {1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
