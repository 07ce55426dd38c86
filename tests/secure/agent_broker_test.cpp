/*
 * Takes a stored secret along its whole way to an agent: an item goes into the vault, an action
 * binding it is proposed and approved, a grant opens both for some minutes, and `call` then serves
 * agent tools within that grant. One fixture holds the vault, the broker it owns and a clock that
 * moves on only by hand, so most expiries need no waiting. Order matters: an action must be
 * approved before it can be granted, and granted before it can run. Several tests also compare the
 * vault file's bytes around a refusal or look for a run's processes by pid, because the answer
 * alone would prove neither. The tests of bindable_name and _import_value are plain tables without
 * a vault.
 */
#include "tessalin/secure/agent_broker.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "tessalin/api/api.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/secure/secure_agent.hpp"
#include "tessalin/store/store.hpp"
#include "tests/support/support.hpp"

namespace tessalin {
namespace {

using std::chrono::milliseconds;
using std::filesystem::path;
using testing::TempDir;
using testing::keys;
using testing::read_bytes;
using testing::write_bytes;

// Creates the vault and opens it again later, also through the second vault objects that some
// tests put on the same store, so the text has to be the same everywhere.
const std::string PASSPHRASE = "correct horse battery staple";
// The default secret of `item`. One test searches a run's answer for it, so it must be text that
// such an answer would not contain by chance.
const std::string SECRET = "s3cret-Value-9f1";
// Refusal texts of the broker and the vault. expect_failure compares them in full, so rewording a
// message there means changing it here too.
const std::string NO_GRANT = "Unlock the vault and enable Agent access in the app";
const std::string NO_SCOPE = "This management scope was not granted";
const std::string ITEM_OUTSIDE = "Secure item outside this grant";
const std::string ACTION_OUTSIDE = "Action outside this grant";
const std::string UNLOCK_FIRST = "Unlock the secure vault in this browser first.";
// The escape is an en dash; with a plain hyphen the exact comparison would fail.
const std::string GRANT_SCOPES = "Grant needs boolean scopes and 1\u201360 minutes";
const std::string GRANT_LISTS = "Select item and action IDs";
const std::string GRANT_SOURCES = "Allow at most 20 explicit source files";
const std::string SOURCE_FILES = "Import sources must be absolute files no larger than 64 KiB";
const std::string PROGRAM_CHANGED = "Program changed; propose a fresh action";
const std::string APPROVED_CHANGED = "Approved program changed";
const std::string TEXT_CREDENTIAL = "Source key must contain a nonempty text credential";
const std::string ONE_KEY = "Expected one matching source key";

// Bounds every wait for something a command or a thread does.
constexpr milliseconds GUARD{10000};

// Signal 0 delivers nothing and only asks whether the pid could be signalled. ESRCH means there is
// no such process; any other failure, such as a missing permission, still means it exists. An
// ended process that nobody has reaped yet counts as existing, so true also shows that it was
// reaped.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Polls until the file ends in a line feed and returns the text without it: "123\n" gives "123". A
// file that exists but is empty or lacks the line feed counts as unfinished, so a caller cannot
// turn half a pid into a number. Throws once GUARD has passed.
std::string wait_for_line(const path& file) {
  const auto deadline = std::chrono::steady_clock::now() + GUARD;
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(file)) {
      const std::string text = read_bytes(file);
      if (!text.empty() && text.back() == '\n') return text.substr(0, text.size() - 1);
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  throw std::runtime_error("nothing written to " + file.string());
}

// The ways a test expects a call to fail, for tables.
enum class Kind { none, invalid, conflict, not_found, denied };

// Runs `act` and checks both the type and the message of what it throws. The first handler that
// fits wins, so a type derived from another one listed here has to stand above its base. An
// exception of any other type passes through to the test framework and fails the test there.
// Kind::none has no handler, so it matches no failure.
void expect_failure(const std::function<void()>& act, Kind kind, const std::string& message) {
  try {
    act();
    ADD_FAILURE() << "expected \"" << message << "\", nothing thrown";
  } catch (const RevisionConflict& failure) {
    EXPECT_EQ(kind, Kind::conflict) << failure.what();
    EXPECT_EQ(std::string(failure.what()), message);
  } catch (const InvalidRequest& failure) {
    EXPECT_EQ(kind, Kind::invalid) << failure.what();
    EXPECT_EQ(std::string(failure.what()), message);
  } catch (const NotFound& failure) {
    EXPECT_EQ(kind, Kind::not_found) << failure.what();
    EXPECT_EQ(std::string(failure.what()), message);
  } catch (const PermissionDenied& failure) {
    EXPECT_EQ(kind, Kind::denied) << failure.what();
    EXPECT_EQ(std::string(failure.what()), message);
  }
}

// Gives each test an unlocked vault with its broker. `item`, `action` and `grant` make the things
// a secure_run needs, in that order: a secret, an approved action binding it, and a grant naming
// both. A test that needs other broker options changes broker_options and calls `open` again.
class AgentBrokerTest : public ::testing::Test {
 public:
  AgentBrokerTest() {
    // The check is registered by a free function, not per broker, and two tests replace it with
    // null. Registering it for every test keeps them independent of their order.
    _register_agent_tool_check([](const std::string& name, const Json& arguments) {
      validate(arguments, TOOLS().at(name).at("inputSchema"));
    });
    broker_options.monotonic = [this] { return now(); };
    // Keeps the sockets in a temporary folder. A test that uses AgentClient has to give it the
    // same base, or the client would look for the socket elsewhere.
    broker_options.socket_base = base.path();
    // The scripts sleep for 60 seconds; this limit ends them after 10 when a test that should kill
    // them fails to.
    broker_options.run_limit = GUARD;
  }

  void SetUp() override { open(); }

  // The monotonic clock of vault and broker: it stands still, moved on only by `advance`.
  std::chrono::steady_clock::time_point now() const {
    return start_ + std::chrono::nanoseconds(offset_.load());
  }
  // Moves the clock and nothing else: a test that wants an expiry carried out at once calls
  // _check_timer afterwards. The offset is atomic because another thread may read the clock
  // meanwhile.
  void advance(std::chrono::nanoseconds by) { offset_ += by.count(); }

  // Vault and broker get the same clock, so sessions and grants age together. The factory reads
  // broker_options through `this` when it is called, so a change made before `open` reaches the
  // broker built there.
  SecureVaultOptions vault_options() {
    SecureVaultOptions options;
    options.monotonic = [this] { return now(); };
    // A low scrypt cost, since every test derives a key at least once. The value has to be a power
    // of two greater than 1.
    options.scrypt_n = 1024;
    options.broker = [this](SecureVault& vault) {
      return std::make_unique<AgentBroker>(vault, broker_options);
    };
    return options;
  }

  // (Re)builds the vault and its broker with the current options and unlocks it.
  void open() {
    // The vault owns the broker, so the pointer would dangle after the reset and is cleared first.
    // Resetting before building the new vault also means that the old broker is gone before
    // another one starts on the same store.
    broker = nullptr;
    vault.reset();
    vault = std::make_unique<SecureVault>(store, vault_options());
    // The first `open` of a test finds no vault file and creates one. A later call finds it and
    // only unlocks it, so items and actions stay while the session token is a new one.
    const bool create = !std::filesystem::exists(vault->path);
    token = vault->unlock(PASSPHRASE, create).at("session").get<std::string>();
    broker = &agent_broker(*vault);
  }

  // Returns the new item's id. An empty secret together with a file name and base64 content makes
  // a file item instead of a credential; actions cannot bind such an item.
  std::string item(const std::string& title, const std::string& secret = SECRET,
                   const std::string& file_name = "", const std::string& file = "") {
    return vault->put_item(token, title, "user", secret, "a note", file_name, file)
        .at("id")
        .get<std::string>();
  }

  // Reads as the owner, with the session and without any grant. Tests use it to look at a stored
  // secret and to fetch the current revision, which each update or archiving must name.
  Json item_json(const std::string& id) { return vault->read_item(token, id); }

  // Both scopes are on by default, so a test of a missing scope has to switch it off itself. Items
  // bound by a granted action must be listed in `items`, or enable refuses the grant.
  Json grant(const Json& items, const Json& actions = Json::array(), bool manage = true,
             bool generate = true, int minutes = 15, const Json& imports = nullptr) {
    return broker->enable(token, items, actions, manage, generate, minutes, imports);
  }

  // A script in the work folder run by /bin/sh (both pinned), binding API_TOKEN to `id`.
  std::string action(const std::string& name, const std::string& body, const std::string& id,
                     bool approve = true) {
    // The script has to exist before the proposal, because propose pins the content that it finds
    // at that moment. The argument is the bare file name, which is looked up in the working folder
    // given along with it.
    write_bytes(work / name, body);
    const std::string action_id =
        broker->propose(name, "/bin/sh", Json::array({name}), work.path().string(),
                        Json{{"API_TOKEN", id}})
            .at("id")
            .get<std::string>();
    // Approving needs the owner's session. Without this step the action stays pending and a grant
    // that names it is refused.
    if (approve) broker->approve(token, action_id);
    return action_id;
  }

  bool socket_exists() {
    // symlink_status looks at the entry itself, so even a link that leads nowhere would count as
    // something left behind.
    return std::filesystem::exists(std::filesystem::symlink_status(broker->_socket()));
  }

  TempDir vault_dir;
  TempDir base;
  TempDir work;
  // Declared before `vault`, which is built on it: members are destroyed in reverse order, so the
  // vault goes first.
  Store store{vault_dir / "vault"};
  AgentBrokerOptions broker_options;
  std::unique_ptr<SecureVault> vault;
  AgentBroker* broker = nullptr;
  // The session of the last unlock made by `open`. A test that unlocks again has to store the new
  // session here, since the helpers pass this one on.
  std::string token;

 private:
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<long long> offset_{0};
};

TEST_F(AgentBrokerTest, StatusShowsNothingWithoutAGrant) {
  const Json status = broker->status();
  // Comparing the text form fixes the order of the members along with their names and values.
  EXPECT_EQ(platform::json::line(status),
            R"({"enabled": false, "remaining_seconds": 0, "item_ids": [], "action_ids": [], )"
            R"("import_paths": [], "manage": false, "generate": false, "raw_values": false, )"
            R"("client_scope": "local processes of this OS user using this TSL vault"})");
  EXPECT_EQ(vault->status().at("agent_access"), status);
  EXPECT_FALSE(broker->grant_active());
}

TEST_F(AgentBrokerTest, EnableStartsAGrantWithItsSocketAndCountsDown) {
  const std::string b = item("b"), a = item("a");
  write_bytes(work / "source.env", "KEY=value\n");
  std::filesystem::create_symlink(work / "source.env", work / "link.env");
  const Json status = grant(Json::array({b, a}), Json::array(), true, false, 2,
                            Json::array({(work / "link.env").string()}));
  EXPECT_EQ(status.at("enabled"), true);
  // Two minutes of 60 seconds. The clock stands still, so not even a second is lost between the
  // grant and this look.
  EXPECT_EQ(status.at("remaining_seconds"), 120);
  // The items were granted as b, a, but the status lists them sorted. The ids are generated and
  // either may be the smaller one, hence min and max.
  EXPECT_EQ(status.at("item_ids"), Json(std::vector<std::string>{std::min(a, b), std::max(a, b)}));
  // The grant named the link, and the status shows the file behind it: source paths are resolved
  // when the grant starts.
  EXPECT_EQ(status.at("import_paths"), Json::array({(work / "source.env").string()}));
  EXPECT_EQ(status.at("manage"), true);
  EXPECT_EQ(status.at("generate"), false);
  EXPECT_EQ(keys(status), keys(broker->status()));
  EXPECT_TRUE(broker->grant_active());

  struct stat info {};
  // lstat does not follow links, so a link to some socket would fail the next check.
  ASSERT_EQ(::lstat(broker->_socket().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // The mask drops the file type and keeps the permission and special bits. Only the owner may
  // read or write the socket.
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  // 61.5 of the 120 seconds are used up, which leaves 58.5. The 59 seconds added below make 120.5,
  // half a second past the deadline.
  advance(std::chrono::milliseconds(61500));
  EXPECT_EQ(broker->status().at("remaining_seconds"), 58);  // rounded down
  advance(std::chrono::seconds(59));
  EXPECT_EQ(broker->status().at("enabled"), false);  // the deadline alone ends it for agents
  EXPECT_FALSE(broker->grant_active());
}

TEST_F(AgentBrokerTest, EnableRefusesEachBadArgumentBeforeAnythingChanges) {
  const std::string known = item("known");
  const std::string other = item("other");
  // One source of exactly 64 KiB (64 * 1024 = 65536 bytes) and one a single byte longer. The first
  // is accepted by the last grant of this test, the second is refused.
  write_bytes(work / "small.env", std::string(65536, 'x'));
  write_bytes(work / "large.env", std::string(65537, 'x'));
  // Both actions bind `other`. Granting `bound` with only `known` selected therefore lacks its
  // secret, while the row for `pending` selects both items, so that only the missing approval is
  // wrong there.
  const std::string bound = action("bound.sh", "exit 0\n", other);
  const std::string pending = action("pending.sh", "exit 0\n", other, false);
  std::vector<std::string> many_paths;
  // One more than the 20 allowed. Repeating a single good path is enough, because the entries are
  // counted, not the different files.
  for (int i = 0; i < 21; ++i) many_paths.push_back((work / "small.env").string());

  struct Case {
    std::string name;
    std::function<Json()> enable;
    Kind kind;
    std::string message;
  };
  // Takes every argument as Json so that a row can pass a value of the wrong type. The returned
  // function runs long after these parameters are gone and so holds copies of them, while `broker`
  // and `token` are read through `this` when it is called.
  auto with = [&](Json items, Json actions, Json manage, Json generate, Json minutes,
                  Json imports) {
    return [=, this] {
      return broker->enable(token, items, actions, manage, generate, minutes, imports);
    };
  };
  const Json items = Json::array({known});
  // The row "scopes before lists" is wrong in two ways and so fixes the order of the checks: the
  // bad `manage` is reported, not the bad list. A fraction is refused even where it is a whole
  // number, as 15.0 is.
  const std::vector<Case> cases = {
      {"wrong session", [&] { return broker->enable("nope", items); }, Kind::denied, UNLOCK_FIRST},
      {"61 minutes", with(items, nullptr, false, false, 61, nullptr), Kind::invalid, GRANT_SCOPES},
      {"no minutes", with(items, nullptr, false, false, 0, nullptr), Kind::invalid, GRANT_SCOPES},
      {"minutes as text", with(items, nullptr, false, false, "15", nullptr), Kind::invalid,
       GRANT_SCOPES},
      {"minutes as fraction", with(items, nullptr, false, false, 15.0, nullptr), Kind::invalid,
       GRANT_SCOPES},
      {"manage as 1", with(items, nullptr, 1, false, 15, nullptr), Kind::invalid, GRANT_SCOPES},
      {"generate as null", with(items, nullptr, false, nullptr, 15, nullptr), Kind::invalid,
       GRANT_SCOPES},
      {"scopes before lists", with("x", nullptr, 1, false, 15, nullptr), Kind::invalid,
       GRANT_SCOPES},
      {"items not a list", with(known, nullptr, false, false, 15, nullptr), Kind::invalid,
       GRANT_LISTS},
      {"item not text", with(Json::array({1}), nullptr, false, false, 15, nullptr), Kind::invalid,
       GRANT_LISTS},
      {"1001 items", with(Json(std::vector<std::string>(1001, known)), nullptr, false, false, 15,
                          nullptr),
       Kind::invalid, GRANT_LISTS},
      {"action not text", with(items, Json::array({nullptr}), false, false, 15, nullptr),
       Kind::invalid, GRANT_LISTS},
      {"21 import paths", with(items, nullptr, false, false, 15, many_paths), Kind::invalid,
       GRANT_SOURCES},
      {"import path not text", with(items, nullptr, false, false, 15, Json::array({5})),
       Kind::invalid, GRANT_SOURCES},
      {"relative import path", with(items, nullptr, false, false, 15, Json::array({"small.env"})),
       Kind::invalid, SOURCE_FILES},
      {"folder as source",
       with(items, nullptr, false, false, 15, Json::array({work.path().string()})), Kind::invalid,
       SOURCE_FILES},
      {"source over 64 KiB",
       with(items, nullptr, false, false, 15, Json::array({(work / "large.env").string()})),
       Kind::invalid, SOURCE_FILES},
      {"missing source",
       with(items, nullptr, false, false, 15, Json::array({(work / "none.env").string()})),
       Kind::not_found, testing::missing_file(work / "none.env")},
      {"unknown item", with(Json::array({known, "feedfeed"}), nullptr, false, false, 15, nullptr),
       Kind::invalid, "Unknown secure item"},
      {"pending action", with(Json::array({known, other}), Json::array({pending}), false, false,
                              15, nullptr),
       Kind::invalid, "Only approved actions can be granted"},
      {"unknown action", with(items, Json::array({"feedfeed"}), false, false, 15, nullptr),
       Kind::invalid, "Only approved actions can be granted"},
      {"action without its secret", with(items, Json::array({bound}), false, false, 15, nullptr),
       Kind::invalid, "Select every secret used by the approved action"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The state is looked at after each row, so a check that fails late, such as the one for a
    // missing secret, must not leave a grant or a socket from earlier steps.
    expect_failure([&] { c.enable(); }, c.kind, c.message);
    EXPECT_FALSE(broker->grant_active());
    EXPECT_FALSE(socket_exists());
  }
  // The limits themselves are allowed.
  std::vector<std::string> thousand(999, known);
  // Makes 1000 entries, the most allowed, and adds the item that `bound` needs. The 999 others
  // repeat one id, which is allowed and still counts towards the limit.
  thousand.push_back(other);
  EXPECT_EQ(with(thousand, Json::array({bound}), false, false, 60,
                 Json::array({(work / "small.env").string()}))()
                .at("enabled"),
            true);
}

TEST_F(AgentBrokerTest, AnApprovedActionIsGrantedWithEverySecretItBinds) {
  const std::string one = item("one");
  const std::string bound = action("bound.sh", "exit 0\n", one);
  // The longest grant allowed: 60 minutes are the 3600 seconds expected below.
  const Json status = grant(Json::array({one}), Json::array({bound}), false, false, 60);
  EXPECT_EQ(status.at("action_ids"), Json::array({bound}));
  EXPECT_EQ(status.at("remaining_seconds"), 3600);
}

TEST_F(AgentBrokerTest, ANewGrantReplacesTheOldAndItsTimer) {
  const std::string one = item("one");
  grant(Json::array({one}), Json::array(), true, true, 1);
  // The first grant would end at 60 seconds. The second starts at 50 with 300 seconds of its own,
  // so at 70 it has 300 - 20 = 280 left.
  advance(std::chrono::seconds(50));
  grant(Json::array({one}), Json::array(), false, false, 5);
  advance(std::chrono::seconds(20));
  broker->_check_timer();  // the first grant's deadline has passed; its timer does nothing
  EXPECT_FALSE(vault->_locked());
  EXPECT_EQ(broker->status().at("remaining_seconds"), 280);
  EXPECT_EQ(broker->status().at("manage"), false);
}

TEST_F(AgentBrokerTest, ExpiryLocksTheVaultAndEndsEveryAgentCall) {
  const std::string one = item("one");
  grant(Json::array({one}), Json::array(), true, true, 15);
  // One minute before the end the check changes nothing. The further minute below reaches the
  // deadline exactly, and that already counts as expired.
  advance(std::chrono::minutes(14));
  broker->_check_timer();
  EXPECT_FALSE(vault->_locked());
  advance(std::chrono::minutes(1));
  broker->_check_timer();
  EXPECT_TRUE(vault->_locked());
  EXPECT_FALSE(socket_exists());
  // Without a grant an agent is refused even the status, while the owner's `status` still answers
  // and shows access as off.
  EXPECT_THROW_KIND(broker->call("secure_agent_status", Json::object()), PermissionDenied, NO_GRANT);
  EXPECT_THROW_KIND(broker->call("secure_items", Json::object()), PermissionDenied, NO_GRANT);
  // Expiry locks the vault itself, so the owner's session ends together with the grant.
  EXPECT_THROW_KIND(vault->list_items(token), PermissionDenied, UNLOCK_FIRST);
}

TEST_F(AgentBrokerTest, TheTimerThreadExpiresAGrantOnItsOwn) {
  broker_options.monotonic = nullptr;  // the steady clock, and a minute of 0.2 seconds
  broker_options.minute = milliseconds(200);
  // SetUp has already built a broker with the clock that stands still; the options changed above
  // count only for one built anew.
  open();
  grant(Json::array({item("one")}), Json::array(), false, false, 1);
  // The timer thread locks the vault: its state is read under the vault's mutex.
  const auto locked = [&] {
    // The mutex is recursive, so this look also works if the vault takes the same lock again
    // inside the call.
    std::lock_guard<std::recursive_mutex> hold(vault->_mutex());
    return vault->_locked();
  };
  const auto deadline = std::chrono::steady_clock::now() + GUARD;
  while (!locked() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_TRUE(locked());
  EXPECT_FALSE(socket_exists());
}

TEST_F(AgentBrokerTest, LockingTheVaultOrANewUnlockEndsTheGrant) {
  const std::string one = item("one");
  grant(Json::array({one}));
  vault->lock();
  EXPECT_FALSE(socket_exists());
  EXPECT_EQ(broker->status().at("enabled"), false);
  token = vault->unlock(PASSPHRASE).at("session").get<std::string>();
  grant(Json::array({one}));
  // This unlock comes while the vault is already open. The new session still ends the grant that
  // was started under the old one.
  token = vault->unlock(PASSPHRASE).at("session").get<std::string>();
  EXPECT_FALSE(socket_exists());
  EXPECT_FALSE(broker->grant_active());
}

TEST_F(AgentBrokerTest, CallAcceptsOnlyTheTenToolsWithValidArguments) {
  grant(Json::array({item("one")}));
  // Two of these are methods of the vault itself. They get the same refusal as the empty name, so
  // the answer does not tell an agent whether an operation exists elsewhere.
  for (const std::string name : {"read_item", "list_items", "search", "secure_read", ""}) {
    SCOPED_TRACE(name);
    EXPECT_THROW_KIND(broker->call(name, Json::object()), PermissionDenied,
                      "No agent secret-read operation exists");
  }
  // Names that are allowed get as far as their input schema. The three calls break it in different
  // ways: a required argument missing, an unknown argument, and arguments that are not an object.
  EXPECT_THROW_KIND(broker->call("secure_generate", Json::object()), InvalidRequest,
                    "Missing arguments: title");
  EXPECT_THROW_KIND(broker->call("secure_items", Json{{"all", true}}), InvalidRequest,
                    "Unknown arguments: all");
  EXPECT_THROW_KIND(broker->call("secure_items", Json::array()), InvalidRequest,
                    "arguments must be object");
}

TEST_F(AgentBrokerTest, WithoutARegisteredToolCheckEveryCallIsRefused) {
  grant(Json::array({item("one")}));
  // With no check to ask, the broker refuses the call instead of taking the arguments unchecked.
  // The grant is active, so nothing else stands in the way of this status call.
  _register_agent_tool_check(nullptr);
  EXPECT_THROW_KIND(broker->call("secure_agent_status", Json::object()), PermissionDenied,
                    "Agent tool checks are not registered");
}

TEST_F(AgentBrokerTest, BuildingTheApiRegistersTheToolCheck) {
  grant(Json::array({item("one")}));
  _register_agent_tool_check(nullptr);
  // The object is not used further: building it registers the check that the line above took away.
  // A good and a bad call follow, because a check that accepted everything would pass the good
  // one.
  const API api(store);
  EXPECT_EQ(broker->call("secure_items", Json::object()).at("items").size(), 1u);
  EXPECT_THROW_KIND(broker->call("secure_items", Json{{"x", 1}}), InvalidRequest,
                    "Unknown arguments: x");
}

TEST_F(AgentBrokerTest, EachToolChecksItsScope) {
  const std::string in = item("in");
  const std::string out = item("out");
  // Both actions are approved and bind the granted item. The row "run outside" can therefore fail
  // only because the grant does not name `other`.
  const std::string run = action("run.sh", "exit 0\n", in);
  const std::string other = action("other.sh", "exit 0\n", in);
  // The rows that aim at `out` use this revision too, although it belongs to `in`. They must be
  // refused for the item before revisions are compared, or a conflict would be reported.
  const std::string revision = item_json(in).at("revision").get<std::string>();
  write_bytes(work / "source.env", "KEY=v\n");
  write_bytes(work / "elsewhere.env", "KEY=v\n");
  struct Case {
    std::string name;
    bool manage;
    bool generate;
    std::string tool;
    Json arguments;
    std::string message;
  };
  // A rotation makes a new secret, so it needs the generate scope in addition to manage. The row
  // "proposal binding outside" also has an empty title, which shows that the bindings are held
  // against the grant before the title is checked.
  const std::vector<Case> cases = {
      {"generate without its scope", true, false, "secure_generate", Json{{"title", "t"}},
       NO_SCOPE},
      {"update without manage", false, true, "secure_update",
       Json{{"identifier", in}, {"revision", revision}}, NO_SCOPE},
      {"rotate without generate", true, false, "secure_update",
       Json{{"identifier", in}, {"revision", revision}, {"rotate", true}}, NO_SCOPE},
      {"update outside", true, true, "secure_update",
       Json{{"identifier", out}, {"revision", revision}}, ITEM_OUTSIDE},
      {"archive without manage", false, false, "secure_archive",
       Json{{"identifier", in}, {"revision", revision}}, NO_SCOPE},
      {"archive outside", true, false, "secure_archive",
       Json{{"identifier", out}, {"revision", revision}}, ITEM_OUTSIDE},
      {"import without manage", false, true, "secure_import_file",
       Json{{"path", (work / "source.env").string()}, {"title", "t"}, {"key", "KEY"}}, NO_SCOPE},
      {"import outside", true, false, "secure_import_file",
       Json{{"path", (work / "elsewhere.env").string()}, {"title", "t"}, {"key", "KEY"}},
       "Import source outside this grant"},
      {"propose without manage", false, false, "secure_propose_action",
       Json{{"title", "t"}, {"executable", "/bin/true"}, {"argv", Json::array()},
            {"cwd", "/"}, {"env", Json{{"A", in}}}},
       NO_SCOPE},
      {"proposal binding outside", true, false, "secure_propose_action",
       Json{{"title", ""}, {"executable", "/bin/true"}, {"argv", Json::array()},
            {"cwd", "/"}, {"env", Json{{"A", in}, {"B", out}}}},
       "Bindings outside this grant"},
      {"run outside", false, false, "secure_run", Json{{"action_id", other}}, ACTION_OUTSIDE},
      {"run unknown", false, false, "secure_run", Json{{"action_id", "x"}}, ACTION_OUTSIDE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each grant replaces the one before, so the scopes of one row do not carry over to the next.
    grant(Json::array({in}), Json::array({run}), c.manage, c.generate, 15,
          Json::array({(work / "source.env").string()}));
    // Read after the grant, so that the comparison covers the refused call alone.
    const std::string before = read_bytes(vault->path);
    EXPECT_THROW_KIND(broker->call(c.tool, c.arguments), PermissionDenied, c.message);
    EXPECT_EQ(read_bytes(vault->path), before);
  }
  broker->revoke();
  for (const auto& tool : AGENT_TOOLS) {
    SCOPED_TRACE(std::string(tool));
    // secure_run gets its required argument so that it passes the argument check and reaches the
    // one for the grant. The other tools tested here need none.
    const Json arguments = tool == "secure_run" ? Json{{"action_id", run}} : Json::object();
    if (tool == "secure_generate" || tool == "secure_update" || tool == "secure_archive" ||
        tool == "secure_import_file" || tool == "secure_propose_action")
      continue;  // their required arguments are checked first
    EXPECT_THROW_KIND(broker->call(std::string(tool), arguments), PermissionDenied, NO_GRANT);
  }
}

TEST_F(AgentBrokerTest, SecureItemsListsOnlyGrantedItemsAndNewOnesJoin) {
  const std::string visible = item("visible");
  const std::string hidden = item("hidden");
  const std::string archived = item("archived");
  vault->archive_item(token, archived, item_json(archived).at("revision"));
  grant(Json::array({visible, archived}));
  const Json listed = broker->call("secure_items", Json::object());
  ASSERT_EQ(listed.at("items").size(), 2u);
  for (const auto& entry : listed.at("items")) {
    // The exact list of members keeps the secret, the note and any file content out of what an
    // agent sees.
    EXPECT_EQ(keys(entry),
              (std::vector<std::string>{"id", "title", "username", "kind", "archived", "revision"}));
    EXPECT_NE(entry.at("id"), hidden);
  }
  // A granted item stays in the list after it is archived; the flag tells it apart.
  EXPECT_EQ(listed.at("items")[1].at("archived"), true);

  const Json generated =
      broker->call("secure_generate", Json{{"title", "  Fresh key "}, {"username", "svc"}});
  EXPECT_EQ(keys(generated),
            (std::vector<std::string>{"id", "revision", "status", "value_returned"}));
  EXPECT_EQ(generated.at("status"), "generated_and_encrypted");
  EXPECT_EQ(generated.at("value_returned"), false);
  const Json stored = item_json(generated.at("id").get<std::string>());
  // The spaces around the title given to the tool are dropped before it is stored.
  EXPECT_EQ(stored.at("title"), "Fresh key");
  EXPECT_EQ(stored.at("username"), "svc");
  const std::string secret = stored.at("secret").get<std::string>();
  // 32 bytes in base64url without padding: 256 bits at 6 bits a character need 42.7, so 43
  // characters.
  EXPECT_EQ(secret.size(), 43u);
  const auto decoded = platform::crypto::base64url_decode(secret);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->size(), 32u);
  // The two items of the grant and the generated one, which joined without a new grant. `hidden`
  // is still left out.
  EXPECT_EQ(broker->call("secure_items", Json::object()).at("items").size(), 3u);
  EXPECT_EQ(broker->status().at("item_ids").size(), 3u);
}

TEST_F(AgentBrokerTest, UpdateRenamesOrRotatesWithCompareAndSet) {
  const std::string id = item("Old", SECRET, "", "");
  grant(Json::array({id}));
  const std::string first = item_json(id).at("revision").get<std::string>();
  const Json renamed =
      broker->call("secure_update", Json{{"identifier", id}, {"revision", first}, {"title", "New"}});
  // The whole answer is compared, so neither the old nor the new secret can be in it. The revision
  // cannot be known beforehand and is taken from the answer itself.
  EXPECT_EQ(platform::json::line(renamed),
            platform::json::line(Json{{"id", id},
                                      {"revision", renamed.at("revision")},
                                      {"value_returned", false},
                                      {"external_service_updated", false}}));
  Json stored = item_json(id);
  EXPECT_EQ(stored.at("title"), "New");
  // The call named only a title. What it leaves out keeps its value instead of being cleared.
  EXPECT_EQ(stored.at("username"), "user");
  EXPECT_EQ(stored.at("note"), "a note");
  EXPECT_EQ(stored.at("secret"), SECRET);

  // The rename above has used up `first` by giving the item a new revision. A second writer
  // holding the old one gets a conflict, and the secret stays as it is.
  EXPECT_THROW_KIND(
      broker->call("secure_update", Json{{"identifier", id}, {"revision", first}, {"rotate", true}}),
      RevisionConflict, "Secure item changed. Read it again before editing.");

  vault->archive_item(token, id, stored.at("revision"));
  // Archiving is a write as well, so the revision has to be read again before the next update.
  const std::string archived_revision = item_json(id).at("revision").get<std::string>();
  broker->call("secure_update",
               Json{{"identifier", id}, {"revision", archived_revision}, {"rotate", true}});
  stored = item_json(id);
  EXPECT_NE(stored.at("secret"), SECRET);
  // The length that secure_generate gives too: 32 bytes as 43 characters.
  EXPECT_EQ(stored.at("secret").get<std::string>().size(), 43u);
  EXPECT_EQ(stored.at("archived"), false);  // a rewrite un-archives
  EXPECT_EQ(stored.at("title"), "New");
}

TEST_F(AgentBrokerTest, UpdateKeepsTheFileOfAFileItem) {
  const std::string file = platform::crypto::base64_encode("file bytes");
  const std::string id = item("Doc", "", "doc.txt", file);
  grant(Json::array({id}));
  // Only the user name is given. The file name and content have to be carried over into the
  // rewritten item, or the document would be lost.
  broker->call("secure_update", Json{{"identifier", id},
                                     {"revision", item_json(id).at("revision")},
                                     {"username", "someone"}});
  const Json stored = item_json(id);
  EXPECT_EQ(stored.at("file_name"), "doc.txt");
  EXPECT_EQ(stored.at("file_base64"), file);
  EXPECT_EQ(stored.at("username"), "someone");
}

TEST_F(AgentBrokerTest, ArchiveSetsTheFlagOfAGrantedItem) {
  const std::string id = item("one");
  grant(Json::array({id}), Json::array(), true, false);
  // `archived` is left out here and counts as true; the second call passes false to undo it. The
  // revision is read anew each time because the first call changed it.
  EXPECT_EQ(broker->call("secure_archive",
                         Json{{"identifier", id}, {"revision", item_json(id).at("revision")}}),
            (Json{{"archived", true}}));
  EXPECT_EQ(item_json(id).at("archived"), true);
  EXPECT_EQ(broker->call("secure_archive", Json{{"identifier", id},
                                                {"revision", item_json(id).at("revision")},
                                                {"archived", false}}),
            (Json{{"archived", false}}));
}

TEST(BindableNameTest, AcceptsOnlyPlainCapitalNamesThatAreNotReserved) {
  struct Case {
    std::string name;
    bool bindable;
  };
  // A name may have 100 characters but not 101. The prefixes are reserved with their underscore:
  // "LD_" is refused even on its own, while "LDX" is an ordinary name. LANG can be bound, as one
  // of the run tests does.
  std::vector<Case> cases = {
      {"API_TOKEN", true},  {"A", true},          {"A9_", true},
      {"LANG", true},       {"DB_PASSWORD", true}, {std::string(100, 'A'), true},
      {std::string(101, 'A'), false},
      {"", false},          {"api_token", false},  {"Api", false},
      {"9A", false},        {"_A", false},         {"A-B", false},
      {"A B", false},       {"LD_PRELOAD", false}, {"LD_", false},
      {"DYLD_INSERT_LIBRARIES", false},            {"DYLD_", false},
      {"LDX", true},        {"DYLDX", true},       {"\u00c4", false},
  };
  // Takes the reserved names from the list in use, so one added there is tested without a change
  // here.
  for (const auto& blocked : BLOCKED_ENV) cases.push_back({std::string(blocked), false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bindable_name(c.name), c.bindable);
  }
}

TEST_F(AgentBrokerTest, ProposeRefusesEachBadArgument) {
  const std::string active = item("active");
  const std::string archived = item("archived");
  vault->archive_item(token, archived, item_json(archived).at("revision"));
  const std::string file_item =
      item("file", "", "f.txt", platform::crypto::base64_encode("bytes"));
  // Serves two rows: as a program without any execute bit, once its mode is set below, and as a
  // working directory that is no folder.
  write_bytes(work / "plain.txt", "not a program");
  ::chmod((work / "plain.txt").c_str(), 0644);
  std::filesystem::create_directory(work / "folder");
  // A working directory that is itself a link is refused. A link further up the path is accepted,
  // as ALinkRepointedAfterApprovalRunsNoOtherScript shows.
  std::filesystem::create_directory_symlink(work / "folder", work / "folder-link");
  const std::string cwd = work.path().string();
  const Json env = Json{{"API_TOKEN", active}};
  std::vector<std::string> long_argv(101, "x");
  std::vector<std::string> many_pins(31, "x");
  struct Case {
    std::string name;
    // Held as Json so that a row can pass a value of the wrong type, such as a number among the
    // arguments.
    Json title, executable, argv, cwd, env, pins;
    Kind kind;
    std::string message;
  };
  // The argument with a NUL is built with its length given, because a plain literal would end at
  // the NUL and pass as "a". The bindings that are refused last name an archived, a file and an
  // unknown item, which share one message.
  const std::vector<Case> cases = {
      {"blank title", " \t", "/bin/true", Json::array(), cwd, env, nullptr, Kind::invalid,
       "Action title required"},
      {"long title", std::string(251, 't'), "/bin/true", Json::array(), cwd, env, nullptr,
       Kind::invalid, "Action title required"},
      {"argv not a list", "t", "/bin/true", "-v", cwd, env, nullptr, Kind::invalid,
       "Arguments must be a fixed list of strings"},
      {"101 arguments", "t", "/bin/true", long_argv, cwd, env, nullptr, Kind::invalid,
       "Arguments must be a fixed list of strings"},
      {"long argument", "t", "/bin/true", Json::array({std::string(2049, 'a')}), cwd, env,
       nullptr, Kind::invalid, "Arguments must be a fixed list of strings"},
      {"NUL in argument", "t", "/bin/true", Json::array({std::string("a\0b", 3)}), cwd, env,
       nullptr, Kind::invalid, "Arguments must be a fixed list of strings"},
      {"number argument", "t", "/bin/true", Json::array({1}), cwd, env, nullptr, Kind::invalid,
       "Arguments must be a fixed list of strings"},
      {"no bindings", "t", "/bin/true", Json::array(), cwd, Json::object(), nullptr,
       Kind::invalid, "Map environment variable names to secure item IDs"},
      {"21 bindings", "t", "/bin/true", Json::array(), cwd,
       [&] {
         // 21 different valid names, all bound to one active item, so that only their number can
         // be the reason for the refusal.
         Json many = Json::object();
         for (int i = 0; i < 21; ++i) many["V" + std::to_string(i)] = active;
         return many;
       }(),
       nullptr, Kind::invalid, "Map environment variable names to secure item IDs"},
      {"PATH bound", "t", "/bin/true", Json::array(), cwd, Json{{"PATH", active}}, nullptr,
       Kind::invalid, "Invalid or reserved environment binding"},
      {"LD_ name", "t", "/bin/true", Json::array(), cwd, Json{{"LD_PRELOAD", active}}, nullptr,
       Kind::invalid, "Invalid or reserved environment binding"},
      {"lower case name", "t", "/bin/true", Json::array(), cwd, Json{{"token", active}}, nullptr,
       Kind::invalid, "Invalid or reserved environment binding"},
      {"binding not text", "t", "/bin/true", Json::array(), cwd, Json{{"A", 1}}, nullptr,
       Kind::invalid, "Invalid or reserved environment binding"},
      {"relative cwd", "t", "/bin/true", Json::array(), "work", env, nullptr, Kind::invalid,
       "Use an absolute working directory"},
      {"missing cwd", "t", "/bin/true", Json::array(), cwd + "/none", env, nullptr,
       Kind::invalid, "Use an absolute working directory"},
      {"cwd a file", "t", "/bin/true", Json::array(), cwd + "/plain.txt", env, nullptr,
       Kind::invalid, "Use an absolute working directory"},
      {"cwd a link", "t", "/bin/true", Json::array(), cwd + "/folder-link", env, nullptr,
       Kind::invalid, "Use an absolute working directory"},
      {"missing program", "t", cwd + "/none", Json::array(), cwd, env, nullptr, Kind::not_found,
       testing::missing_file(work / "none")},
      {"program not executable", "t", cwd + "/plain.txt", Json::array(), cwd, env, nullptr,
       Kind::invalid, "Executable is not executable"},
      {"program a folder", "t", cwd + "/folder", Json::array(), cwd, env, nullptr, Kind::invalid,
       "Expected a regular executable or program file"},
      {"31 pin files", "t", "/bin/true", Json::array(), cwd, env, many_pins, Kind::invalid,
       "Invalid program-file pins"},
      {"pin files not a list", "t", "/bin/true", Json::array(), cwd, env, "a", Kind::invalid,
       "Invalid program-file pins"},
      {"archived binding", "t", "/bin/true", Json::array(), cwd, Json{{"A", archived}}, nullptr,
       Kind::invalid, "Action bindings need active credential items"},
      {"file binding", "t", "/bin/true", Json::array(), cwd, Json{{"A", file_item}}, nullptr,
       Kind::invalid, "Action bindings need active credential items"},
      {"unknown binding", "t", "/bin/true", Json::array(), cwd, Json{{"A", "feedfeed"}}, nullptr,
       Kind::invalid, "Action bindings need active credential items"},
  };
  const std::string before = read_bytes(vault->path);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_failure([&] { broker->propose(c.title, c.executable, c.argv, c.cwd, c.env, c.pins); },
                   c.kind, c.message);
  }
  // One comparison after all rows is enough: the same bytes show that no refused proposal was
  // stored.
  EXPECT_EQ(read_bytes(vault->path), before);
}

TEST_F(AgentBrokerTest, ProposePinsTheProgramAndEveryFileItsArgumentsName) {
  const std::string id = item("one");
  write_bytes(work / "run.sh", "exit 0\n");
  write_bytes(work / "data.txt", "data");
  write_bytes(work / "conf.ini", "[x]");
  std::filesystem::create_directory(work / "sub");
  std::filesystem::create_symlink(work / "conf.ini", work / "conf-link.ini");
  // The stored path is the resolved one, and /bin/sh is itself a link on many systems.
  const std::string sh = platform::fs::resolve("/bin/sh").string();
  // Of these words only "run.sh" and "data.txt" name regular files. The option, the folder, the
  // empty word and the missing file get no pin, and the second "run.sh" adds none. The stored list
  // still keeps every word as it was given.
  const Json argv = Json::array({"run.sh", "--verbose", (work / "data.txt").string(), "sub",
                                 "run.sh", "", "missing.txt"});
  const std::string action_id =
      broker->propose("  Deploy  ", "/bin/sh", argv, work.path().string(),
                      Json{{"API_TOKEN", id}}, Json::array({"conf-link.ini", "data.txt"}))
          .at("id")
          .get<std::string>();
  const Json profile = broker->profiles(token).at("actions")[0];
  EXPECT_EQ(keys(profile), (std::vector<std::string>{"id", "title", "executable", "argv", "cwd",
                                                     "env", "pins", "approved"}));
  EXPECT_EQ(profile.at("id"), action_id);
  EXPECT_EQ(profile.at("title"), "Deploy");
  EXPECT_EQ(profile.at("executable"), sh);
  EXPECT_EQ(profile.at("argv"), argv);
  EXPECT_EQ(profile.at("approved"), false);
  const auto pin = [](const path& file) {
    return Json{{"path", file.string()}, {"sha256", platform::crypto::sha256_hex(read_bytes(file))}};
  };
  // The program comes first, then the files in the order the arguments name them, then the extra
  // pin files. "conf-link.ini" appears as the file it leads to, and "data.txt" is not pinned again
  // although it is named twice.
  EXPECT_EQ(profile.at("pins"), Json::array({pin(sh), pin(work / "run.sh"), pin(work / "data.txt"),
                                             pin(work / "conf.ini")}));
}

TEST_F(AgentBrokerTest, AChangedPinBlocksApprovalAndRuns) {
  const std::string id = item("one");
  const std::string approved = action("approved.sh", "exit 0\n", id);
  const std::string pending = action("pending.sh", "exit 0\n", id, false);
  grant(Json::array({id}), Json::array({approved}));
  // The new text has the same length as the old, so a comparison of sizes would not notice it.
  write_bytes(work / "approved.sh", "exit 1\n");
  write_bytes(work / "pending.sh", "exit 1\n");
  EXPECT_THROW_KIND(broker->approve(token, pending), InvalidRequest, PROGRAM_CHANGED);
  EXPECT_THROW_KIND(broker->call("secure_run", Json{{"action_id", approved}}), PermissionDenied,
                    APPROVED_CHANGED);
  // Pins compare content: the same bytes again run again.
  write_bytes(work / "approved.sh", "exit 0\n");
  EXPECT_EQ(broker->call("secure_run", Json{{"action_id", approved}}).at("status"), "completed");
  // A pinned file that is missing counts as changed, just like one with other content.
  std::filesystem::remove(work / "approved.sh");
  EXPECT_THROW_KIND(broker->call("secure_run", Json{{"action_id", approved}}), PermissionDenied,
                    APPROVED_CHANGED);
  // A refused run does not end the grant; the agent may still use the rest of it.
  EXPECT_TRUE(broker->grant_active());
}

TEST_F(AgentBrokerTest, ARunsProgramSwappedForALinkCountsAsChanged) {
  const std::string id = item("one");
  // A copy of its own, so that the test can move the program away and put a link in its place.
  std::filesystem::copy_file("/bin/true", work / "tool");
  ::chmod((work / "tool").c_str(), 0755);
  const std::string action_id =
      broker->propose("t", (work / "tool").string(), Json::array(), work.path().string(),
                      Json{{"API_TOKEN", id}})
          .at("id")
          .get<std::string>();
  broker->approve(token, action_id);
  grant(Json::array({id}), Json::array({action_id}));
  // The link leads to the same bytes that were pinned, so a hash read through it would still
  // match. The run is refused because the program's path has become a link.
  std::filesystem::rename(work / "tool", work / "tool-real");
  std::filesystem::create_symlink(work / "tool-real", work / "tool");
  EXPECT_THROW_KIND(broker->call("secure_run", Json{{"action_id", action_id}}), PermissionDenied,
                    APPROVED_CHANGED);
}

// The command gets its arguments and working folder as written; a link on the way that the agent
// repoints after the approval must not make it run another script than the one pinned.
TEST_F(AgentBrokerTest, ALinkRepointedAfterApprovalRunsNoOtherScript) {
  const std::string id = item("one");
  // Each writes beside itself.
  const std::string good = "echo approved > \"$(dirname \"$0\")/ran.txt\"\n";
  // Leaves the bound value behind, so a "stolen.txt" would prove that the wrong script ran with
  // the secret in its environment.
  const std::string bad = "echo \"$API_TOKEN\" > \"$(dirname \"$0\")/stolen.txt\"\n";
  const path root = work.path();
  for (const char* release : {"release-1", "release-2"}) {
    std::filesystem::create_directories(root / release / "app");
    // Making one side a std::string compares the text; two plain literals would be compared by
    // address.
    write_bytes(root / release / "app" / "deploy.sh", release == std::string("release-1") ? good : bad);
  }
  struct Case {
    std::string name;
    Json argv;
    path cwd;
    std::function<void()> swap;  // what the agent does after the approval
    bool runs;                   // the run still goes ahead (with the approved script)
  };
  // Removes the link itself, not the folder behind it, before making it anew. On the first use
  // there is no link yet, which remove accepts.
  const auto repoint = [&](const path& link, const path& target) {
    std::filesystem::remove(link);
    std::filesystem::create_directory_symlink(target, link);
  };
  // In the second case the folder behind the link was settled at the proposal, so the run goes on
  // in release-1. In the others the arguments are looked up again as written and now lead to a
  // file that has no pin: through a changed link, or because a word that named nothing then names
  // a file now.
  const std::vector<Case> cases = {
      {"an argument that is a link to the pinned script",
       Json::array({"script.sh"}), root / "release-1" / "app",
       [&] {
         std::filesystem::remove(root / "release-1" / "app" / "script.sh");
         std::filesystem::create_symlink(root / "release-2" / "app" / "deploy.sh",
                                         root / "release-1" / "app" / "script.sh");
       },
       false},
      {"a working folder reached through a linked parent folder", Json::array({"deploy.sh"}),
       root / "current" / "app", [&] { repoint(root / "current", root / "release-2"); }, true},
      {"an absolute script path through a current-release link",
       Json::array({(root / "current" / "app" / "deploy.sh").string()}), root,
       [&] { repoint(root / "current", root / "release-2"); }, false},
      {"an argument that named no file at the proposal", Json::array({"deploy.sh", "later.sh"}),
       root / "release-1" / "app",
       [&] { write_bytes(root / "release-1" / "app" / "later.sh", bad); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts with "current" leading to release-1 and "script.sh" leading to its deploy
    // script. create_symlink fails where the name is taken, so the removals at the end of the loop
    // are needed for the next case.
    repoint(root / "current", root / "release-1");
    std::filesystem::create_symlink(root / "release-1" / "app" / "deploy.sh",
                                    root / "release-1" / "app" / "script.sh");
    const std::string action_id =
        broker->propose("deploy", "/bin/sh", c.argv, c.cwd.string(), Json{{"API_TOKEN", id}})
            .at("id")
            .get<std::string>();
    // A second, equal action stays unapproved, so that the approval as well as the run can be
    // tried after the swap.
    const std::string pending =
        broker->propose("deploy", "/bin/sh", c.argv, c.cwd.string(), Json{{"API_TOKEN", id}})
            .at("id")
            .get<std::string>();
    broker->approve(token, action_id);
    grant(Json::array({id}), Json::array({action_id}));
    // Before the swap the action runs the approved script.
    const Json first = broker->call("secure_run", Json{{"action_id", action_id}});
    EXPECT_EQ(first.at("status"), "completed");
    EXPECT_EQ(first.at("exit_code"), 0);
    EXPECT_EQ(read_bytes(root / "release-1" / "app" / "ran.txt"), "approved\n");
    // Removed so that a file found after the swap can only come from the second run.
    std::filesystem::remove(root / "release-1" / "app" / "ran.txt");

    c.swap();
    if (c.runs) {
      EXPECT_EQ(broker->approve(token, pending), (Json{{"approved", true}}));
      EXPECT_EQ(broker->call("secure_run", Json{{"action_id", action_id}}).at("status"),
                "completed");
      EXPECT_EQ(read_bytes(root / "release-1" / "app" / "ran.txt"), "approved\n");
    } else {
      EXPECT_THROW_KIND(broker->approve(token, pending), InvalidRequest, PROGRAM_CHANGED);
      EXPECT_THROW_KIND(broker->call("secure_run", Json{{"action_id", action_id}}),
                        PermissionDenied, APPROVED_CHANGED);
    }
    for (const char* release : {"release-1", "release-2"}) {
      // Each script writes beside itself, so both releases have to be searched.
      EXPECT_FALSE(std::filesystem::exists(root / release / "app" / "stolen.txt"));
      std::filesystem::remove(root / release / "app" / "stolen.txt");
    }
    std::filesystem::remove(root / "release-1" / "app" / "ran.txt");
    std::filesystem::remove(root / "release-1" / "app" / "script.sh");
    std::filesystem::remove(root / "release-1" / "app" / "later.sh");
  }
}

// Arguments are looked at as the command sees them, at the approval too: one whose link still
// leads to its pinned file approves and runs; a folder or a word that names no file is no pin.
TEST_F(AgentBrokerTest, ALinkThatStillLeadsToItsPinApprovesAndRuns) {
  const std::string id = item("one");
  write_bytes(work / "real.sh", "echo ok > ran.txt\n");
  std::filesystem::create_symlink(work / "real.sh", work / "run.sh");
  std::filesystem::create_directory(work / "sub");
  const std::string action_id =
      broker->propose("t", "/bin/sh", Json::array({"run.sh", "sub", "--flag"}),
                      work.path().string(), Json{{"API_TOKEN", id}})
          .at("id")
          .get<std::string>();
  EXPECT_EQ(broker->approve(token, action_id), (Json{{"approved", true}}));
  grant(Json::array({id}), Json::array({action_id}));
  EXPECT_EQ(broker->call("secure_run", Json{{"action_id", action_id}}).at("status"), "completed");
  // The script writes to a relative name, so finding the file here also shows that the command ran
  // in the folder given.
  EXPECT_EQ(read_bytes(work / "ran.txt"), "ok\n");
  // A plain word that now names a file is refused like any unpinned file.
  write_bytes(work / "--flag", "x");
  EXPECT_THROW_KIND(broker->call("secure_run", Json{{"action_id", action_id}}), PermissionDenied,
                    APPROVED_CHANGED);
}

TEST_F(AgentBrokerTest, ApproveChecksItsArguments) {
  const std::string id = item("one");
  const std::string action_id = action("a.sh", "exit 0\n", id, false);
  EXPECT_THROW_KIND(broker->approve("wrong", action_id), PermissionDenied, UNLOCK_FIRST);
  EXPECT_THROW_KIND(broker->approve(token, action_id, "yes"), InvalidRequest,
                    "approve must be boolean");
  EXPECT_THROW_KIND(broker->approve(token, "feedfeed"), InvalidRequest, "Unknown action");
  // An id of the wrong type is treated like one that does not exist, not as an error of its own.
  EXPECT_THROW_KIND(broker->approve(token, 7), InvalidRequest, "Unknown action");
  EXPECT_EQ(broker->approve(token, action_id), (Json{{"approved", true}}));
  EXPECT_EQ(broker->profiles(token).at("actions")[0].at("approved"), true);
}

TEST_F(AgentBrokerTest, WithdrawingAnyApprovalEndsTheGrant) {
  const std::string id = item("one");
  const std::string granted = action("granted.sh", "exit 0\n", id);
  const std::string unrelated = action("unrelated.sh", "exit 0\n", id);
  grant(Json::array({id}), Json::array({granted}));
  // The grant does not name this action, so it loses nothing by the withdrawal and ends all the
  // same.
  EXPECT_EQ(broker->approve(token, unrelated, false), (Json{{"approved", false}}));
  EXPECT_FALSE(broker->grant_active());
  EXPECT_FALSE(socket_exists());
  EXPECT_FALSE(vault->_locked());  // the vault itself stays open
}

TEST_F(AgentBrokerTest, SecureActionsListsActionsWhoseSecretsAreAllGranted) {
  const std::string one = item("one");
  const std::string two = item("two");
  const std::string only_one = action("one.sh", "exit 0\n", one);
  write_bytes(work / "both.sh", "exit 0\n");
  // Needs both secrets, and the grant below covers only the first, so the agent is not told of
  // this action.
  broker->propose("both", "/bin/sh", Json::array({"both.sh"}), work.path().string(),
                  Json{{"A", one}, {"B", two}});
  grant(Json::array({one}));
  EXPECT_EQ(broker->call("secure_actions", Json::object()),
            (Json{{"actions", Json::array({Json{{"id", only_one}, {"title", "one.sh"},
                                                {"approved", true}}})}}));
}

TEST_F(AgentBrokerTest, AnAgentProposalIsStoredPendingApproval) {
  const std::string id = item("one");
  // Proposing needs the manage scope alone; generate is off here.
  grant(Json::array({id}), Json::array(), true, false);
  const Json proposed = broker->call(
      "secure_propose_action", Json{{"title", "Ping"}, {"executable", "/bin/true"},
                                    {"argv", Json::array()}, {"cwd", work.path().string()},
                                    {"env", Json{{"API_TOKEN", id}}}});
  EXPECT_EQ(keys(proposed), (std::vector<std::string>{"id", "status"}));
  EXPECT_EQ(proposed.at("status"), "pending_human_approval");
  EXPECT_EQ(proposed.at("id").get<std::string>().size(), 32u);
  // Pending actions are never runnable, and never grantable.
  EXPECT_THROW_KIND(broker->call("secure_run", Json{{"action_id", proposed.at("id")}}),
                    PermissionDenied, ACTION_OUTSIDE);
}

TEST_F(AgentBrokerTest, TheActionProfileLimitIsAHundred) {
  const std::string id = item("one");
  // The proposals are all alike, and each still takes a place of its own. The hundredth is
  // accepted and the one after the loop refused.
  for (int i = 0; i < 100; ++i)
    broker->propose("t", "/bin/true", Json::array(), "/", Json{{"A", id}});
  EXPECT_THROW_KIND(broker->propose("t", "/bin/true", Json::array(), "/", Json{{"A", id}}),
                    InvalidRequest, "Action profile limit reached");
}

TEST_F(AgentBrokerTest, ARunGetsOnlyPathLangAndItsSecretsAndReportsTheExit) {
  const std::string id = item("one");
  // An ordinary item whose secret is a locale name. It is bound to LANG below, and the command
  // must see this value there.
  const std::string lang = item("lang", "de_DE.UTF-8");
  // The script writes what it sees to a file, since its output is not returned. `${HOME-unset}`
  // gives "unset" only if HOME is not set at all; an empty HOME would give nothing. The secret
  // also goes to both output streams, to show that it does not get into the answer.
  write_bytes(work / "env.sh",
              "printf '%s|%s|%s|%s|%s\\n' \"$API_TOKEN\" \"$PATH\" \"$LANG\" \"${HOME-unset}\" "
              "\"$(pwd)\" > seen.txt\necho \"$API_TOKEN\"; echo \"$API_TOKEN\" >&2\nexit 3\n");
  const std::string action_id =
      broker->propose("env", "/bin/sh", Json::array({"env.sh"}), work.path().string(),
                      Json{{"API_TOKEN", id}, {"LANG", lang}})
          .at("id")
          .get<std::string>();
  broker->approve(token, action_id);
  grant(Json::array({id, lang}), Json::array({action_id}));
  const Json result = broker->call("secure_run", Json{{"action_id", action_id}});
  EXPECT_EQ(keys(result), (std::vector<std::string>{"run_id", "action_id", "status", "exit_code",
                                                    "output_returned"}));
  EXPECT_EQ(result.at("run_id").get<std::string>().size(), 32u);
  EXPECT_EQ(result.at("action_id"), action_id);
  EXPECT_EQ(result.at("status"), "completed");
  // An exit status other than zero still counts as completed; whether the command succeeded is
  // read from this number.
  EXPECT_EQ(result.at("exit_code"), 3);
  EXPECT_EQ(result.at("output_returned"), false);
  EXPECT_EQ(read_bytes(work / "seen.txt"),
            SECRET + "|/usr/bin:/bin|de_DE.UTF-8|unset|" + work.path().string() + "\n");
  // The audit holds the same entry that the agent received, so it too is free of the secret and of
  // any output.
  EXPECT_EQ(broker->profiles(token).at("audit"), Json::array({result}));
  EXPECT_EQ(platform::json::line(result).find(SECRET), std::string::npos);
}

TEST_F(AgentBrokerTest, AnUnavailableCredentialStopsTheRun) {
  const std::string id = item("one");
  const std::string action_id = action("a.sh", "exit 0\n", id);
  grant(Json::array({id}), Json::array({action_id}));
  // Writing under the item's own id and revision replaces it, here with an empty secret. The grant
  // and the approval stay as they were, so the refusal shows that the secret is looked up when the
  // run is asked for.
  vault->put_item(token, "one", "user", "", "", "", "", id, item_json(id).at("revision"));
  EXPECT_THROW_KIND(broker->call("secure_run", Json{{"action_id", action_id}}), PermissionDenied,
                    "Required credential unavailable");
  // Puts the secret back first, so that the archiving alone is the reason for the second refusal.
  vault->put_item(token, "one", "user", SECRET, "", "", "", id, item_json(id).at("revision"));
  vault->archive_item(token, id, item_json(id).at("revision"));
  EXPECT_THROW_KIND(broker->call("secure_run", Json{{"action_id", action_id}}), PermissionDenied,
                    "Required credential unavailable");
}

TEST_F(AgentBrokerTest, AnApprovalWithdrawnElsewhereStopsTheRun) {
  const std::string id = item("one");
  const std::string action_id = action("a.sh", "exit 0\n", id);
  grant(Json::array({id}), Json::array({action_id}));
  // Another process holding the same vault withdraws the approval; this grant knows nothing of it.
  SecureVaultOptions options;
  options.scrypt_n = 1024;
  SecureVault other(store, options);
  // Unlocking through another object leaves this vault's session and grant alone, unlike a second
  // unlock of the same object.
  const Json session = other.unlock(PASSPHRASE).at("session");
  agent_broker(other).approve(session, action_id, false);
  // This grant still names the action, so the refusal can only come from the approval as now
  // stored in the vault file.
  EXPECT_THROW_KIND(broker->call("secure_run", Json{{"action_id", action_id}}), PermissionDenied,
                    "Action not approved");
}

// A command that starts a grandchild in a session of its own, reports both pids and sleeps.
const std::string ESCAPING =
    "setsid sh -c 'echo $$ > grandchild.pid; exec sleep 60' </dev/null >/dev/null 2>&1 &\n"
    "echo $$ > command.pid\nexec sleep 60\n";

TEST_F(AgentBrokerTest, ACommandOverItsTimeIsKilledWithItsBackgroundChildren) {
  // Enough time for the script to report both pids, and far less than its sleep of 60 seconds.
  broker_options.run_limit = milliseconds(1500);
  open();
  const std::string id = item("one");
  const std::string action_id = action("slow.sh", ESCAPING, id);
  grant(Json::array({id}), Json::array({action_id}));
  const Json result = broker->call("secure_run", Json{{"action_id", action_id}});
  EXPECT_EQ(result.at("status"), "timed_out");
  // A command ended by a signal reports the negative signal number, here that of SIGKILL.
  EXPECT_EQ(result.at("exit_code"), -9);
  EXPECT_TRUE(gone(std::stoi(wait_for_line(work / "grandchild.pid"))));
  EXPECT_TRUE(gone(std::stoi(wait_for_line(work / "command.pid"))));
  // Running out of time ends the command but not the grant.
  EXPECT_TRUE(broker->grant_active());
}

TEST_F(AgentBrokerTest, ACompletedCommandLeavesNothingRunning) {
  const std::string id = item("one");
  // The script exits only after the grandchild has written its pid. Otherwise it might end before
  // there is any grandchild to clean up, and the test would show nothing.
  const std::string action_id = action(
      "quick.sh",
      "setsid sh -c 'echo $$ > grandchild.pid; exec sleep 60' </dev/null >/dev/null 2>&1 &\n"
      "while [ ! -s grandchild.pid ]; do sleep 0.01; done\nexit 0\n",
      id);
  grant(Json::array({id}), Json::array({action_id}));
  const Json result = broker->call("secure_run", Json{{"action_id", action_id}});
  EXPECT_EQ(result.at("status"), "completed");
  EXPECT_EQ(result.at("exit_code"), 0);
  EXPECT_TRUE(gone(std::stoi(wait_for_line(work / "grandchild.pid"))));
}

TEST_F(AgentBrokerTest, RevokingOrLockingDuringARunKillsItAndReportsRevoked) {
  struct Case {
    std::string name;
    std::function<void(AgentBrokerTest&)> end;
  };
  const std::vector<Case> cases = {
      {"owner revokes", [](AgentBrokerTest& t) { t.broker->revoke(); }},
      {"agent revokes",
       [](AgentBrokerTest& t) { t.broker->call("secure_revoke", Json::object()); }},
      {"vault locks", [](AgentBrokerTest& t) { t.vault->lock(); }},
      {"grant replaced",
       [](AgentBrokerTest& t) {
         // The new grant names the same items and actions as the old. The running command belongs
         // to the old one and is ended nevertheless.
         t.grant(t.broker->status().at("item_ids"), t.broker->status().at("action_ids"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case that locks the vault leaves it so, and the next case needs an open vault and a
    // session that counts.
    if (vault->_locked()) token = vault->unlock(PASSPHRASE).at("session").get<std::string>();
    // Pid files left from the case before would be taken for those of the new run.
    std::filesystem::remove(work / "grandchild.pid");
    std::filesystem::remove(work / "command.pid");
    const std::string id = item("one");
    const std::string action_id = action("slow.sh", ESCAPING, id);
    grant(Json::array({id}), Json::array({action_id}));
    // The call returns only when the command has ended, so it needs a thread of its own while this
    // one ends the grant.
    auto running = std::async(std::launch::async, [&] {
      return broker->call("secure_run", Json{{"action_id", action_id}});
    });
    // Waiting for both pids before the grant is ended makes sure that there are two live processes
    // to kill, one of them in a session of its own.
    const pid_t grandchild = std::stoi(wait_for_line(work / "grandchild.pid"));
    const pid_t command = std::stoi(wait_for_line(work / "command.pid"));
    c.end(*this);
    ASSERT_EQ(running.wait_for(GUARD), std::future_status::ready);
    const Json result = running.get();
    EXPECT_EQ(result.at("status"), "revoked");
    EXPECT_EQ(result.at("exit_code"), -9);
    EXPECT_TRUE(gone(grandchild));
    EXPECT_TRUE(gone(command));
  }
}

TEST_F(AgentBrokerTest, AThirdConcurrentRunIsRefused) {
  const std::string id = item("one");
  // `$$` is the shell's pid, so each run leaves a file of its own, and counting the files counts
  // the commands that have started.
  const std::string action_id =
      action("wait.sh", "echo $$ > \"started-$$\"\nexec sleep 60\n", id);
  grant(Json::array({id}), Json::array({action_id}));
  auto first = std::async(std::launch::async,
                          [&] { return broker->call("secure_run", Json{{"action_id", action_id}}); });
  auto second = std::async(std::launch::async,
                           [&] { return broker->call("secure_run", Json{{"action_id", action_id}}); });
  const auto deadline = std::chrono::steady_clock::now() + GUARD;
  auto started = [&] {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(work.path()))
      count += entry.path().filename().string().starts_with("started-");
    return count;
  };
  // Both commands must be up before the third call. If one were still starting, the third might
  // take its place and sleep in this thread.
  while (started() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(5));
  ASSERT_EQ(started(), 2);
  // The third call is refused at once and does not wait for a free place.
  EXPECT_THROW_KIND(broker->call("secure_run", Json{{"action_id", action_id}}), InvalidRequest,
                    "Two secure commands are already running");
  // A single revoke ends both runs, and each caller gets its own answer.
  broker->revoke();
  EXPECT_EQ(first.get().at("status"), "revoked");
  EXPECT_EQ(second.get().at("status"), "revoked");
}

TEST_F(AgentBrokerTest, TheAuditKeepsTheLastFiftyRuns) {
  const std::string id = item("one");
  const std::string action_id =
      broker->propose("true", "/bin/true", Json::array(), "/", Json{{"A", id}})
          .at("id")
          .get<std::string>();
  broker->approve(token, action_id);
  grant(Json::array({id}), Json::array({action_id}));
  std::vector<std::string> runs;
  for (int i = 0; i < 51; ++i)
    runs.push_back(broker->call("secure_run", Json{{"action_id", action_id}})
                       .at("run_id")
                       .get<std::string>());
  const Json audit = broker->profiles(token).at("audit");
  ASSERT_EQ(audit.size(), 50u);
  // 51 runs are one more than the audit keeps, so runs[0] has dropped out. The oldest entry left
  // stands first and the newest last.
  EXPECT_EQ(audit.front().at("run_id"), runs[1]);
  EXPECT_EQ(audit.back().at("run_id"), runs[50]);
}

// In "env" exactly one line must carry the key, with or without `export`. In "json" the key names
// a text member of the outer object. In "text" the whole source is the value: line ends at its end
// are dropped, those between lines are kept.
TEST(ImportValueTest, ReadsEachFormatByItsRules) {
  std::string wide;
  // Each character takes two bytes in UTF-8, which makes 128000 bytes. The source is accepted, so
  // the limit of 64000 counts characters.
  for (int i = 0; i < 64000; ++i) wide += "\u00e9";
  struct Case {
    std::string name;
    std::string source;
    std::string format;
    Json key;
    std::string value;    // expected value, or
    std::string refusal;  // the InvalidRequest message
  };
  // A hash starts a comment only after a space: "abc # the key" gives "abc", while "abc#def" stays
  // whole. In "TOKEN= # nothing" no text stands before the hash once the value is trimmed, so "#
  // nothing" is the value. What opens with a double quote must be one complete JSON string, so a
  // comment behind it is refused. A key on a plain and on an `export` line counts twice.
  const std::vector<Case> cases = {
      {"plain line", "A=1\nTOKEN=abc\nB=2\n", "env", "TOKEN", "abc", ""},
      {"export prefix", "export   TOKEN=abc\n", "env", "TOKEN", "abc", ""},
      {"spaces around", "  TOKEN  =   abc  \n", "env", "TOKEN", "abc", ""},
      {"double quotes decode JSON escapes", "TOKEN=\"a\\tb\\u00e9\\\"c\"\n", "env", "TOKEN",
       "a\tb\u00e9\"c", ""},
      {"single quotes kept literally", "TOKEN='a \\n #b'\n", "env", "TOKEN", "a \\n #b", ""},
      {"comment cut from unquoted", "TOKEN=abc # the key\n", "env", "TOKEN", "abc", ""},
      {"hash without space kept", "TOKEN=abc#def\n", "env", "TOKEN", "abc#def", ""},
      {"equals in value", "TOKEN=a=b=c\n", "env", "TOKEN", "a=b=c", ""},
      {"CRLF lines", "A=1\r\nTOKEN=abc\r\n", "env", "TOKEN", "abc", ""},
      {"key is case sensitive", "token=x\nTOKEN=abc\n", "env", "TOKEN", "abc", ""},
      {"other key with prefix", "TOKEN_2=x\nTOKEN=abc\n", "env", "TOKEN", "abc", ""},
      {"two lines for the key", "TOKEN=a\nexport TOKEN=b\n", "env", "TOKEN", "", ONE_KEY},
      {"key missing", "A=1\n", "env", "TOKEN", "", ONE_KEY},
      {"line without equals", "TOKEN\n", "env", "TOKEN", "", ONE_KEY},
      {"empty value", "TOKEN=\n", "env", "TOKEN", "", TEXT_CREDENTIAL},
      {"only a comment", "TOKEN= # nothing\n", "env", "TOKEN", "# nothing", ""},
      {"lone single quote", "TOKEN='\n", "env", "TOKEN", "", TEXT_CREDENTIAL},
      {"broken double quotes", "TOKEN=\"abc\n", "env", "TOKEN", "", TEXT_CREDENTIAL},
      {"double quotes then comment", "TOKEN=\"abc\" # c\n", "env", "TOKEN", "", TEXT_CREDENTIAL},
      {"NUL by escape", "TOKEN=\"a\\u0000b\"\n", "env", "TOKEN", "", TEXT_CREDENTIAL},
      {"key with dash", "A-B=1\n", "env", "A-B", "", "Provide an exact environment key"},
      {"empty key", "=1\n", "env", "", "", "Provide an exact environment key"},
      {"key starting with digit", "1A=1\n", "env", "1A", "", "Provide an exact environment key"},
      {"key not text", "A=1\n", "env", 5, "", "Provide an exact environment key"},
      {"JSON member", R"({"api": {"k": 1}, "token": "abc"})", "json", "token", "abc", ""},
      {"JSON member not text", R"({"token": 5})", "json", "token", "", TEXT_CREDENTIAL},
      {"JSON member missing", R"({"other": "x"})", "json", "token", "", TEXT_CREDENTIAL},
      {"JSON not an object", R"(["abc"])", "json", "token", "", TEXT_CREDENTIAL},
      {"JSON broken", R"({"token": "s3cret)", "json", "token", "", "Source is not valid JSON"},
      {"text without line ends", "line one\nline two\r\n\n", "text", "", "line one\nline two",
       ""},
      {"text only line ends", "\r\n\n", "text", "", "", TEXT_CREDENTIAL},
      {"text over 64000 characters", std::string(64001, 'x'), "text", "", "", TEXT_CREDENTIAL},
      {"text of 64000 two-byte characters", wide, "text", "", wide, ""},
      {"unknown format", "A=1\n", "yaml", "A", "", "Unsupported import format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.refusal.empty()) {
      EXPECT_EQ(_import_value(c.source, c.format, c.key), c.value);
    } else {
      EXPECT_THROW_KIND(_import_value(c.source, c.format, c.key), InvalidRequest, c.refusal);
    }
  }
}

TEST_F(AgentBrokerTest, ImportStoresANewCredentialThatJoinsTheGrant) {
  const char* home = std::getenv("HOME");
  // Copied at once, because the call that sets HOME below may make the pointer from getenv
  // invalid. The pointer is used later only to tell whether HOME was set at all.
  const std::string saved_home = home ? home : "";
  ::setenv("HOME", work.path().c_str(), 1);
  write_bytes(work / ".env", "export API_KEY=\"from-file\"\n");
  const std::string source_before = read_bytes(work / ".env");
  // Writing the same bytes back would leave the content equal, so the time of the last change is
  // compared as well.
  struct stat before {};
  ::stat((work / ".env").c_str(), &before);
  // `~` is resolved here and once more in the import call, so HOME has to stay changed until both
  // are done. The grant names no items at all, which an import of a new credential does not need.
  grant(Json::array(), Json::array(), true, false, 15, Json::array({"~/.env"}));
  EXPECT_EQ(broker->status().at("import_paths"), Json::array({(work / ".env").string()}));
  const Json imported = broker->call(
      "secure_import_file", Json{{"path", "~/.env"}, {"title", "API"}, {"key", "API_KEY"}});
  // A HOME that was not set before is removed again; setting it to empty text would not be the
  // same.
  if (home) ::setenv("HOME", saved_home.c_str(), 1); else ::unsetenv("HOME");
  EXPECT_EQ(keys(imported), (std::vector<std::string>{"id", "revision", "status", "value_returned",
                                                      "source_unchanged"}));
  EXPECT_EQ(imported.at("status"), "imported_and_encrypted");
  EXPECT_EQ(imported.at("value_returned"), false);
  EXPECT_EQ(imported.at("source_unchanged"), true);
  const Json stored = item_json(imported.at("id").get<std::string>());
  EXPECT_EQ(stored.at("secret"), "from-file");
  EXPECT_EQ(stored.at("username"), "");
  EXPECT_EQ(stored.at("kind"), "credential");
  // The grant began without items, so the imported one is all that the agent sees.
  EXPECT_EQ(broker->call("secure_items", Json::object()).at("items").size(), 1u);
  EXPECT_EQ(read_bytes(work / ".env"), source_before);
  struct stat after {};
  ::stat((work / ".env").c_str(), &after);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
}

TEST_F(AgentBrokerTest, ImportIntoAnExistingCredentialReplacesItsSecretOnly) {
  const std::string id = item("Old title");
  const std::string file_item = item("file", "", "f.txt", platform::crypto::base64_encode("x"));
  write_bytes(work / "token.json", R"({"token": "rotated"})");
  grant(Json::array({id, file_item}), Json::array(), true, false, 15,
        Json::array({(work / "token.json").string()}));
  const Json base_args = {{"path", (work / "token.json").string()}, {"title", "New title"},
                          {"format", "json"}, {"key", "token"}};
  Json arguments = base_args;
  arguments["identifier"] = id;
  // No revision is given yet. For an item that exists this counts as a conflict, so an import
  // cannot overwrite it unseen.
  EXPECT_THROW_KIND(broker->call("secure_import_file", arguments), RevisionConflict,
                    "Secure item changed. Read it again before editing.");
  arguments["revision"] = item_json(id).at("revision");
  broker->call("secure_import_file", arguments);
  const Json stored = item_json(id);
  EXPECT_EQ(stored.at("secret"), "rotated");
  // The title is a required argument and replaces the old one. The note is no part of the call and
  // is kept, and the replaced state is counted in the history.
  EXPECT_EQ(stored.at("title"), "New title");
  EXPECT_EQ(stored.at("username"), "");  // an absent user name clears it
  EXPECT_EQ(stored.at("note"), "a note");
  EXPECT_EQ(stored.at("history").size(), 1u);

  arguments = base_args;
  arguments["identifier"] = file_item;
  arguments["revision"] = item_json(file_item).at("revision");
  // The file item is in the grant and its revision is current, so its kind is the only thing left
  // to refuse.
  EXPECT_THROW_KIND(broker->call("secure_import_file", arguments), InvalidRequest,
                    "Import destination must be a credential");
  arguments["identifier"] = "feedfeed";
  EXPECT_THROW_KIND(broker->call("secure_import_file", arguments), PermissionDenied, ITEM_OUTSIDE);
}

TEST_F(AgentBrokerTest, ImportRefusesASourceThatChangedSinceTheGrant) {
  write_bytes(work / "a.env", "KEY=1\n");
  write_bytes(work / "b.env", "KEY=1\n");
  write_bytes(work / "c.env", "KEY=1\n");
  write_bytes(work / "d.env", "KEY=1\n");
  // All four sources are in order at this point. The grant holds on to their paths, and the import
  // looks at each file afresh, which is where the changes below are noticed.
  grant(Json::array(), Json::array(), true, false, 15,
        Json::array({(work / "a.env").string(), (work / "b.env").string(),
                     (work / "c.env").string(), (work / "d.env").string()}));
  // "KEY=" adds 4 bytes to the 65537, so the file has 65541, more than the 65536 allowed.
  write_bytes(work / "a.env", "KEY=" + std::string(65537, 'x'));
  // A named pipe takes the place of the file. Opening one for reading normally waits for a writer,
  // and there is none here, so the import has to refuse it without getting stuck.
  std::filesystem::remove(work / "b.env");
  ::mkfifo((work / "b.env").c_str(), 0600);
  // The bytes 0xff and 0xfe cannot occur in UTF-8.
  write_bytes(work / "c.env", "KEY=\xff\xfe\n");
  std::filesystem::remove(work / "d.env");
  struct Case {
    std::string file;
    Kind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a.env", Kind::invalid, "Source exceeds 64 KiB"},
      {"b.env", Kind::invalid, "Expected a regular source file"},
      {"c.env", Kind::invalid, "Source must be UTF-8 text"},
      {"d.env", Kind::not_found, testing::missing_file(work / "d.env")},
  };
  const std::string before = read_bytes(vault->path);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    expect_failure(
        [&] {
          broker->call("secure_import_file",
                       Json{{"path", (work / c.file).string()}, {"title", "t"}, {"key", "KEY"}});
        },
        c.kind, c.message);
  }
  EXPECT_EQ(read_bytes(vault->path), before);
}

TEST_F(AgentBrokerTest, AgentsReachTheBrokerThroughItsSocketAndTheClient) {
  const std::string id = item("one");
  AgentClient client(store);
  client.socket_base = base.path();
  // There is no socket to connect to yet. The client then reports access as off, whereas other
  // tools are refused in that state, as the last call of this test shows.
  EXPECT_EQ(client.call("secure_agent_status", Json::object()).at("enabled"), false);
  grant(Json::array({id}));
  EXPECT_EQ(client.call("secure_agent_status", Json::object()), broker->status());
  EXPECT_EQ(client.call("secure_items", Json::object()).at("items")[0].at("id"), id);
  // The broker's own reason stays on this side.
  EXPECT_THROW_KIND(client.call("secure_archive", Json{{"identifier", "x"}, {"revision", "y"}}),
                    PermissionDenied, AGENT_UNAVAILABLE);
  // The call takes away the very socket it came through, and its answer must still arrive.
  EXPECT_EQ(client.call("secure_revoke", Json::object()), (Json{{"enabled", false}}));
  EXPECT_FALSE(socket_exists());
  EXPECT_EQ(client.call("secure_agent_status", Json::object()).at("enabled"), false);
  EXPECT_THROW_KIND(client.call("secure_items", Json::object()), PermissionDenied,
                    AGENT_UNAVAILABLE);
}

TEST_F(AgentBrokerTest, AnotherBrokerOfTheSameVaultIsRefusedWhileThisOneServes) {
  const std::string id = item("one");
  grant(Json::array({id}));
  // The same options give this broker the same socket folder, so both want to serve the same vault
  // from the same place.
  SecureVaultOptions options = vault_options();
  SecureVault other(store, options);
  const Json session = other.unlock(PASSPHRASE).at("session");
  EXPECT_THROW_KIND(agent_broker(other).enable(session, Json::array({id})), InvalidRequest,
                    "Another vault broker is active; use its app window");
  // The refused attempt must not disturb the broker that was there first.
  EXPECT_TRUE(broker->grant_active());
  broker->revoke();
  // Once the first grant is over, the same call with the same session goes through.
  EXPECT_EQ(agent_broker(other).enable(session, Json::array({id})).at("enabled"), true);
}

TEST_F(AgentBrokerTest, LettingGoOfTheVaultDuringARunEndsTheRun) {
  const std::string id = item("one");
  const std::string action_id = action("slow.sh", ESCAPING, id);
  grant(Json::array({id}), Json::array({action_id}));
  AgentClient client(store);
  client.socket_base = base.path();
  // The run goes through the client because the broker is destroyed while it lasts. A direct call
  // would be working on an object that no longer exists.
  auto running = std::async(std::launch::async, [&] {
    return client.call("secure_run", Json{{"action_id", action_id}});
  });
  const pid_t grandchild = std::stoi(wait_for_line(work / "grandchild.pid"));
  broker = nullptr;
  // Letting go of the vault takes its broker along. That must kill the command and still send an
  // answer to the waiting client, not just drop the connection.
  vault.reset();
  ASSERT_EQ(running.wait_for(GUARD), std::future_status::ready);
  EXPECT_EQ(running.get().at("status"), "revoked");
  EXPECT_TRUE(gone(grandchild));
}

}  // namespace
}  // namespace tessalin
