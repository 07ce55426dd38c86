// The bounded cache of tenant contexts: the least recently used idle context is evicted, a
// context in use never is, an evicted tenant's credential vault is locked and its next request
// builds it again, and memory stays flat once the bound is reached.

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/vault_generator.hpp"
#include "tessalin/api/api.hpp"
#include "tessalin/central/tenants.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/secure/secure_vault.hpp"
#include "tessalin/web/remote_auth.hpp"
#include "tests/support/support.hpp"

namespace tessalin {
namespace {

const std::string PASSWORD = "correct horse";
const std::string PASSPHRASE = "a long vault passphrase";

std::string uid_of(int n) {
  char text[33];
  std::snprintf(text, sizeof text, "%032x", n + 1);
  return text;
}

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
    std::getline(status, key);
  }
  return 0;
}

class TenantCacheTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::unique_ptr<Tenants> open(std::size_t bound, bool warm = false) {
    TenantsOptions options;
    options.warm = warm;
    options.max_cached = bound;
    return std::make_unique<Tenants>(dir / "root", std::move(options));
  }
};

TEST_F(TenantCacheTest, TheLeastRecentlyUsedIdleContextGoes) {
  auto tenants = open(3);
  const std::shared_ptr<TenantContext> first = tenants->context(uid_of(0));
  const TenantContext* address = first.get();
  tenants->context(uid_of(1));
  tenants->context(uid_of(2));
  // Held by the test as a request holds it: not a candidate.
  EXPECT_EQ(tenants->eviction_choice(), uid_of(1));
  EXPECT_EQ(tenants->eviction_choice(uid_of(1)), uid_of(2));
  tenants->context(uid_of(1));  // used again: 2 is now the oldest idle one
  tenants->context(uid_of(3));
  EXPECT_EQ(tenants->cached_contexts(), 3u);
  EXPECT_EQ(tenants->evictions(), 1u);
  EXPECT_EQ(tenants->context(uid_of(0)).get(), address);
  // 2 was evicted; asking for it again builds it and evicts the oldest idle one, 1.
  EXPECT_EQ(tenants->eviction_choice(), uid_of(1));
  tenants->context(uid_of(2));
  EXPECT_EQ(tenants->evictions(), 2u);
  EXPECT_EQ(tenants->cached_contexts(), 3u);
}

TEST_F(TenantCacheTest, AContextInUseIsNeverEvictedAndTheCacheShrinksOnceLetGo) {
  auto tenants = open(2);
  std::shared_ptr<TenantContext> pinned = tenants->context(uid_of(0));
  const TenantContext* address = pinned.get();
  for (int i = 1; i <= 20; ++i) {
    tenants->context(uid_of(i));
    EXPECT_NE(tenants->eviction_choice(), std::optional<std::string>(uid_of(0)));
  }
  EXPECT_EQ(tenants->context(uid_of(0)).get(), address);
  EXPECT_EQ(tenants->evictions(), 19u);
  // Every context in use: the cache grows past its bound rather than evict one.
  std::vector<std::shared_ptr<TenantContext>> held = {pinned, tenants->context(uid_of(20))};
  held.push_back(tenants->context(uid_of(21)));
  held.push_back(tenants->context(uid_of(22)));
  EXPECT_EQ(tenants->cached_contexts(), 4u);
  EXPECT_EQ(tenants->eviction_choice(), std::nullopt);
  // Let go, the next build brings it back to the bound.
  held.clear();
  pinned.reset();
  tenants->context(uid_of(23));
  EXPECT_EQ(tenants->cached_contexts(), 2u);
}

TEST_F(TenantCacheTest, AnEvictedTenantsVaultIsLockedAndItsNextRequestWorks) {
  auto tenants = open(1);
  tenants->create_user("alice", PASSWORD);
  const std::string token = tenants->login("alice", PASSWORD).first;
  std::shared_ptr<SecureVault> secure;
  {
    const Authenticated signed_in = tenants->authenticate(token);
    secure = signed_in.tenant->context().secure;
    secure->unlock(PASSPHRASE, true);
    ASSERT_EQ(secure->status()["locked"], false);
  }
  // Another tenant's request takes the only place: alice's context is evicted and its vault
  // locked, although the test still holds the vault object.
  tenants->context(uid_of(7));
  EXPECT_EQ(tenants->evictions(), 1u);
  EXPECT_EQ(secure->status()["locked"], true);
  // The next request works, on a context built again; the vault needs the passphrase again.
  const Authenticated again = tenants->authenticate(token);
  EXPECT_EQ(again.user["username"], "alice");
  EXPECT_NE(again.tenant->context().secure.get(), secure.get());
  EXPECT_EQ(again.tenant->context().secure->status()["initialized"], true);
  EXPECT_EQ(again.tenant->context().secure->status()["locked"], true);
  again.tenant->context().secure->unlock(PASSPHRASE);
  EXPECT_EQ(again.tenant->context().secure->status()["locked"], false);
  tenants->close();
}

TEST_F(TenantCacheTest, MemoryStaysFlatOnceTheBoundIsReached) {
  if (testing::ADDRESS_SANITIZED || testing::THREAD_SANITIZED)
    GTEST_SKIP() << "the sanitizers' own allocators make RSS meaningless here";
  auto tenants = open(10);
  // Fifty tenants of 100-record vaults, each used by one search (which builds its snapshot).
  for (int i = 0; i <= 50; ++i) {
    bench::VaultShape shape;
    shape.records = 100;
    shape.seed = static_cast<std::uint64_t>(i + 1);
    bench::generate_vault(tenants->home(uid_of(i)) / "vault", shape);
  }
  auto use = [&](int i) {
    auto tenant = tenants->context(uid_of(i));
    (void)tenant->context().api->call("search", {{"query", std::string(bench::COMMON_WORD)}});
  };
  use(50);  // the first build's one-time costs
  std::vector<long> rss;
  for (int i = 0; i < 50; ++i) {
    ::malloc_trim(0);
    rss.push_back(rss_kib());
    use(i);
  }
  ::malloc_trim(0);
  rss.push_back(rss_kib());
  const long first_ten = rss[10] - rss[0];
  const long next_forty = rss[50] - rss[10];
  RecordProperty("rss_growth_first_10_kib", static_cast<int>(first_ten));
  RecordProperty("rss_growth_next_40_kib", static_cast<int>(next_forty));
  std::printf("RSS growth: first 10 contexts %ld KiB, next 40 (bound 10) %ld KiB\n", first_ten,
              next_forty);
  EXPECT_EQ(tenants->cached_contexts(), 10u);
  EXPECT_EQ(tenants->evictions(), 41u);
  // Without the bound the next forty would add about four times the first ten.
  EXPECT_LT(next_forty, first_ten / 2);
}

}  // namespace
}  // namespace tessalin
