// The tenant registry in process, on a scratch data root:
//   - the cost of one account password hash (PBKDF2-HMAC-SHA-256, 600,000 iterations), which
//     bounds sign-ins and registrations;
//   - `authenticate` of a valid token, p50 and p99 over many calls;
//   - the resident memory of cached tenant contexts: RSS before and after building 100 contexts,
//     each over a generated vault of 100 records whose search snapshot has been built.
//
//   tenants_bench [CONTEXTS] [RECORDS]   (defaults 100 and 100)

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

namespace {

using Clock = std::chrono::steady_clock;

double rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  return -1;
}

double at(std::vector<double> values, double quantile) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(quantile * static_cast<double>(values.size() - 1))];
}

std::string uid() {
  std::string text = tessalin::platform::crypto::uuid4();
  std::erase(text, '-');
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tessalin;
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
    for (int i = 0; i < 99; ++i) tenants.issue(*tenant, "mcp", "bench");
    std::vector<double> wall, cpu;
    for (int i = 0; i < 5000; ++i) {
      const auto start = Clock::now();
      const double cpu_start = ::bench::cpu_ms();
      Authenticated found = tenants.authenticate(token);
      cpu.push_back(::bench::cpu_ms() - cpu_start);
      wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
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
    const double before = rss_mib();
    const auto start = Clock::now();
    for (const std::string& id : uids) {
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
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
