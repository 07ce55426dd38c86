// The account registry on its two backends, side by side, in process: the embedded SQLite file
// and a PostgreSQL server on loopback that the bench starts (initdb, pg_ctl) in a temporary folder.
//   - sign-ins per second from 8 clients (each a password hash, so bound by the hash slots);
//   - `authenticate` of a valid token, p50 and p99 over 5,000 calls;
//   - token issues per second at 1 and 16 clients (session tokens, one tenant per client, at the
//     100-token cap after the first hundred, so each issue also evicts the oldest session);
// and the memory of the bounded cache of tenant contexts: RSS of TENANTS tenants of RECORDS-record
// vaults each used once, with the default bound (256) and without one.
//
//   registry_bench [TENANTS] [RECORDS]   (defaults 1000 and 100)

#include <malloc.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/vault_generator.hpp"
#include "tessalin/api/api.hpp"
#include "tessalin/central/registry_pg.hpp"
#include "tessalin/central/tenants.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tests/support/pg_cluster.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace tessalin;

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

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string uid() {
  std::string text = platform::crypto::uuid4();
  std::erase(text, '-');
  return text;
}

const std::string PASSWORD = "a password of some length";

void registry_figures(const char* name, const std::filesystem::path& root,
                      const std::function<std::unique_ptr<Registry>()>& storage) {
  TenantsOptions options;
  options.warm = false;
  options.registry = storage();
  Tenants tenants(root, std::move(options));
  std::vector<std::string> names;
  for (int i = 0; i < 16; ++i) {
    names.push_back("user" + std::to_string(i));
    tenants.create_user(names.back(), PASSWORD);
  }

  // Sign-ins from 8 clients.
  {
    std::atomic<int> done{0};
    const auto start = Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c)
      clients.emplace_back([&, c] {
        for (int i = 0; i < 5; ++i) {
          tenants.login(names[static_cast<std::size_t>(c)], PASSWORD, "10.0.0." + std::to_string(c));
          ++done;
        }
      });
    for (auto& client : clients) client.join();
    std::printf("%-10s sign-ins, 8 clients: %.1f per second\n", name, done / seconds_since(start));
  }

  // authenticate p50/p99.
  {
    auto tenant = tenants.context(tenants.db().find_user("user0")->id);
    const std::string token = tenants.issue(*tenant);
    std::vector<double> wall;
    for (int i = 0; i < 5000; ++i) {
      const auto start = Clock::now();
      tenants.authenticate(token);
      wall.push_back(seconds_since(start) * 1000);
    }
    std::printf("%-10s authenticate: p50 %.3f ms, p99 %.3f ms\n", name, at(wall, 0.5),
                at(wall, 0.99));
  }

  // Token issues at 1 and 16 clients for two seconds each.
  for (int clients_count : {1, 16}) {
    std::atomic<int> done{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < clients_count; ++c)
      clients.emplace_back([&, c] {
        auto tenant =
            tenants.context(tenants.db().find_user(names[static_cast<std::size_t>(c)])->id);
        while (!stop.load()) {
          tenants.issue(*tenant);
          ++done;
        }
      });
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stop = true;
    for (auto& client : clients) client.join();
    std::printf("%-10s token issues, %2d clients: %.0f per second\n", name, clients_count,
                done / seconds_since(start));
  }
  tenants.close();
}

void memory_figures(const std::filesystem::path& root, int count, int records) {
  std::vector<std::string> uids;
  {
    TenantsOptions options;
    options.warm = false;
    Tenants tenants(root, std::move(options));
    for (int i = 0; i < count; ++i) {
      uids.push_back(uid());
      bench::VaultShape shape;
      shape.records = static_cast<std::size_t>(records);
      shape.seed = static_cast<std::uint64_t>(i + 1);
      bench::generate_vault(tenants.home(uids.back()) / "vault", shape);
    }
  }
  for (std::size_t bound : {DEFAULT_MAX_TENANTS_CACHED, static_cast<std::size_t>(count)}) {
    TenantsOptions options;
    options.warm = false;
    options.max_cached = bound;
    Tenants tenants(root, std::move(options));
    ::malloc_trim(0);
    const double before = rss_mib();
    const auto start = Clock::now();
    for (const std::string& id : uids) {
      auto built = tenants.context(id);
      (void)built->context().api->call("search", {{"query", std::string(bench::COMMON_WORD)}});
    }
    const double seconds = seconds_since(start);
    ::malloc_trim(0);
    const double after = rss_mib();
    std::printf("%d tenants of %d-record vaults, bound %zu: RSS %.1f -> %.1f MiB (+%.1f MiB, "
                "%.2f MiB per cached context), %zu cached, %zu evicted, %.1f s\n",
                count, records, bound, before, after, after - before,
                (after - before) / static_cast<double>(tenants.cached_contexts()),
                tenants.cached_contexts(), tenants.evictions(), seconds);
    tenants.close();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::stoi(argv[1]) : 1000;
  const int records = argc > 2 ? std::stoi(argv[2]) : 100;
  const std::filesystem::path scratch =
      std::filesystem::temp_directory_path() / ("registry_bench_" + uid());
  {
    registry_figures("sqlite", scratch / "sqlite", [&] {
      return std::make_unique<SqliteRegistry>(
          (std::filesystem::create_directories(scratch / "sqlite"), scratch / "sqlite" / "accounts.sqlite3"));
    });
    if (testing::PgCluster::bin_dir().empty()) {
      std::printf("postgresql: %s\n", testing::PgCluster::MISSING);
    } else {
      testing::PgCluster server;
      registry_figures("postgresql", scratch / "pg",
                       [&] { return std::make_unique<PgRegistry>(server.url()); });
    }
    memory_figures(scratch / "memory", count, records);
  }
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
  return 0;
}
