// A registration or migration killed (SIGKILL, in a child process) at each of its steps: before its
// users row is written and after it, before its home is moved into place. Afterwards no home under
// "users" lacks its row and no row lacks its home once the start-up check has run; what the kill
// left is reported by that check (and on the running server's standard error), and nothing is
// deleted. Also a home without a row and a row without a home planted by hand.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tessalin/accounts/accounts.hpp"
#include "tessalin/central/tenants.hpp"
#include "tessalin/files/files.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/platform/json.hpp"
#include "tessalin/store/store.hpp"
#include "tests/support/support.hpp"
#include "tests/web/web_client.hpp"

namespace tessalin {
namespace {

using Kind = StorageFinding::Kind;
const std::string PASSWORD = "correct horse";

std::vector<std::string> entries(const std::filesystem::path& folder) {
  if (!std::filesystem::exists(folder)) return {};
  return testing::entries(folder);
}

std::unique_ptr<Tenants> open(const std::filesystem::path& root,
                              std::function<void(std::string_view)> hook = {}) {
  TenantsOptions options;
  options.warm = false;
  options.hash_slots = 2;
  options.hook = std::move(hook);
  return std::make_unique<Tenants>(root, std::move(options));
}

// Runs `work` in a child process over a Tenants whose hook kills the child at `stage`; the child
// must die by that SIGKILL. Only the child touches the data root meanwhile.
void killed_at(const std::filesystem::path& root, const std::string& stage,
               const std::function<void(Tenants&)>& work) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    try {
      auto tenants = open(root, [stage](std::string_view at) {
        if (at == stage) ::raise(SIGKILL);
      });
      work(*tenants);
    } catch (...) {
      ::_exit(3);
    }
    ::_exit(4);  // the stage was never reached
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the child ended with status " << status;
}

std::vector<Kind> kinds(const std::vector<StorageFinding>& findings) {
  std::vector<Kind> out;
  for (const StorageFinding& finding : findings) out.push_back(finding.kind);
  return out;
}

class TenantsKill : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::filesystem::path root = dir / "data";
  std::filesystem::path source = dir / "local vault";

  void make_source() {
    Store store(source);
    Accounts accounts(store);
    accounts.bootstrap_owner("Dana", PASSWORD);
    Json note = store.ingest("Tea notes", "Green tea wants cooler water.", "conversation");
    for (int i = 0; i < 20; ++i)
      store.ingest("Note " + std::to_string(i), "Body " + std::to_string(i), "test");
    std::filesystem::create_directories(dir / "outside");
    testing::write_bytes(dir / "outside" / "referenced.pdf", "%PDF-1.4 referenced bytes");
    Files files(store);
    files.attachment_add(note["id"], store.read(note["id"])["revision"],
                         (dir / "outside" / "referenced.pdf").string(), nullptr, nullptr,
                         "reference");
  }

  std::size_t rows() { return open(root)->db().list_users().size(); }
};

struct KillCase {
  const char* operation;  // "register" or "migrate"
  const char* stage;
  Kind found;      // what the start-up check reports
  bool row;        // whether the kill came after the row
};

TEST_F(TenantsKill, AKillAtEveryStepLeavesOnlyWhatTheStartUpCheckReportsAndFinishes) {
  const KillCase cases[] = {
      {"register", "insert_user", Kind::unfinished, false},
      {"register", "place_home", Kind::placed, true},
      {"migrate", "copy", Kind::unfinished, false},
      {"migrate", "insert_user", Kind::unfinished, false},
      {"migrate", "place_home", Kind::placed, true},
  };
  make_source();
  for (const KillCase& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " killed at " + c.stage);
    std::filesystem::remove_all(root);
    const bool migrate = std::string(c.operation) == "migrate";
    const std::string name = migrate ? "dana" : "erin";
    killed_at(root, c.stage, [&](Tenants& tenants) {
      if (migrate)
        tenants.import_user(source, true);
      else
        tenants.create_user(name, PASSWORD);
    });
    // No home under "users" ever appears without its row: the new home waits in "pending".
    EXPECT_TRUE(entries(root / "users").empty());
    ASSERT_EQ(entries(root / "pending").size(), 1U);
    const std::string uid = entries(root / "pending").at(0);
    EXPECT_EQ(rows(), c.row ? 1U : 0U);

    auto tenants = open(root);
    const std::vector<StorageFinding> findings = tenants->check_storage();
    ASSERT_EQ(kinds(findings), std::vector<Kind>{c.found});
    EXPECT_EQ(findings[0].uid, uid);
    if (c.row) {
      EXPECT_EQ(findings[0].username, name);
      EXPECT_EQ(findings[0].path, root / "users" / uid);
      EXPECT_EQ(findings[0].describe(),
                "the registration or migration of '" + name + "' (" + uid +
                    ") had stopped after its account row was written; its home was moved into "
                    "place: " + (root / "users" / uid).string());
      // The finished home is the whole account: its owner signs in and finds the records.
      EXPECT_EQ(entries(root / "users"), std::vector<std::string>{uid});
      EXPECT_TRUE(entries(root / "pending").empty());
      auto [token, view] = tenants->login(name, PASSWORD, "10.0.0.1");
      auto found = tenants->authenticate(token);
      EXPECT_EQ(found.tenant->uid, uid);
      if (migrate) {
        EXPECT_EQ(found.tenant->store->all_records().size(), 22U);  // 21 notes and the profile
        // The reference copied in "pending" names the home's final place.
        for (const std::string& entry : entries(found.tenant->home / "vault" / "attachments")) {
          if (!entry.starts_with("ref-")) continue;
          const Json meta = platform::json::parse(
              testing::read_bytes(found.tenant->home / "vault" / "attachments" / entry));
          const std::filesystem::path copied = meta.at("path").get<std::string>();
          EXPECT_EQ(copied.parent_path(), found.tenant->home / "exchange" / "inbox" / "migrated");
          EXPECT_EQ(testing::read_bytes(copied), "%PDF-1.4 referenced bytes");
        }
      }
      EXPECT_TRUE(tenants->check_storage().empty());
    } else {
      EXPECT_EQ(findings[0].path, root / "pending" / uid);
      EXPECT_EQ(findings[0].describe(),
                "an unfinished registration or migration without an account row, left in "
                "place: " + (root / "pending" / uid).string());
      // Left where it is, reported again at the next start, and the name is free.
      EXPECT_EQ(kinds(tenants->check_storage()), std::vector<Kind>{Kind::unfinished});
      EXPECT_EQ(entries(root / "pending"), std::vector<std::string>{uid});
      if (migrate)
        EXPECT_EQ(tenants->import_user(source)["username"], "dana");
      else
        EXPECT_EQ(tenants->create_user(name, PASSWORD)["username"], name);
      EXPECT_EQ(entries(root / "users").size(), 1U);
      EXPECT_EQ(kinds(tenants->check_storage()), std::vector<Kind>{Kind::unfinished});
    }
  }
}

TEST_F(TenantsKill, ASignInBetweenTheRowAndTheMoveFinishesTheHomeInsteadOfMakingAnEmptyOne) {
  killed_at(root, "place_home", [&](Tenants& tenants) { tenants.create_user("erin", PASSWORD); });
  // The server did not run its start-up check (another process registered): the first sign-in
  // builds the tenant from the pending home.
  auto tenants = open(root);
  auto [token, view] = tenants->login("ERIN", PASSWORD, "10.0.0.1");
  EXPECT_EQ(view["username"], "erin");
  const std::string uid = tenants->authenticate(token).tenant->uid;
  EXPECT_EQ(entries(root / "users"), std::vector<std::string>{uid});
  EXPECT_TRUE(entries(root / "pending").empty());
  EXPECT_TRUE(tenants->check_storage().empty());
}

TEST_F(TenantsKill, AHomeWithoutARowAndARowWithoutAHomeAreReportedAndLeftAsTheyAre) {
  auto tenants = open(root);
  tenants->create_user("alice", PASSWORD);
  const std::string stray(32, 'a'), lost(32, 'b');
  std::filesystem::create_directories(root / "users" / stray / "vault" / "records");
  testing::write_bytes(root / "users" / stray / "vault" / "records" / "kept.md", "kept bytes");
  ASSERT_TRUE(tenants->db().insert_user({lost, "bob"}));
  const std::vector<StorageFinding> findings = tenants->check_storage();
  ASSERT_EQ(kinds(findings), (std::vector<Kind>{Kind::home_without_row, Kind::row_without_home}));
  EXPECT_EQ(findings[0].describe(),
            "a home folder without an account row, left in place (nobody can sign in to it): " +
                (root / "users" / stray).string());
  EXPECT_EQ(findings[1].describe(), "the account 'bob' (" + lost +
                                        ") has no home folder: " +
                                        (root / "users" / lost).string());
  EXPECT_EQ(testing::read_bytes(root / "users" / stray / "vault" / "records" / "kept.md"),
            "kept bytes");
  EXPECT_FALSE(std::filesystem::exists(root / "users" / lost));
  EXPECT_EQ(rows(), 2U);
}

TEST_F(TenantsKill, TheServerReportsWhatTheKillsLeftOnItsStandardErrorBeforeServing) {
  killed_at(root, "insert_user", [&](Tenants& tenants) { tenants.create_user("erin", PASSWORD); });
  const std::string unfinished = entries(root / "pending").at(0);
  killed_at(root, "place_home", [&](Tenants& tenants) { tenants.create_user("fay", PASSWORD); });
  std::string placed;
  for (const std::string& name : entries(root / "pending"))
    if (name != unfinished) placed = name;
  ASSERT_EQ(placed.size(), 32U);

  const auto log = dir / "server.log";
  {
    testing::WebProcess server({"server", "--data-root", root.string(), "--port", "0"}, log,
                      "TSL central API: http://127.0.0.1:");
    EXPECT_EQ(server.stop(SIGTERM), 0);
  }
  const std::string reported = testing::read_bytes(log);
  EXPECT_EQ(reported,
            "TSL central: the registration or migration of 'fay' (" + placed +
                ") had stopped after its account row was written; its home was moved into "
                "place: " + (root / "users" / placed).string() + "\n" +
                "TSL central: an unfinished registration or migration without an account row, "
                "left in place: " + (root / "pending" / unfinished).string() + "\n");
  EXPECT_EQ(entries(root / "users"), std::vector<std::string>{placed});
  EXPECT_EQ(entries(root / "pending"), std::vector<std::string>{unfinished});
}

}  // namespace
}  // namespace tessalin
