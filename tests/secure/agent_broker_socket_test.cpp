/*
 * Drives a BrokerServer through real Unix sockets with small raw clients, so framing, limits, file
 * modes and shutdown are checked as a peer sees them. The server passes requests to a CallGate
 * whose handler records the call and then asks the replaceable `answer`, so a test can choose the
 * broker's reply or prove that the broker was not reached. A client writes its bytes and reads
 * until the server closes. A server made in a test body is destroyed before TearDown closes the
 * gate. The last test uses a CallGate on its own, without a socket.
 */
#include "tessalin/secure/broker_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "tessalin/secure/secure_agent.hpp"
#include "tests/support/support.hpp"

namespace tessalin {
namespace {

using std::chrono::milliseconds;
using std::filesystem::path;
using testing::TempDir;
using testing::write_bytes;

// Compared as a complete reply, line feed included, so a test expecting it also fails when any
// detail of the cause is added.
const std::string DENIED =
    "{\"error\": \"Agent operation denied or failed. Check grant, revisions and approved action "
    "status.\"}\n";
const std::string ANOTHER = "Another vault broker is active; use its app window";
const std::string UNSAFE = "Unsafe broker socket path";

// Bounds every wait of a test client, so a server fault fails the test instead of hanging it.
constexpr int GUARD_MS = 10000;

// The structure starts zeroed and strncpy fills at most all but the last byte of sun_path, so the
// path stays NUL-terminated.
sockaddr_un address_of(const path& at) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, at.c_str(), sizeof(address.sun_path) - 1);
  return address;
}

// A plain blocking client: connects (or returns -errno), the caller owns the descriptor.
int connect_to(const path& at) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = address_of(at);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    // Saved before close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    // One int carries both outcomes: descriptors are zero or greater and errors are negative, so
    // tests can compare directly with -ENOENT or -ECONNREFUSED.
    return -error;
  }
  return fd;
}

void send_all(int fd, const std::string& bytes) {
  std::string_view rest = bytes;
  while (!rest.empty()) {
    // Without MSG_NOSIGNAL, writing to a peer that has closed would raise SIGPIPE and end the
    // whole test process.
    const ssize_t sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;  // the server stopped reading, as it should past the limit
    rest.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// Everything the server sends until it closes.
std::string receive_all(int fd) {
  std::string answer;
  char chunk[65536];
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    // The guard applies to each wait, not to the whole answer. On a timeout the text so far is
    // returned, and the caller's comparison fails.
    if (::poll(&entry, 1, GUARD_MS) <= 0) break;
    const ssize_t got = ::recv(fd, chunk, sizeof(chunk), 0);
    if (got <= 0) break;
    answer.append(chunk, static_cast<std::size_t>(got));
  }
  return answer;
}

// One exchange over a raw socket: the bytes as given, then (optionally) the end of sending.
std::string talk(const path& at, const std::string& bytes, bool half_close = false) {
  // Closing only the sending side lets the server see the end of the input while its reply can
  // still be read on the same descriptor.
  const int fd = connect_to(at);
  if (fd < 0) throw std::runtime_error("connect: " + std::string(std::strerror(-fd)));
  send_all(fd, bytes);
  if (half_close) ::shutdown(fd, SHUT_WR);
  std::string answer = receive_all(fd);
  ::close(fd);
  return answer;
}

// `arguments` is spliced in as ready JSON text and `name` is not escaped, so the caller decides
// whether the line is well formed.
std::string request(const std::string& name, const std::string& arguments) {
  return R"({"name": ")" + name + R"(", "arguments": )" + arguments + "}\n";
}

// A request line of exactly `size` bytes, line feed included.
std::string request_of_size(std::size_t size) {
  // The filler takes what head and tail leave. They are 45 and 4 bytes long, so a size of 100 gets
  // 51 letters. A size below 49 would wrap the unsigned subtraction.
  const std::string head = R"({"name": "secure_items", "arguments": {"x": ")";
  const std::string tail = "\"}}\n";
  return head + std::string(size - head.size() - tail.size(), 'y') + tail;
}

// Uses lstat so that a link is reported as a link. With stat, the dangling link in the table below
// would make this throw.
mode_t mode_of(const path& entry) {
  struct stat info {};
  if (::lstat(entry.c_str(), &info) != 0) throw std::runtime_error("lstat " + entry.string());
  return info.st_mode;
}

// A socket bound at `at` by another process, which then listens until `end` is written, or ends
// at once (leaving its socket file behind) when `listen` is false.
pid_t other_process_socket(const path& at, bool listen, int end_read) {
  const pid_t pid = ::fork();
  // The child leaves through _exit, so it runs none of the exit handlers or destructors inherited
  // from the test process. Ending closes its socket, but the file that bind created stays.
  if (pid == 0) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un address = address_of(at);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) ::_exit(1);
    ::chmod(at.c_str(), 0600);
    if (listen) {
      ::listen(fd, 8);
      char byte;
      (void)!::read(end_read, &byte, 1);
    }
    ::_exit(0);
  }
  return pid;
}

// Returns quietly when the tries run out and leaves the failure to the caller's next check. The
// file appears at bind, so its existence does not yet mean that anybody listens.
void wait_until_exists(const path& at) {
  for (int i = 0; i < GUARD_MS && !std::filesystem::exists(std::filesystem::symlink_status(at));
       ++i)
    std::this_thread::sleep_for(milliseconds(1));
}

// `lock` guards `calls`, because the handler runs on connection threads while the test thread
// reads the record through `seen`. `answer` has no lock, so tests replace it only while no request
// is in progress.
class BrokerServerTest : public ::testing::Test {
 protected:
  void SetUp() override { socket = socket_path(vault_dir / "vault", base.path()); }
  // Connection threads outlive a test; closing the gate waits for any still in the handler, which
  // uses this fixture.
  void TearDown() override { gate->close(); }

  // Refusals come out of the BrokerServer constructor, so a test can put start() itself inside a
  // throw expectation.
  std::unique_ptr<BrokerServer> start(BrokerServerLimits limits = {}) {
    return std::make_unique<BrokerServer>(socket, gate, limits);
  }

  // Calls the handler saw, as "name arguments-line".
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> hold(lock);
    return calls;
  }

  TempDir vault_dir;
  TempDir base;
  path socket;
  std::mutex lock;
  std::vector<std::string> calls;
  std::function<Json(const std::string&, const Json&)> answer = [](const std::string&,
                                                                   const Json&) {
    return Json{{"items", Json::array()}};
  };
  std::shared_ptr<CallGate> gate = std::make_shared<CallGate>(
      [this](const std::string& name, const Json& arguments) {
        {
          std::lock_guard<std::mutex> hold(lock);
          calls.push_back(name + " " + platform::json::line(arguments));
        }
        // Called after the lock is released. Otherwise two calls could not be inside `answer`
        // together, which the test with two threads depends on.
        return answer(name, arguments);
      });
};

TEST_F(BrokerServerTest, AnswersOneRequestWithTheResultInOneAsciiLine) {
  answer = [](const std::string&, const Json&) {
    return Json{{"items", Json::array({Json{{"title", "Café ☕"}}})}};
  };
  const auto server = start();
  EXPECT_EQ(talk(socket, request("secure_items", R"({"a": [1, "ü"]})")),
            "{\"result\": {\"items\": [{\"title\": \"Caf\\u00e9 \\u2615\"}]}}\n");
  EXPECT_EQ(seen(), std::vector<std::string>{"secure_items {\"a\": [1, \"ü\"]}"});
}

TEST_F(BrokerServerTest, KeepsTheSocketPrivateAndRemovesItWhenStopped) {
  auto server = start();
  EXPECT_TRUE(S_ISSOCK(mode_of(socket)));
  // The mask drops the file type and keeps the permission, set-ID and sticky bits, so an
  // unexpected special bit fails the comparison too.
  EXPECT_EQ(mode_of(socket) & 07777, 0600u);
  EXPECT_EQ(mode_of(socket.parent_path()) & 07777, 0700u);
  server->stop();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socket)));
  EXPECT_EQ(connect_to(socket), -ENOENT);
  server->stop();  // a second stop changes nothing
}

TEST_F(BrokerServerTest, AnswersEveryMalformedRequestWithTheGenericErrorOnly) {
  struct Case {
    std::string name;
    std::string bytes;
    bool half_close;
  };
  // half_close is set only for rows without a line feed. There the end of input is what tells the
  // server that no more is coming.
  const std::vector<Case> cases = {
      {"third member", R"({"name": "secure_items", "arguments": {}, "extra": 1})" "\n", false},
      {"missing arguments", R"({"name": "secure_items"})" "\n", false},
      {"missing name", R"({"arguments": {}})" "\n", false},
      {"name not text", R"({"name": 5, "arguments": {}})" "\n", false},
      {"not an object", R"([{"name": "secure_items", "arguments": {}}])" "\n", false},
      {"not JSON", "secure_items please\n", false},
      {"empty line", "\n", false},
      {"invalid UTF-8", "{\"name\": \"secure_items\xff\", \"arguments\": {}}\n", false},
      {"one byte over the limit", request_of_size(MAX_MESSAGE + 1), false},
      {"far over the limit", request_of_size(3 * MAX_MESSAGE), false},
      {"no line feed before the half-close", R"({"name": "secure_items", "arguments": {}})",
       true},
      {"nothing before the half-close", "", true},
  };
  // One server takes all the rows, so each row also shows that the bad request before it did not
  // stop the serving.
  const auto server = start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(talk(socket, c.bytes, c.half_close), DENIED);
  }
  EXPECT_TRUE(seen().empty());
  // The limit itself is allowed.
  EXPECT_EQ(talk(socket, request_of_size(MAX_MESSAGE)), "{\"result\": {\"items\": []}}\n");
  // Together with the row one byte longer, this pins the limit as inclusive, with the line feed
  // counted.
  EXPECT_EQ(seen().size(), 1u);
}

TEST_F(BrokerServerTest, EveryFailureOfTheBrokerLooksTheSame) {
  // The last entry throws nothing: its text alone fills MAX_MESSAGE, so the JSON around it pushes
  // the reply over the limit.
  const std::vector<std::function<Json()>> failures = {
      [] () -> Json { throw PermissionDenied("Secure item outside this grant"); },
      [] () -> Json { throw RevisionConflict("Secure item changed. Read it again."); },
      [] () -> Json { throw NotFound("No such file or directory: '/home/someone/.env'"); },
      [] () -> Json { throw std::runtime_error("anything else"); },
      [] { return Json(std::string(MAX_MESSAGE, 'x')); },  // an answer over the limit
  };
  const auto server = start();
  for (std::size_t i = 0; i < failures.size(); ++i) {
    SCOPED_TRACE(i);
    // The lambda reads `i` when it is called. talk returns only after the reply, so `i` still
    // names this round's failure.
    answer = [&](const std::string&, const Json&) { return failures[i](); };
    EXPECT_EQ(talk(socket, request("secure_run", R"({"action_id": "a"})")), DENIED);
  }
}

TEST_F(BrokerServerTest, ASilentPeerGetsTheGenericErrorWhenTheReadTimesOut) {
  BrokerServerLimits limits;
  // Far below GUARD_MS, so it is the server's timeout that ends the exchange and not the client's
  // own poll.
  limits.io = milliseconds(200);
  const auto server = start(limits);
  const int fd = connect_to(socket);
  ASSERT_GE(fd, 0);
  send_all(fd, R"({"name": "secure_items", )");  // and then nothing
  EXPECT_EQ(receive_all(fd), DENIED);
  ::close(fd);
  EXPECT_TRUE(seen().empty());
}

TEST_F(BrokerServerTest, APeerThatWentAwayDoesNotDisturbTheServer) {
  // Holds the first call inside the handler until its client has closed, so the large reply is
  // certain to meet a peer that is gone.
  std::atomic<bool> release{false};
  answer = [&](const std::string& name, const Json&) {
    if (name == "secure_actions") return Json("still serving");
    while (!release) std::this_thread::sleep_for(milliseconds(1));
    return Json(std::string(200000, 'z'));  // more than a socket buffer: the write must fail
  };
  const auto server = start();
  const int fd = connect_to(socket);
  ASSERT_GE(fd, 0);
  send_all(fd, request("secure_items", "{}"));
  ::close(fd);
  release = true;
  // The first connection's thread may still be writing; the next one is answered all the same.
  EXPECT_EQ(talk(socket, request("secure_actions", "{}")), "{\"result\": \"still serving\"}\n");
}

TEST_F(BrokerServerTest, ServesEachConnectionOnItsOwnThread) {
  std::mutex inside_lock;
  std::condition_variable both;
  int inside = 0;
  answer = [&](const std::string&, const Json&) {
    std::unique_lock<std::mutex> hold(inside_lock);
    // The count is not lowered again, so a call that wakes late still sees 2 after the other one
    // has returned.
    ++inside;
    both.notify_all();
    // Only returns once the other call is inside too: one serving thread would never get there.
    const bool met = both.wait_for(hold, milliseconds(GUARD_MS), [&] { return inside == 2; });
    return Json(met);
  };
  const auto server = start();
  std::string first;
  std::thread other([&] { first = talk(socket, request("secure_items", "{}")); });
  const std::string second = talk(socket, request("secure_actions", "{}"));
  other.join();
  EXPECT_EQ(first, "{\"result\": true}\n");
  EXPECT_EQ(second, "{\"result\": true}\n");
}

TEST_F(BrokerServerTest, RefusesWhileAnotherProcessServesAndReplacesItsLeftoverAfterItEnded) {
  int end[2];
  ASSERT_EQ(::pipe(end), 0);
  const pid_t other = other_process_socket(socket, true, end[0]);
  wait_until_exists(socket);
  // Connectable means served: the other process listens.
  for (int i = 0; i < GUARD_MS; ++i) {
    // Between bind and listen the file exists but connecting is refused, so the client tries again
    // until a connection succeeds.
    const int fd = connect_to(socket);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_THROW_KIND(start(), InvalidRequest, ANOTHER);
  EXPECT_TRUE(S_ISSOCK(mode_of(socket)));  // its socket stays

  (void)!::write(end[1], "x", 1);
  // Waiting for the exit makes sure the listening socket is closed before the next connection
  // attempt expects a refusal.
  ASSERT_EQ(::waitpid(other, nullptr, 0), other);
  ::close(end[0]);
  ::close(end[1]);
  // Its socket file is left behind, and nobody answers there any more.
  ASSERT_TRUE(S_ISSOCK(mode_of(socket)));
  // This error is what tells a leftover from a live server: the file exists, but no process
  // listens on it.
  EXPECT_EQ(connect_to(socket), -ECONNREFUSED);
  const auto server = start();
  EXPECT_EQ(talk(socket, request("secure_items", "{}")), "{\"result\": {\"items\": []}}\n");
}

TEST_F(BrokerServerTest, ASecondServerInThisProcessIsRefusedToo) {
  const auto first = start();
  EXPECT_THROW_KIND(start(), InvalidRequest, ANOTHER);
  // The refused second start must not have taken away or replaced the first server's socket.
  EXPECT_EQ(talk(socket, request("secure_items", "{}")), "{\"result\": {\"items\": []}}\n");
}

TEST_F(BrokerServerTest, RefusesAnythingButASocketAtThePath) {
  struct Case {
    std::string name;
    std::function<void(const path& at, const path& elsewhere)> make;
  };
  const std::vector<Case> cases = {
      {"regular file", [](const path& at, const path&) { write_bytes(at, "{}"); }},
      {"folder", [](const path& at, const path&) { std::filesystem::create_directory(at); }},
      {"FIFO", [](const path& at, const path&) { ::mkfifo(at.c_str(), 0600); }},
      {"dangling link",
       [](const path& at, const path& elsewhere) { std::filesystem::create_symlink(elsewhere, at); }},
      {"link to a leftover socket",
       [](const path& at, const path& elsewhere) {
         // The link's target is a socket nobody serves, which would be replaceable if it lay at
         // the path itself. The refusal shows that the link is not followed.
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         const sockaddr_un address = address_of(elsewhere);
         ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
         ::close(fd);
         std::filesystem::create_symlink(elsewhere, at);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const path elsewhere = socket.parent_path() / "elsewhere.sock";
    c.make(socket, elsewhere);
    const mode_t before = mode_of(socket);
    EXPECT_THROW_KIND(start(), PermissionDenied, UNSAFE);
    // The mode includes the type bits, so replacing the entry with a socket would be noticed as
    // well.
    EXPECT_EQ(mode_of(socket), before);  // refused, never removed or repaired
    // remove_all is needed for the folder. It removes a link without following it, so the target
    // has to be removed separately.
    std::filesystem::remove_all(socket);
    std::filesystem::remove(elsewhere);
  }
}

TEST_F(BrokerServerTest, StoppingLeavesAFileThatIsNoLongerItsSocket) {
  auto server = start();
  // Puts a foreign file under the same name while the server runs. A stop that deleted by name
  // alone would destroy it.
  ASSERT_EQ(::unlink(socket.c_str()), 0);
  write_bytes(socket, "someone else's");
  server->stop();
  EXPECT_EQ(testing::read_bytes(socket), "someone else's");
}

TEST_F(BrokerServerTest, AClosedGateAnswersTheGenericErrorWithoutCallingTheBroker) {
  const auto server = start();
  // The server keeps accepting connections; only the way to the handler is shut.
  gate->close();
  EXPECT_EQ(talk(socket, request("secure_items", "{}")), DENIED);
  EXPECT_TRUE(seen().empty());
}

TEST(CallGateTest, ClosingWaitsForTheCallInside) {
  // close() must start while the call is inside. Closing before it entered would refuse the call
  // and prove nothing about waiting.
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  auto gate = std::make_shared<CallGate>([&](const std::string&, const Json&) {
    entered = true;
    std::this_thread::sleep_for(milliseconds(100));
    finished = true;
    return Json(1);
  });
  std::thread caller([&] { EXPECT_EQ(gate->pass("x", Json::object()), Json(1)); });
  while (!entered) std::this_thread::sleep_for(milliseconds(1));
  gate->close();
  // Set only after the handler's 100 ms sleep, so finding it true right after close() proves that
  // close() waited.
  EXPECT_TRUE(finished);
  // A closed gate returns no value instead of throwing, which keeps a refusal distinct from any
  // Json the handler could return.
  EXPECT_EQ(gate->pass("x", Json::object()), std::nullopt);
  caller.join();
}

}  // namespace
}  // namespace tessalin
