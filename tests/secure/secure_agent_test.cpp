/*
 * Checks how the agent's client finds a broker's Unix socket and what it makes of the broker's
 * answer. The first tests call socket_path on folders prepared under a temporary base; the
 * fixture's tests run a real AgentClient against FakeBroker, which serves the socket from a thread
 * of its own. The client is judged by the Json it returns or by the uniform unavailable outcome,
 * the broker's side by the requests and connections it recorded. Those records belong to the
 * serving thread until stop() has joined it, so a test calls the client, then stop(), then reads
 * them.
 */
#include "tessalin/secure/secure_agent.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/store/store.hpp"
#include "tests/support/support.hpp"

namespace tessalin {
namespace {

using std::filesystem::path;
using testing::TempDir;
using testing::write_bytes;

const std::vector<std::string> SECURE_TOOLS = {
    "secure_agent_status",   "secure_revoke",      "secure_items",  "secure_actions",
    "secure_generate",       "secure_import_file", "secure_update", "secure_archive",
    "secure_propose_action", "secure_run"};

// Compared with the result's whole one-line form, so member order and spacing count as well as the
// values.
const std::string DISABLED =
    R"({"enabled": false, "raw_values": false, "action": "Unlock TSL and enable scoped Agent )"
    R"(access in the secure vault."})";
// One text covers a missing broker, a refused socket, an oversized message and a broker's own
// error, so the caller cannot tell from it which one happened.
const std::string UNAVAILABLE =
    "Secure operation unavailable or denied. Unlock TSL, enable the required scope and check "
    "item revisions/action approval.";
// Expected when the entry is a link or a regular file; a real directory with the wrong mode or
// owner gets the next message instead.
const std::string UNSAFE_FOLDER = "Unsafe agent broker directory";
const std::string PRIVATE_FOLDER = "Agent broker directory must be private (0700)";

// Bounds every wait of the fake broker, so a client fault fails the test instead of hanging it.
constexpr int GUARD_MS = 10000;

// lstat reports on a link itself and not on its target. The 07777 mask keeps the set-id and sticky
// bits, so 02700 stays distinct from 0700.
mode_t mode_of(const path& entry) {
  struct stat info {};
  if (::lstat(entry.c_str(), &info) != 0) throw std::runtime_error("lstat " + entry.string());
  return info.st_mode & 07777;
}

std::string folder_name() { return "tsl-agents-" + std::to_string(::getuid()); }

// The umask belongs to the whole process, so it is put back on leaving the scope; otherwise later
// tests would create files under the changed mask.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : previous_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(previous_); }

 private:
  mode_t previous_;
};

// Checks the outcome every tool sees when there is no usable broker.
void expect_unavailable(AgentClient& client, const std::string& tool,
                        const Json& arguments = Json::object()) {
  SCOPED_TRACE(tool);
  if (tool == "secure_agent_status") {
    EXPECT_EQ(platform::json::line(client.call(tool, arguments)), DISABLED);
  } else {
    EXPECT_THROW_KIND(client.call(tool, arguments), PermissionDenied, UNAVAILABLE);
  }
}

// Binds without listening: FakeBroker adds listen(), while another test closes the descriptor at
// once to leave a dead socket file behind. The caller owns the returned descriptor.
int bound_socket(const path& at) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, at.c_str(), sizeof(address.sun_path) - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    throw std::runtime_error("bind " + at.string());
  // bind() creates the file with a mode cut by the umask, so the 0600 that the client demands is
  // set explicitly.
  if (::chmod(at.c_str(), 0600) != 0) throw std::runtime_error("chmod " + at.string());
  return fd;
}

// Also true on a hang-up, which poll reports unasked; the recv that follows then returns 0 or
// less. False means that the guard time ran out or poll failed.
bool wait_readable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, GUARD_MS) > 0;
}

// What the fake broker does with a request: send `bytes`, then close, or with `hold` answer
// nothing and wait for the client to give up first.
struct Reply {
  std::string bytes;
  bool hold = false;
};

// A broker stand-in on a real Unix socket (mode 0600) that records each request line.
class FakeBroker {
 public:
  FakeBroker(const path& at, std::function<Reply(const std::string&)> answer)
      : answer_(std::move(answer)), listen_fd_(bound_socket(at)) {
    // The socket listens before the constructor returns, so a client may connect at once and the
    // kernel queues it until the thread accepts. The thread starts last, when the members it uses
    // are ready.
    if (::listen(listen_fd_, 8) != 0 || ::pipe(stop_) != 0) throw std::runtime_error("listen");
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeBroker() {
    stop();
    ::close(listen_fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  // Ends serving; connections still waiting to be accepted are counted too.
  void stop() {
    if (!thread_.joinable()) return;
    (void)!::write(stop_[1], "x", 1);
    // Joining also makes the thread's writes to the plain fields below visible to the test without
    // a lock.
    thread_.join();
  }

  // Read after stop().
  std::vector<std::string> requests;
  // Counts a connection even if no request came over it, so 0 shows that the client did not
  // connect at all.
  int connections = 0;
  bool client_gave_up = false;

 private:
  void serve() {
    for (;;) {
      pollfd entries[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(entries, 2, -1) < 0) continue;
      // Checked before the listening socket, so a connection that arrives together with the stop
      // is left to the drain loop below.
      if (entries[1].revents != 0) break;
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      ++connections;
      handle(fd);
      ::close(fd);
    }
    ::fcntl(listen_fd_, F_SETFL, O_NONBLOCK);
    // With the socket non-blocking, accept fails once the queue is empty and the loop ends.
    // Without this drain a client that connected just before stop() would go uncounted, and a test
    // that expects 0 connections could pass wrongly.
    for (int fd; (fd = ::accept(listen_fd_, nullptr, nullptr)) >= 0;) {
      ++connections;
      ::close(fd);
    }
  }

  void handle(int fd) {
    std::string request;
    char chunk[65536];
    // A request may arrive in several pieces, so they are gathered up to the line feed. Reading
    // ends early on end of input, when the guard time runs out or past MAX_MESSAGE + 1 bytes,
    // enough to tell an oversized request.
    while (request.find('\n') == std::string::npos && request.size() <= MAX_MESSAGE + 1 &&
           wait_readable(fd)) {
      const ssize_t got = ::recv(fd, chunk, sizeof(chunk), 0);
      if (got <= 0) break;
      request.append(chunk, static_cast<std::size_t>(got));
    }
    requests.push_back(request);
    const Reply reply = answer_(request);
    std::string_view rest = reply.bytes;
    while (!rest.empty()) {
      // send may take just part of a long answer, so the rest is offered again. Without
      // MSG_NOSIGNAL, a client that has closed its end would raise SIGPIPE and end the test
      // process.
      const ssize_t sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (sent <= 0) break;  // the client stopped reading, as it should past the limit
      rest.remove_prefix(static_cast<std::size_t>(sent));
    }
    // A recv of 0 bytes is the client's end of stream. If the guard time passes first or more data
    // comes, the flag stays false.
    if (reply.hold) client_gave_up = wait_readable(fd) && ::recv(fd, chunk, 1, 0) == 0;
  }

  std::function<Reply(const std::string&)> answer_;
  int listen_fd_;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

Reply answer_with(std::string bytes) { return Reply{std::move(bytes)}; }

TEST(SocketPathTest, NamesTheSocketByUserAndResolvedVaultInAPrivateFolder) {
  TempDir base;
  // Declared after base, so the temporary folder is made and removed under the usual mask. 0700 &
  // ~0177 is 0600, a folder without the owner's search bit.
  const UmaskGuard umask(0177);  // would leave a plain mkdir(0700) at 0600
  const path socket = socket_path("/no/such/vault", base.path());
  const path folder = base.path() / folder_name();
  EXPECT_EQ(socket, folder / "c803d359ee5b00039543e053fbd31f5b.sock");
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_FALSE(std::filesystem::exists(socket));
}

TEST(SocketPathTest, ResolvesLinksInTheVaultAndTheBase) {
  TempDir place;
  std::filesystem::create_directory(place / "base");
  std::filesystem::create_directory(place / "vault");
  std::filesystem::create_directory_symlink(place / "base", place / "base-link");
  std::filesystem::create_directory_symlink(place / "vault", place / "vault-link");
  const path direct = socket_path(place / "vault", place / "base");
  EXPECT_EQ(socket_path(place / "vault-link", place / "base-link"), direct);
  // The name is the first 32 of the 64 hex digits of SHA-256 over the resolved vault path, so two
  // spellings of one vault lead to one socket.
  const std::string digest = platform::crypto::sha256_hex((place / "vault").string());
  EXPECT_EQ(direct, place / "base" / folder_name() / (digest.substr(0, 32) + ".sock"));
}

TEST(SocketPathTest, KeepsAnExistingPrivateFolder) {
  TempDir base;
  const path folder = base / folder_name();
  std::filesystem::create_directory(folder);
  ::chmod(folder.c_str(), 0700);
  // The folder name depends on the user alone, so brokers of several vaults share it and foreign
  // entries must survive.
  write_bytes(folder / "other.sock", "");
  EXPECT_EQ(socket_path("/no/such/vault", base.path()).parent_path(), folder);
  EXPECT_EQ(testing::entries(folder), std::vector<std::string>{"other.sock"});
}

TEST(SocketPathTest, RefusesAFolderThatIsNotPrivate) {
  struct Case {
    std::string name;
    std::function<void(const path& folder, const path& elsewhere)> make;
    std::string message;
  };
  const auto folder_with_mode = [](mode_t mode) {
    return [mode](const path& folder, const path&) {
      std::filesystem::create_directory(folder);
      ::chmod(folder.c_str(), mode);
    };
  };
  // The mode must be exactly 0700: 0500 grants others nothing and 02700 adds just the set-group-id
  // bit, yet both are refused.
  const std::vector<Case> cases = {
      {"link to a private folder",
       [](const path& folder, const path& elsewhere) {
         std::filesystem::create_directory(elsewhere);
         ::chmod(elsewhere.c_str(), 0700);
         // The target has the right mode and owner, so the link alone must cause the refusal.
         std::filesystem::create_directory_symlink(elsewhere, folder);
       },
       UNSAFE_FOLDER},
      {"dangling link",
       [](const path& folder, const path& elsewhere) {
         std::filesystem::create_directory_symlink(elsewhere, folder);
       },
       UNSAFE_FOLDER},
      {"regular file", [](const path& folder, const path&) { write_bytes(folder, ""); },
       UNSAFE_FOLDER},
      {"group readable", folder_with_mode(0740), PRIVATE_FOLDER},
      {"group writable", folder_with_mode(0770), PRIVATE_FOLDER},
      {"others may enter", folder_with_mode(0701), PRIVATE_FOLDER},
      {"usual public mode", folder_with_mode(0755), PRIVATE_FOLDER},
      {"owner cannot write", folder_with_mode(0500), PRIVATE_FOLDER},
      {"set-group-id", folder_with_mode(02700), PRIVATE_FOLDER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir base;
    const path folder = base / folder_name();
    c.make(folder, base / "elsewhere");
    const std::string before =
        std::filesystem::exists(folder) ? std::to_string(mode_of(folder)) : std::string("missing");
    EXPECT_THROW_KIND(socket_path("/no/such/vault", base.path()), PermissionDenied, c.message);
    // Refused, never repaired: the owner decides what to do with a folder someone else made.
    const std::string after =
        std::filesystem::exists(folder) ? std::to_string(mode_of(folder)) : std::string("missing");
    EXPECT_EQ(after, before);
  }
}

TEST(SocketPathTest, RefusesAFolderOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder away needs root";
  TempDir base;
  const path folder = base / folder_name();
  std::filesystem::create_directory(folder);
  ::chmod(folder.c_str(), 0700);
  // The mode stays 0700 and a group of -1 means unchanged, so the owner is the one thing wrong.
  ASSERT_EQ(::chown(folder.c_str(), ::getuid() + 1, static_cast<gid_t>(-1)), 0);
  EXPECT_THROW_KIND(socket_path("/no/such/vault", base.path()), PermissionDenied, PRIVATE_FOLDER);
}

class AgentClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client.socket_base = base.path();
    client.timeout = std::chrono::milliseconds(GUARD_MS);
    // socket_path also creates the private folder, which must exist before a fake broker can bind
    // there.
    socket = socket_path(store.root(), base.path());
  }

  // The exact line the client should send for a call.
  static std::string request_line(const std::string& tool, const std::string& arguments) {
    return R"({"name": ")" + tool + R"(", "arguments": )" + arguments + "}\n";
  }

  TempDir vault_dir;
  TempDir base;
  Store store{vault_dir / "vault"};
  AgentClient client{store};
  path socket;
};

TEST_F(AgentClientTest, DefaultsOutlastTheBrokersRunLimit) {
  // A new client is needed because SetUp has replaced both defaults in the fixture's own.
  AgentClient fresh(store);
  EXPECT_EQ(fresh.timeout, std::chrono::seconds(40));
  EXPECT_EQ(fresh.socket_base, path("/tmp"));
}

TEST_F(AgentClientTest, EveryToolAnswersUnavailableWithoutABroker) {
  for (const auto& tool : SECURE_TOOLS) expect_unavailable(client, tool);
  EXPECT_FALSE(std::filesystem::exists(socket));
}

TEST_F(AgentClientTest, AnUnsafeSocketFolderCountsAsUnavailable) {
  // This broker would answer properly and its socket keeps mode 0600, so the folder's mode must be
  // what stops the client.
  FakeBroker broker(socket, [](const std::string&) { return answer_with("{\"result\": 1}\n"); });
  ::chmod(socket.parent_path().c_str(), 0750);
  expect_unavailable(client, "secure_agent_status");
  expect_unavailable(client, "secure_items");
  broker.stop();
  EXPECT_EQ(broker.connections, 0);
}

TEST_F(AgentClientTest, SendsOneAsciiLineAndReturnsTheResult) {
  FakeBroker broker(socket, [](const std::string&) {
    return answer_with(
        "{\"result\": {\"id\": \"a1\", \"title\": \"Caf\\u00e9\", "
        "\"value_returned\": false}}\n");
  });
  // Covers characters of two, three and four UTF-8 bytes. The last lies beyond U+FFFF, so it
  // travels as the surrogate pair d83d and de00.
  const Json arguments = {{"identifier", "a1"}, {"title", "Café ☕ 😀"}, {"rotate", true}};
  const Json result = client.call("secure_update", arguments);
  EXPECT_EQ(platform::json::line(result),
            R"({"id": "a1", "title": "Café", "value_returned": false})");
  broker.stop();
  EXPECT_EQ(broker.connections, 1);
  ASSERT_EQ(broker.requests.size(), 1u);
  EXPECT_EQ(broker.requests[0],
            request_line("secure_update",
                         R"({"identifier": "a1", "title": "Caf\u00e9 \u2615 \ud83d\ude00", )"
                         R"("rotate": true})"));
}

TEST_F(AgentClientTest, MapsEachAnswerToAResultOrUnavailable) {
  struct Case {
    std::string name;
    std::string tool;
    std::string answer;
    std::optional<std::string> result;  // the result's one-line form; none: unavailable
  };
  const std::string error =
      "{\"error\": \"Agent operation denied or failed. Check grant, revisions and approved "
      "action status.\"}\n";
  // A null result must come back as null and not pass for a missing member. An error member wins
  // even with a result beside it, and an answer cut off before its line feed is refused.
  const std::vector<Case> cases = {
      {"status result", "secure_agent_status",
       "{\"result\": {\"enabled\": true, \"remaining_seconds\": 59}}\n",
       R"({"enabled": true, "remaining_seconds": 59})"},
      {"null result", "secure_items", "{\"result\": null}\n", "null"},
      {"only the first line counts", "secure_items", "{\"result\": 1}\n{\"result\": 2}\n", "1"},
      {"broker error on status", "secure_agent_status", error, std::nullopt},
      {"broker error on a tool", "secure_run", error, std::nullopt},
      {"error beside a result", "secure_items", "{\"result\": 1, \"error\": \"x\"}\n",
       std::nullopt},
      {"no result member", "secure_items", "{\"ok\": true}\n", std::nullopt},
      {"not an object", "secure_items", "[{\"result\": 1}]\n", std::nullopt},
      {"not JSON", "secure_agent_status", "nonsense\n", std::nullopt},
      {"cut short", "secure_items", "{\"result\": {\"items\": [", std::nullopt},
      {"closed without answering", "secure_items", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBroker broker(socket, [&](const std::string&) { return answer_with(c.answer); });
    if (c.result) {
      EXPECT_EQ(platform::json::line(client.call(c.tool, Json::object())), *c.result);
    } else {
      expect_unavailable(client, c.tool);
    }
    broker.stop();
    // Exactly one request is recorded, so the client does not try again after a bad answer. The
    // socket file is then unlinked, as the next bind to the same path would fail otherwise.
    EXPECT_EQ(broker.requests, std::vector<std::string>{request_line(c.tool, "{}")});
    ::unlink(socket.c_str());
  }
}

TEST_F(AgentClientTest, RefusesAnAnswerLongerThanTheLimit) {
  const std::string head = "{\"result\": \"";
  const std::string tail = "\"}\n";
  // The limit counts the whole line with its line feed. Head and tail take 12 and 3 bytes, so the
  // padding is size - 15, and a line of exactly MAX_MESSAGE bytes must still be accepted.
  for (const std::size_t size : {MAX_MESSAGE - 1, MAX_MESSAGE, MAX_MESSAGE + 1, MAX_MESSAGE + 7}) {
    SCOPED_TRACE(size);
    const std::string padding(size - head.size() - tail.size(), 'x');
    FakeBroker broker(socket,
                      [&](const std::string&) { return answer_with(head + padding + tail); });
    if (size <= MAX_MESSAGE) {
      EXPECT_EQ(client.call("secure_items", Json::object()), Json(padding));
    } else {
      expect_unavailable(client, "secure_items");
    }
    broker.stop();
    ::unlink(socket.c_str());
  }
}

TEST_F(AgentClientTest, NeverSendsARequestLongerThanTheLimit) {
  const std::string head = request_line("secure_items", "{\"x\": \"");
  // The bytes around the padding: head without its last two is 45 long and the closing text 4, so
  // fixed is 49 and size - 49 padding bytes make a line of exactly size.
  const std::size_t fixed = head.size() - 2 + std::string("\"}}\n").size();  // head ends "}\n"
  for (const std::size_t size : {MAX_MESSAGE, MAX_MESSAGE + 1}) {
    SCOPED_TRACE(size);
    const Json arguments = {{"x", std::string(size - fixed, 'y')}};
    FakeBroker broker(socket, [](const std::string&) { return answer_with("{\"result\": 1}\n"); });
    if (size <= MAX_MESSAGE) {
      EXPECT_EQ(client.call("secure_items", arguments), Json(1));
    } else {
      expect_unavailable(client, "secure_items", arguments);
    }
    broker.stop();
    if (size <= MAX_MESSAGE) {
      ASSERT_EQ(broker.requests.size(), 1u);
      EXPECT_EQ(broker.requests[0].size(), size);
      EXPECT_EQ(broker.requests[0].back(), '\n');
    } else {
      // The length must be checked before connecting, so the broker sees no connection instead of
      // a cut request.
      EXPECT_EQ(broker.connections, 0);
    }
    ::unlink(socket.c_str());
  }
}

TEST_F(AgentClientTest, DoesNotConnectToAnUnsafeSocket) {
  struct Case {
    std::string name;
    std::function<void(const path& socket)> spoil;
    bool needs_root = false;
  };
  const auto with_mode = [](mode_t mode) {
    return [mode](const path& at) { ::chmod(at.c_str(), mode); };
  };
  // Exactly 0600 is accepted: 0400 and 0700 give nothing to others but are refused too.
  const std::vector<Case> cases = {
      {"readable by others", with_mode(0644)},
      {"usable by the group", with_mode(0660)},
      {"usable by all", with_mode(0666)},
      {"owner read only", with_mode(0400)},
      {"executable", with_mode(0700)},
      {"owned by another user",
       [](const path& at) { (void)!::lchown(at.c_str(), ::getuid() + 1, -1); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    FakeBroker broker(socket, [](const std::string&) { return answer_with("{\"result\": 1}\n"); });
    c.spoil(socket);
    expect_unavailable(client, "secure_agent_status");
    expect_unavailable(client, "secure_items");
    broker.stop();
    EXPECT_EQ(broker.connections, 0);
    ::unlink(socket.c_str());
  }
}

TEST_F(AgentClientTest, DoesNotFollowALinkToABrokerSocket) {
  // The target lies in the same private folder with mode 0600 and the right owner, so nothing but
  // the link can cause the refusal.
  const path real = socket.parent_path() / "real.sock";
  FakeBroker broker(real, [](const std::string&) { return answer_with("{\"result\": 1}\n"); });
  std::filesystem::create_symlink(real, socket);
  expect_unavailable(client, "secure_items");
  broker.stop();
  EXPECT_EQ(broker.connections, 0);
}

TEST_F(AgentClientTest, AnswersUnavailableWithoutAListeningBroker) {
  // The file holds a valid answer and gets the demanded mode, so its type must rule it out.
  write_bytes(socket, "{\"result\": 1}\n");
  ::chmod(socket.c_str(), 0600);
  expect_unavailable(client, "secure_items");  // a regular file is no socket
  ::unlink(socket.c_str());
  ::close(bound_socket(socket));  // left behind by a broker that ended: connection refused
  // Closing a bound socket leaves its file in place with the right type, mode and owner, so here
  // connect itself fails.
  expect_unavailable(client, "secure_agent_status");
  expect_unavailable(client, "secure_items");
}

TEST_F(AgentClientTest, GivesUpOnASlowBroker) {
  // Far below the 10 seconds of GUARD_MS, so the client's wait ends before the broker's.
  client.timeout = std::chrono::milliseconds(100);
  FakeBroker broker(socket, [](const std::string&) { return Reply{"", true}; });
  expect_unavailable(client, "secure_run", Json{{"action_id", "b2"}});
  broker.stop();
  // The client must close its connection on timeout; one left open would keep the broker waiting
  // for its full guard time and leave the flag false.
  EXPECT_TRUE(broker.client_gave_up);
  EXPECT_EQ(broker.requests,
            std::vector<std::string>{request_line("secure_run", R"({"action_id": "b2"})")});
}

}  // namespace
}  // namespace tessalin
