// A failover of the PostgreSQL registry that loses no acknowledged write: a primary with a
// synchronous standby on loopback, a writer issuing and revoking tokens as fast as it can and
// logging each acknowledged result, the primary killed (SIGKILL) at a random moment and the
// standby promoted; the tenant registry reaches the new primary through the multi-host URL, every
// acknowledged token authenticates and every acknowledged revocation holds. Rounds: the
// environment's TSL_FAILOVER_ROUNDS (2 by default; the "long" form runs 20). The write gap of
// each round is printed.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tessalin/central/registry_pg.hpp"
#include "tessalin/central/tenants.hpp"
#include "tessalin/web/remote_auth.hpp"
#include "tests/support/pg_cluster.hpp"
#include "tests/support/support.hpp"

namespace tessalin {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

int rounds() {
  const char* value = std::getenv("TSL_FAILOVER_ROUNDS");
  return value ? std::max(1, std::atoi(value)) : 2;
}

struct Log {
  std::mutex lock;
  std::vector<std::string> issued;   // acknowledged issues
  std::vector<std::string> revoked;  // acknowledged revocations
  std::vector<Clock::time_point> acks;
  int failures = 0;
};

TEST(RegistryFailover, NoAcknowledgedTokenOrRevocationIsLost) {
  if (testing::PgCluster::bin_dir().empty()) GTEST_SKIP() << testing::PgCluster::MISSING;
  std::mt19937 random(std::random_device{}());
  for (int round = 1; round <= rounds(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testing::PgCluster primary;
    testing::PgCluster standby(primary);
    const std::string url = "postgresql://tessalin@127.0.0.1:" + std::to_string(primary.port()) +
                            ",127.0.0.1:" + std::to_string(standby.port()) +
                            "/postgres?target_session_attrs=read-write&connect_timeout=2";
    testing::TempDir dir;
    TenantsOptions options;
    options.warm = false;
    options.registry = std::make_unique<PgRegistry>(url);
    Tenants tenants(dir / "root", std::move(options));
    tenants.create_user("writer", "correct horse");
    auto tenant = tenants.context(tenants.db().find_user("writer")->id);

    Log log;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      std::deque<std::string> alive;
      while (!stop.load()) {
        try {
          if (alive.size() >= 40) {
            tenants.db().delete_token(tenant->uid, digest(alive.front()));
            std::lock_guard<std::mutex> hold(log.lock);
            log.revoked.push_back(alive.front());
            log.acks.push_back(Clock::now());
            alive.pop_front();
          } else {
            const std::string token = tenants.issue(*tenant, "mcp", "failover");
            std::lock_guard<std::mutex> hold(log.lock);
            log.issued.push_back(token);
            log.acks.push_back(Clock::now());
            alive.push_back(token);
          }
        } catch (const DatabaseError&) {
          // Not acknowledged: it may or may not have taken effect, and nothing counts on it.
          std::lock_guard<std::mutex> hold(log.lock);
          ++log.failures;
        }
      }
    });

    std::this_thread::sleep_for(milliseconds(std::uniform_int_distribution<int>(200, 800)(random)));
    const Clock::time_point killed = Clock::now();
    primary.kill();
    standby.promote();
    const Clock::time_point promoted = Clock::now();
    // Wait (bounded) for writes acknowledged by the new primary.
    for (int i = 0; i < 600; ++i) {
      {
        std::lock_guard<std::mutex> hold(log.lock);
        int after = 0;
        for (const auto& ack : log.acks) after += ack > promoted;
        if (after >= 50) break;
      }
      std::this_thread::sleep_for(milliseconds(50));
    }
    stop = true;
    writer.join();

    // The gap: the longest time without an acknowledged write, which spans the failover.
    ASSERT_FALSE(log.acks.empty());
    double gap = 0;
    for (std::size_t i = 1; i < log.acks.size(); ++i)
      gap = std::max(gap, seconds_between(log.acks[i - 1], log.acks[i]));
    int after = 0;
    for (const auto& ack : log.acks) after += ack > promoted;
    ASSERT_GT(after, 0) << "nothing acknowledged after promotion";
    const double promotion = seconds_between(killed, promoted);
    std::cout << "round " << round << ": " << log.issued.size() << " issues and "
              << log.revoked.size() << " revocations acknowledged, " << log.failures
              << " refused; promotion " << promotion << " s, write gap " << gap << " s"
              << std::endl;
    EXPECT_LT(gap, 3.0 + promotion);

    // Every acknowledged result holds on the promoted standby.
    std::set<std::string> revoked(log.revoked.begin(), log.revoked.end());
    int lost = 0;
    for (const std::string& token : log.issued) {
      if (revoked.contains(token)) {
        EXPECT_THROW_KIND(tenants.authenticate(token), PermissionDenied,
                          "Authentication required");
      } else {
        try {
          EXPECT_EQ(tenants.authenticate(token).tenant->uid, tenant->uid);
        } catch (const std::exception& failure) {
          ++lost;
          ADD_FAILURE() << "an acknowledged token does not authenticate: " << failure.what();
        }
      }
    }
    EXPECT_EQ(lost, 0);
    tenants.close();
  }
}

}  // namespace
}  // namespace tessalin
