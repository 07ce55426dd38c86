// Files where the owner waits: applying an import of 5,000 small Markdown files into a fresh
// vault, and restoring a backup of a generated 5,000-record vault into a new folder. Both are
// bound by the disk's syncs, so the figures are wall-clock time (UseRealTime).
//
// Counters: records/s (import) and files/s (restore) over the timed part only; the preview and
// the export are made outside it. BM_SyncedAppend gives the cost of one synced write at the time
// of the run: an import costs three per batch of up to 256 records (a sync of the file system
// after their temporaries are written, one of records/ after they are linked, one of the
// journal lines that remember them), a restore one in all.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench/vault_generator.hpp"
#include "tessalin/files/files.hpp"
#include "tessalin/platform/json.hpp"
#include "tessalin/store/store.hpp"

namespace {

namespace stdfs = std::filesystem;
using tessalin::Json;

constexpr std::size_t FILES = 5000;

stdfs::path scratch(const char* name) {
  const stdfs::path folder = stdfs::temp_directory_path() / name;
  stdfs::remove_all(folder);
  stdfs::create_directories(folder);
  return folder;
}

void BM_ImportApply(benchmark::State& state) {
  const stdfs::path base = scratch("files_bench_import");
  const stdfs::path sources = base / "notes";
  stdfs::create_directories(sources);
  for (std::size_t i = 0; i < FILES; ++i) {
    std::ofstream(sources / ("note-" + std::to_string(i) + ".md"))
        << "# Note " << i << "\n\nA small note, number " << i << ", linking [the next](note-"
        << i + 1 << ".md).\n";
  }
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const stdfs::path vault = base / ("vault-" + std::to_string(round++));
    auto store = std::make_unique<tessalin::Store>(vault);
    auto files = std::make_unique<tessalin::Files>(*store);
    const Json plan = files->import_preview(sources.string())["plan_id"];
    state.ResumeTiming();

    const Json applied = files->import_apply(plan);

    state.PauseTiming();
    std::size_t created = 0;
    for (const auto& result : applied["results"]) created += result["status"] == "created";
    if (created != FILES) state.SkipWithError("not every file was imported");
    files.reset();
    store.reset();
    stdfs::remove_all(vault);
    state.ResumeTiming();
  }
  stdfs::remove_all(base);
  state.counters["records/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * FILES), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ImportApply)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);

void BM_RestoreBackup(benchmark::State& state) {
  const tessalin::bench::TempVault vault(FILES, "files_bench");
  const stdfs::path base = scratch("files_bench_restore");
  tessalin::Store store(vault.root());
  tessalin::Files files(store);
  const stdfs::path archive = base / "backup.zip";
  const std::size_t count = files.export_backup(archive.string())["files"].get<std::size_t>();
  int round = 0;
  for (auto _ : state) {
    const stdfs::path destination = base / ("restored-" + std::to_string(round++));
    const Json restored = files.restore_backup(archive.string(), destination.string());
    state.PauseTiming();
    if (restored["files"] != count) state.SkipWithError("not every file was restored");
    stdfs::remove_all(destination);
    state.ResumeTiming();
  }
  stdfs::remove_all(base);
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(state.iterations() * count),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RestoreBackup)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);

// The unit both figures above are made of: appending a line to a file and forcing it to the disk,
// measured in the same run, since a shared machine's disk may be many times slower at one moment
// than at another.
void BM_SyncedAppend(benchmark::State& state) {
  const stdfs::path base = scratch("files_bench_sync");
  const int fd = ::open((base / "probe").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const std::string line(100, 'x');
  for (auto _ : state) {
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
        ::fsync(fd) != 0)
      state.SkipWithError("the probe could not be written");
  }
  ::close(fd);
  stdfs::remove_all(base);
}
BENCHMARK(BM_SyncedAppend)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
