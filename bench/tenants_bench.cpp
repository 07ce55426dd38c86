// The tenant registry in process, on a scratch data root:
//   - the cost of one account password hash (PBKDF2-HMAC-SHA-256, 600,000 iterations), which
//     bounds sign-ins and registrations;
//   - `authenticate` of a valid token, p50 and p99 over many calls;
//   - the resident memory of cached tenant contexts: RSS before and after building 100 contexts,
//     each over a generated vault of 100 records whose search snapshot has been built.
//
//   tenants_bench [CONTEXTS] [RECORDS]   (defaults 100 and 100)
//
// The scale form measures memory and descriptors per tenant with every context kept (the cache
// bound above the count): RSS and open descriptors after 1, 10, 100 and TENANTS contexts of
// 100-record vaults, one search each, then SAMPLE more tenants with LARGE-record vaults, each
// measured alone (the RSS its context and first search add, and how long that first search took).
//
//   tenants_bench scale [TENANTS] [SAMPLE] [LARGE]   (defaults 1000, 10 and 10000)

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/measure.hpp"
#include "bench/vault_generator.hpp"
#include "tessalin/accounts/accounts.hpp"
#include "tessalin/api/api.hpp"
#include "tessalin/central/tenants.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/json.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Scans the kernel's status text for the resident set line. Its value is in kB, so dividing by
// 1024 gives MiB: std::stod skips the blanks after the six characters of the label and stops
// before the unit, so "VmRSS: 204800 kB" gives 200.0.
double rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  // Reached when the file cannot be opened or has no such line; no real reading is negative.
  return -1;
}

// Takes the values by copy, so sorting leaves the caller's samples in the order they were
// measured. The rank is rounded down without interpolation: for 5000 samples and 0.99, 0.99 * 4999
// = 4949.01 picks index 4949. The samples must not be empty, since size() - 1 would wrap around.
double at(std::vector<double> values, double quantile) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(quantile * static_cast<double>(values.size() - 1))];
}

long open_descriptors() {
  long count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count - 1;  // the iterator's own descriptor
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Dropping the four hyphens of a UUID's text leaves 32 hex digits, the form used here as tenant
// id.
std::string uid() {
  std::string text = tessalin::platform::crypto::uuid4();
  std::erase(text, '-');
  return text;
}

// Works in two phases: one registry only supplies the home folders for the generated vaults, then
// a second one over the same root is measured. Returns 1 when a check shows that the figures would
// not mean what they say; the caller removes the root.
int scale(const std::filesystem::path& root, int count, int sample, int large) {
  using namespace tessalin;
  // Declared outside the block below because the ids must outlive the first registry: the second
  // one opens the tenants by them.
  std::vector<std::string> small, big;
  {
    TenantsOptions options;
    options.warm = false;
    Tenants tenants(root, std::move(options));
    const auto start = Clock::now();
    // With the defaults, i from 0 to 999 makes the 100-record vaults and 1000 to 1009 the large
    // ones. The seed i + 1 differs for each tenant, so no two vaults are generated from the same
    // seed.
    for (int i = 0; i < count + sample; ++i) {
      (i < count ? small : big).push_back(uid());
      tessalin::bench::VaultShape shape;
      shape.records = static_cast<std::size_t>(i < count ? 100 : large);
      shape.seed = static_cast<std::uint64_t>(i + 1);
      tessalin::bench::generate_vault(tenants.home(i < count ? small.back() : big.back()) / "vault",
                                      shape);
    }
    std::printf("generated %d vaults of 100 records and %d of %d records in %.1f s\n", count,
                sample, large, seconds_since(start));
  }
  // As the server keeps them (each context starts its search snapshot at once), every one cached.
  TenantsOptions options;
  // Room for both groups, 1010 with the defaults, so that no context has to make way for another
  // while memory is being compared.
  options.max_cached = static_cast<std::size_t>(count + sample);
  Tenants tenants(root, std::move(options));
  ::malloc_trim(0);
  // Read after malloc_trim has handed free heap pages back to the system, so that leftovers of the
  // generation do not inflate the baseline.
  const double base_rss = rss_mib();
  const long base_fds = open_descriptors();
  std::printf("registry open, no context: RSS %.1f MiB, %ld descriptors\n", base_rss, base_fds);
  std::printf(
      "| tenants cached | RSS | growth per context | descriptors | per context | "
      "built and searched in |\n");
  const auto start = Clock::now();
  int built = 0;
  // The marks are cumulative, because built carries over: the step to 10 adds nine contexts to the
  // first. Marks above count are skipped, so a count of 50 prints rows for 1, 10 and 50.
  for (int mark : {1, 10, 100, count}) {
    if (mark > count) continue;
    for (; built < mark; ++built) {
      auto context = tenants.context(small[static_cast<std::size_t>(built)]);
      (void)context->context().api->call("search",
                                         {{"query", std::string(tessalin::bench::COMMON_WORD)}});
    }
    ::malloc_trim(0);
    const double rss = rss_mib();
    const long fds = open_descriptors();
    // Growth is averaged over all contexts since the baseline, not since the previous row, and the
    // time also runs from the start of the first one.
    std::printf("| %d | %.1f MiB | %.2f MiB | %ld | %.1f | %.2f s |\n", mark, rss,
                (rss - base_rss) / mark, fds, static_cast<double>(fds - base_fds) / mark,
                seconds_since(start));
  }
  // An evicted context would have given its memory back and made the growth per context look
  // smaller than it is.
  if (tenants.cached_contexts() != static_cast<std::size_t>(built) || tenants.evictions() != 0) {
    std::fprintf(stderr, "tenants_bench: %zu cached and %zu evicted, not %d and 0\n",
                 tenants.cached_contexts(), tenants.evictions(), built);
    return 1;
  }
  std::vector<double> added, firsts, contexts;
  for (const std::string& id : big) {
    ::malloc_trim(0);
    // Earlier tenants stay cached, so each one is measured as the difference from a fresh reading.
    const double before = rss_mib();
    const long fds_before = open_descriptors();
    const auto asked = Clock::now();
    auto context = tenants.context(id);
    const double context_seconds = seconds_since(asked);
    const Json result = context->context().api->call(
        "search", {{"query", std::string(tessalin::bench::COMMON_WORD)}});
    // Counted from the same start as the context, so it includes that time: a context of 40 ms and
    // a search of 260 ms give 300. It is read before malloc_trim, whose cost must not count.
    const double first = seconds_since(asked);
    ::malloc_trim(0);
    added.push_back(rss_mib() - before);
    firsts.push_back(first * 1000);
    contexts.push_back(context_seconds * 1000);
    // A search without a hit would not show that the vault's records were loaded, so its figures
    // are rejected.
    if (platform::json::line(result).find("\"entry-") == std::string::npos) {
      std::fprintf(stderr, "tenants_bench: the first search found nothing\n");
      return 1;
    }
    std::printf(
        "%d-record tenant: context %.0f ms, context and first search %.0f ms, RSS +%.1f "
        "MiB, descriptors +%ld\n",
        large, context_seconds * 1000, first * 1000, added.back(), open_descriptors() - fds_before);
  }
  // A SAMPLE of 0 leaves the vectors empty, and min_element would then return an end iterator that
  // must not be dereferenced.
  if (!big.empty()) {
    // The leading :: is needed: the using directive also makes tessalin::bench visible, so a plain
    // bench would be ambiguous.
    const double per_tenant = ::bench::median(added);
    std::printf(
        "sample of %d %d-record tenants: RSS per tenant median %.1f "
        "MiB (min %.1f, max %.1f); first search median %.0f ms (max %.0f), of which the "
        "context %.0f ms; %d such tenants would take about %.0f MiB (extrapolated)\n",
        sample, large, per_tenant, *std::min_element(added.begin(), added.end()),
        *std::max_element(added.begin(), added.end()), ::bench::median(firsts),
        *std::max_element(firsts.begin(), firsts.end()), ::bench::median(contexts), count,
        per_tenant * count);
  }
  std::printf("all %zu contexts cached: RSS %.1f MiB, %ld descriptors\n", tenants.cached_contexts(),
              rss_mib(), open_descriptors());
  tenants.close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tessalin;
  if (argc > 1 && std::string(argv[1]) == "scale") {
    // The process id keeps runs at the same time in separate folders.
    const auto root = std::filesystem::temp_directory_path() /
                      ("tessalin-tenants-scale-" + std::to_string(::getpid()));
    // Stays 1 if an argument does not parse or scale throws, and the folder is still removed
    // below.
    int status = 1;
    try {
      status = scale(root, argc > 2 ? std::stoi(argv[2]) : 1000, argc > 3 ? std::stoi(argv[3]) : 10,
                     argc > 4 ? std::stoi(argv[4]) : 10000);
    } catch (const std::exception& failure) {
      std::fprintf(stderr, "tenants_bench: %s\n", failure.what());
    }
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return status;
  }
  const int contexts = argc > 1 ? std::stoi(argv[1]) : 100;
  const int records = argc > 2 ? std::stoi(argv[2]) : 100;
  const auto root = std::filesystem::temp_directory_path() /
                    ("tessalin-tenants-bench-" + std::to_string(::getpid()));
  {
    // One password hash.
    std::vector<double> hashes;
    for (int i = 0; i < 10; ++i) {
      const double start = ::bench::cpu_ms();
      (void)Accounts::_hash("a password of some length", std::string(64, '0'));
      hashes.push_back(::bench::cpu_ms() - start);
    }
    std::printf("password hash (PBKDF2-SHA256, 600000): median %.1f ms CPU, min %.1f ms\n",
                ::bench::median(hashes), *std::min_element(hashes.begin(), hashes.end()));

    TenantsOptions options;
    Tenants tenants(root, std::move(options));
    tenants.create_user("bench", "a password of some length");
    auto [token, view] = tenants.login("bench", "a password of some length", "127.0.0.1");
    // A realistic table: other tenants' tokens beside this one.
    auto tenant = tenants.authenticate(token).tenant;
    // With the token from the login, this makes the 100 stored tokens that the report names.
    for (int i = 0; i < 99; ++i) tenants.issue(*tenant, "mcp", "bench");
    std::vector<double> wall, cpu;
    for (int i = 0; i < 5000; ++i) {
      const auto start = Clock::now();
      const double cpu_start = ::bench::cpu_ms();
      Authenticated found = tenants.authenticate(token);
      cpu.push_back(::bench::cpu_ms() - cpu_start);
      wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      // Compared after both clocks are read, so the check adds nothing to the samples.
      if (found.tenant != tenant) return 1;
    }
    std::printf("authenticate (valid token, 100 stored): wall p50 %.3f ms p99 %.3f ms, "
                "CPU p50 %.3f ms p99 %.3f ms\n",
                at(wall, 0.5), at(wall, 0.99), at(cpu, 0.5), at(cpu, 0.99));

    // Memory of cached contexts.
    std::vector<std::string> uids;
    for (int i = 0; i < contexts; ++i) {
      uids.push_back(uid());
      tessalin::bench::VaultShape shape;
      shape.records = static_cast<std::size_t>(records);
      shape.seed = static_cast<std::uint64_t>(i + 1);
      tessalin::bench::generate_vault(tenants.home(uids.back()) / "vault", shape);
    }
    ::malloc_trim(0);
    // Taken once all vaults are written, so generating them is in neither the memory nor the time.
    const double before = rss_mib();
    const auto start = Clock::now();
    for (const std::string& id : uids) {
      // The handle is dropped on each round, so what stays resident is what the registry itself
      // keeps.
      auto built = tenants.context(id);
      // The snapshot is what a first request of the tenant builds.
      (void)built->context().api->call("search", {{"query", std::string(tessalin::bench::COMMON_WORD)}});
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::malloc_trim(0);
    const double after = rss_mib();
    std::printf("%d contexts of %d-record vaults: RSS %.1f MiB -> %.1f MiB (%.2f MiB per context), "
                "built and searched in %.2f s\n",
                contexts, records, before, after, (after - before) / contexts, seconds);
  }
  // The registry was destroyed at the end of the block above, before its folder is deleted.
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
