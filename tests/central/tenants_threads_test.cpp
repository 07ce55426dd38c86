// Two tenants used at once from many threads: each request acts for the tenant its token names,
// and no tenant ever sees another's records, tokens or account. Runs under ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tessalin/accounts/accounts.hpp"
#include "tessalin/api/api.hpp"
#include "tessalin/central/tenants.hpp"
#include "tessalin/store/store.hpp"
#include "tests/support/support.hpp"

namespace tessalin {
namespace {

// All the users here share this password, so a mix-up between tenants can't be hidden by a failed
// login; the name and the token are what tell them apart.
const std::string PASSWORD = "correct horse";

// The first registry creates the accounts and signs them in. A second one, opened on the same
// root, then takes the load: four threads for each of the two tenants and one more for a new user.
// The vaults are counted once the threads have ended.
TEST(TenantThreads, TwoTenantsNeverSeeEachOthersData) {
  testing::TempDir dir;
  TenantsOptions options;
  options.warm = false;
  Tenants tenants(dir / "root", std::move(options));
  // Must hold exactly two names, because the code below finds the other tenant as 1 - t.
  const std::vector<std::string> names = {"alice", "bob"};
  std::vector<std::string> sessions, uids;
  for (const std::string& name : names) {
    tenants.create_user(name, PASSWORD);
    auto [token, view] = tenants.login(name, PASSWORD, "10.0.0.1");
    // The lists sessions, uids and names share one order, so index t picks the token, id and name
    // of the same tenant. The threads only read them.
    sessions.push_back(token);
    uids.push_back(tenants.db().find_user(name)->id);
  }
  // A fresh registry: the contexts are built by the threads themselves, all at once.
  TenantsOptions again;
  again.warm = false;
  Tenants server(dir / "root", std::move(again));

  constexpr int THREADS_PER_TENANT = 4;
  // Fewer rounds under the sanitizer, which slows the code: 4 threads times 8 rounds give 32
  // records per tenant instead of 100.
  const int rounds = testing::THREAD_SANITIZED ? 8 : 25;
  std::atomic<int> failures{0};
  // Sized before the first thread starts, with one string per worker, so the workers write their
  // results without a lock and the vector never moves.
  std::vector<std::string> problems(names.size() * THREADS_PER_TENANT);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < names.size(); ++t) {
    for (int k = 0; k < THREADS_PER_TENANT; ++k) {
      // With four threads per tenant, t = 1 and k = 2 give slot 6.
      const std::size_t slot = t * THREADS_PER_TENANT + static_cast<std::size_t>(k);
      // The loop variables are copied because they change while the thread runs. The rest is taken
      // by reference and outlives the threads, which are joined below.
      threads.emplace_back([&, t, k, slot] {
        const std::string mine = "marker" + names[t];
        const std::string theirs = "marker" + names[1 - t];
        // An exception leaving a thread would end the whole process, so the worker stops at its
        // first problem and leaves the text in its slot.
        try {
          for (int round = 0; round < rounds; ++round) {
            Authenticated found = server.authenticate(sessions[t]);
            if (found.tenant->uid != uids[t] || found.user["username"] != names[t] ||
                found.claims["user_id"] != uids[t])
              throw std::runtime_error("a token reached another tenant");
            API& api = *found.tenant->context().api;
            api.call("ingest", {{"title", mine + " " + std::to_string(k) + "-" +
                                              std::to_string(round)},
                                {"body", "Written by " + mine},
                                {"source", "thread"}});
            // The whole reply is scanned, so this check also needs a reply that does not repeat
            // the query.
            Json other = api.call("search", {{"query", theirs}});
            if (other.dump().find(theirs) != std::string::npos)
              throw std::runtime_error("a search saw the other tenant's record");
            Json own = api.call("search", {{"query", mine}});
            if (own.dump().find(mine) == std::string::npos)
              throw std::runtime_error("a search missed the tenant's own record");
            // Tokens: issue, check, revoke; the other tenant's revocation cannot touch it.
            const std::string token = server.issue(*found.tenant, "mcp", "thread");
            // The digest is right but the user id is the other tenant's, so the delete must report
            // that it removed nothing.
            if (server.db().delete_token(uids[1 - t], digest(token)))
              throw std::runtime_error("another tenant revoked this tenant's token");
            if (server.authenticate(token).tenant->uid != uids[t])
              throw std::runtime_error("an MCP token reached another tenant");
            server.db().delete_token(uids[t], digest(token));
            // Sibling threads add and remove tokens of this tenant meanwhile, so the length of the
            // list varies and just the owner of each row is checked.
            for (const TokenRow& row : server.db().list_tokens(uids[t]))
              if (row.user_id != uids[t]) throw std::runtime_error("listed a foreign token");
          }
        } catch (const std::exception& error) {
          problems[slot] = error.what();
          ++failures;
        }
      });
    }
  }
  std::string carol_problem;
  // Meanwhile a third user registers and signs in, and the registry builds its context too.
  threads.emplace_back([&] {
    try {
      server.create_user("carol", PASSWORD);
      auto [token, view] = server.login("carol", PASSWORD, "10.0.0.2");
      if (server.authenticate(token).user["username"] != "carol")
        throw std::runtime_error("carol reached another tenant");
    } catch (const std::exception& error) {
      carol_problem = error.what();
      ++failures;
    }
  });
  // After the joins, the problem strings can be read without a data race.
  for (auto& thread : threads) thread.join();
  for (const std::string& problem : problems) EXPECT_EQ(problem, "");
  EXPECT_EQ(carol_problem, "");
  EXPECT_EQ(failures.load(), 0);

  // Every record of each vault is the tenant's own.
  for (std::size_t t = 0; t < names.size(); ++t) {
    auto tenant = server.context(uids[t]);
    int own = 0;
    for (const Json& record : tenant->store->all_records()) {
      const std::string title = record.value("title", std::string());
      EXPECT_EQ(title.find("marker" + names[1 - t]), std::string::npos) << title;
      if (title.find("marker" + names[t]) != std::string::npos) ++own;
    }
    // An exact count shows lost and doubled records alike.
    EXPECT_EQ(own, THREADS_PER_TENANT * rounds);
  }
  // One each for alice, bob and carol, although four threads asked for the same tenant's context
  // at once.
  EXPECT_EQ(server.cached_contexts(), 3u);
}

}  // namespace
}  // namespace tessalin
