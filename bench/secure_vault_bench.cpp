// The credential vault: unlocking (one scrypt with N = 131072, r = 8, p = 1) against a bare scrypt
// call with the same parameters, and the item operations put_item and list_items on vaults of 10
// and 1,000 credentials and on one near the 32 MiB limit (two large files).
//
// Counters:
//   scrypt_ms, unlock_ms, overhead_% (UnlockAgainstScrypt): medians over pairs run back to back,
//     so a busy machine slows both alike; overhead_% is the median of unlock / scrypt - 1.
//   peak_rss_MiB, rss_before_MiB: the process's peak resident size after the first unlock, and
//     its resident size before any scrypt (the work area of scrypt is the difference).
//   p50_ms, p90_ms: per-operation wall-clock latency of put_item / list_items, everything included.
//   cpu_p50_ms: the calling thread's CPU time per operation (what a busy shared machine does not
//     inflate, and what the operation itself costs; the rest of the wall time is waiting for the
//     disk and for a core).
//   write_fsync_p50_ms (put_item only): a bare durable replacement of a file of the envelope's
//     size in the same folder (temporary file, write, fsync, rename, folder fsync), measured right
//     after each put: the part of a put's wall time that belongs to the disk, not to the vault.
//   faults_p50 (put_item, list_items): page faults per operation, fresh pages the kernel mapped
//     and zeroed for it; on a virtual machine each can cost several microseconds.
//   envelope_MiB: the file size.
//
// The allocator is set up as the program sets it up at start (platform::memory): freed buffers of
// the vault's size are reused rather than returned to the kernel. TSL_BENCH_DEFAULT_MALLOC=1 runs
// with glibc's defaults instead, to see what that setting is worth.

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/measure.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/platform/json.hpp"
#include "tessalin/platform/memory.hpp"
#include "tessalin/secure/secure_vault.hpp"
#include "tessalin/store/store.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace crypto = tessalin::platform::crypto;
using tessalin::Json;
using Clock = std::chrono::steady_clock;

const std::string PASS = "benchmark master passphrase";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1) + 0.5)];
}

double resident_mib() {
  long pages = 0, resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0;
}

double peak_rss_mib() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// Page faults of the process so far: each is a fresh page the kernel had to map and zero.
long minor_faults() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// scrypt through the same OpenSSL interface and parameters as the vault, and nothing else.
void bare_scrypt(const std::string& salt) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "SCRYPT", nullptr);
  EVP_KDF_CTX* context = EVP_KDF_CTX_new(kdf);
  std::uint64_t n = 131072, maxmem = 128ull * 8 * (131072 + 2) + 128ull * 8;
  std::uint32_t r = 8, p = 1;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<char*>(PASS.data()),
                                        PASS.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxmem),
      OSSL_PARAM_construct_end()};
  unsigned char key[32];
  if (EVP_KDF_derive(context, key, sizeof key, params) != 1) std::abort();
  benchmark::DoNotOptimize(key);
  EVP_KDF_CTX_free(context);
  EVP_KDF_free(kdf);
}

// One vault for the whole run, in a fresh temporary folder removed at exit, unlocked once.
struct BenchVault {
  BenchVault() {
    char pattern[] = "/tmp/secure_vault_bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    root = pattern;
    store = std::make_unique<tessalin::Store>(root);
    vault = std::make_unique<tessalin::SecureVault>(*store);
    vault->unlock(PASS, true);
    vault->lock();
  }
  ~BenchVault() {
    vault.reset();
    store.reset();
    std::error_code ignored;
    stdfs::remove_all(root, ignored);
  }

  std::string unlock() { return token = vault->unlock(PASS)["session"].get<std::string>(); }

  // Replaces the vault's items with `items`.
  void fill(Json items) {
    if (token.empty()) unlock();
    tessalin::VaultData loaded = vault->_load();
    loaded.data["items"] = std::move(items);
    vault->_save(loaded.data, loaded.salt, loaded.revision);
  }

  double envelope_mib() const {
    return static_cast<double>(stdfs::file_size(vault->path)) / 1048576.0;
  }

  stdfs::path root;
  std::unique_ptr<tessalin::Store> store;
  std::unique_ptr<tessalin::SecureVault> vault;
  std::string token;
};

BenchVault& bench_vault() {
  static BenchVault vault;
  return vault;
}

Json item(int i, const std::string& file_name = "", const std::string& file = "") {
  return Json{{"id", crypto::hex(crypto::random_bytes(16))},
              {"title", "Service account " + std::to_string(i)},
              {"username", "user" + std::to_string(i) + "@example.org"},
              {"secret", crypto::base64url_encode(crypto::random_bytes(32))},
              {"note", "Rotated quarterly; recovery codes are in the safe. Item " +
                           std::to_string(i) + "."},
              {"file_name", file_name},
              {"file_base64", file.empty() ? "" : crypto::base64_encode(file)},
              {"kind", file_name.empty() ? "credential" : "file"},
              {"archived", false},
              {"revision", crypto::hex(crypto::random_bytes(16))},
              {"history", Json::array()}};
}

Json credentials(int count) {
  Json items = Json::array();
  for (int i = 0; i < count; ++i) items.push_back(item(i));
  return items;
}

// Ten credentials and two files, the second sized so that the envelope ends near 31.5 MiB,
// leaving room for the history the timed edits add.
Json near_limit() {
  Json items = credentials(10);
  items.push_back(item(10, "backup.tar", std::string(tessalin::SecureVault::FILE_BYTES, 'a')));
  const std::size_t so_far = tessalin::platform::json::line(Json{{"items", items}}).size();
  const double target_plaintext = (31.5 * 1048576.0 - 200) * 3.0 / 4.0 - 16;
  const double room = target_plaintext - static_cast<double>(so_far) - 400;  // the item's keys
  items.push_back(item(11, "photos.zip", std::string(static_cast<std::size_t>(room * 3 / 4), 'b')));
  return items;
}

// Pairs of a bare scrypt and an unlock, back to back.
void BM_UnlockAgainstScrypt(benchmark::State& state) {
  const double before = resident_mib();
  BenchVault& bench = bench_vault();  // its creation runs the first scrypt
  const std::string salt = crypto::random_bytes(32);
  std::vector<double> scrypt, unlock, overhead;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    bare_scrypt(salt);
    const auto t1 = Clock::now();
    bench.unlock();
    const auto t2 = Clock::now();
    scrypt.push_back(ms(t1 - t0));
    unlock.push_back(ms(t2 - t1));
    overhead.push_back(100.0 * (ms(t2 - t1) / ms(t1 - t0) - 1.0));
    state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
  }
  state.counters["scrypt_ms"] = percentile(scrypt, 0.5);
  state.counters["unlock_ms"] = percentile(unlock, 0.5);
  state.counters["overhead_%"] = percentile(overhead, 0.5);
  state.counters["rss_before_MiB"] = before;
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_UnlockAgainstScrypt)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(12);

enum Size { TEN = 0, THOUSAND = 1, NEAR_LIMIT = 2 };

Json items_for(int size) {
  switch (size) {
    case TEN:
      return credentials(10);
    case THOUSAND:
      return credentials(1000);
    default:
      return near_limit();
  }
}

void label(benchmark::State& state) {
  static const char* const NAMES[] = {"10 items", "1000 items", "near 32 MiB (files)"};
  state.SetLabel(NAMES[state.range(0)]);
}

// The bare durable replacement of a scratch file as big as the envelope, in the vault's folder.
double durable_write_ms(const stdfs::path& folder, const std::string& bytes) {
  namespace fs = tessalin::platform::fs;
  const fs::Path target = folder / "bench-scratch";
  const auto t0 = Clock::now();
  const fs::Path temp = fs::write_temp(target, bytes, 0600);  // writes and fsyncs the file
  fs::rename(temp, target);
  fs::fsync_dir(folder);
  return ms(Clock::now() - t0);
}

// Edits one credential again and again (each edit adds a history entry).
void BM_PutItem(benchmark::State& state) {
  BenchVault& bench = bench_vault();
  bench.fill(items_for(static_cast<int>(state.range(0))));
  Json listed = bench.vault->list_items(bench.token)["items"][0];
  Json id = listed["id"], revision = listed["revision"];
  const std::string same_size(stdfs::file_size(bench.vault->path), 'x');
  std::vector<double> samples, cpu, writes, faults;
  int round = 0;
  for (auto _ : state) {
    const long f0 = minor_faults();
    const double c0 = ::bench::cpu_ms();
    const auto t0 = Clock::now();
    const Json stored = bench.vault->put_item(bench.token, "Edited title", "user",
                                              "secret " + std::to_string(++round), "", "", "",
                                              id, revision);
    const auto t1 = Clock::now();
    cpu.push_back(::bench::cpu_ms() - c0);
    faults.push_back(static_cast<double>(minor_faults() - f0));
    revision = stored["revision"];
    samples.push_back(ms(t1 - t0));
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    state.PauseTiming();
    writes.push_back(durable_write_ms(bench.root, same_size));
    state.ResumeTiming();
  }
  state.counters["p50_ms"] = percentile(samples, 0.5);
  state.counters["p90_ms"] = percentile(samples, 0.9);
  state.counters["cpu_p50_ms"] = percentile(cpu, 0.5);
  state.counters["write_fsync_p50_ms"] = percentile(writes, 0.5);
  state.counters["faults_p50"] = percentile(faults, 0.5);
  state.counters["envelope_MiB"] = bench.envelope_mib();
  label(state);
}
BENCHMARK(BM_PutItem)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Arg(TEN)
    ->Arg(THOUSAND)
    ->Arg(NEAR_LIMIT)
    ->Iterations(40);

void BM_ListItems(benchmark::State& state) {
  BenchVault& bench = bench_vault();
  bench.fill(items_for(static_cast<int>(state.range(0))));
  std::vector<double> samples, cpu, faults;
  for (auto _ : state) {
    const long f0 = minor_faults();
    const double c0 = ::bench::cpu_ms();
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(bench.vault->list_items(bench.token));
    const auto t1 = Clock::now();
    cpu.push_back(::bench::cpu_ms() - c0);
    faults.push_back(static_cast<double>(minor_faults() - f0));
    samples.push_back(ms(t1 - t0));
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["p50_ms"] = percentile(samples, 0.5);
  state.counters["p90_ms"] = percentile(samples, 0.9);
  state.counters["cpu_p50_ms"] = percentile(cpu, 0.5);
  state.counters["faults_p50"] = percentile(faults, 0.5);
  state.counters["envelope_MiB"] = bench.envelope_mib();
  label(state);
}
BENCHMARK(BM_ListItems)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Arg(TEN)
    ->Arg(THOUSAND)
    ->Arg(NEAR_LIMIT)
    ->Iterations(40);

}  // namespace

int main(int argc, char** argv) {
  const char* plain = std::getenv("TSL_BENCH_DEFAULT_MALLOC");
  if (plain == nullptr || std::string_view(plain) != "1")
    tessalin::platform::memory::keep_freed_buffers();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
