// The credential vault seen from other processes: its file read and written by an independent
// implementation (Node's crypto), a saver killed at random moments, and a process that cannot give
// scrypt its memory.

#include "tessalin/secure/secure_vault.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child.hpp"
#include "tests/support/support.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/json.hpp"
#include "tessalin/store/store.hpp"

// Under AddressSanitizer an allocation that cannot be met ends the process instead of failing;
// the test of a process without scrypt's memory needs it to fail as it does in a plain build.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace tessalin {
namespace {

namespace crypto = platform::crypto;
using namespace std::chrono_literals;

// Non-ASCII on purpose: both implementations must feed the same UTF-8 bytes to scrypt, or neither
// could open the other's file.
const std::string PASS = "пароль correct horse ✓ battery";

// Node decrypts (printing the plaintext into `out`) or encrypts `input` into a vault file.
// The node is the one the project's scripts use (scripts/node-env: the system's when new enough).
int node(const std::string& command, const std::filesystem::path& file, const std::string& input,
         std::string& out) {
  testing::Child child({"node", TSL_VAULT_INTEROP_SCRIPT, command, file.string()}, TSL_NODE_ENV);
  child.send(PASS);
  // The plaintext holds no line feed of its own: JSON escapes it.
  if (!input.empty()) child.send(input);
  child.start();
  for (std::string line; !(line = child.line()).empty();) out += line;
  return child.wait();
}

class VaultInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::Child version({"node", "--version"}, TSL_NODE_ENV);
    version.start();
    while (!version.line().empty()) {
    }
    ASSERT_EQ(version.wait(), 0) << "the format tests need Node.js (scripts/node-env says why above); "
                                    "run scripts/install-deps";
  }
  testing::TempDir tmp;
  Store store{tmp.path()};
  std::filesystem::path file() const { return tmp.path() / ".secure-vault.enc"; }
};

TEST_F(VaultInterop, AFileWrittenHereDecryptsWithNode) {
  SecureVault vault(store);  // the product's parameters
  const std::string token = vault.unlock(PASS, true)["session"];
  const Json credential =
      vault.put_item(token, "Почта ✉", "me@example.org", "s3cr€t \"quoted\"", "note\nline");
  // The explicit length 3 is needed because the data starts with a zero byte, where a plain C
  // string would end. The stored text is "AAH/".
  const Json file_item = vault.put_item(token, "Key", "", "", "", "id.key",
                                        crypto::base64_encode(std::string("\0\x01\xff", 3)));
  std::string plaintext;
  ASSERT_EQ(node("decrypt", file(), "", plaintext), 0);
  const Json data = platform::json::parse(plaintext);
  ASSERT_EQ(data["items"].size(), 2u);
  EXPECT_EQ(data["items"][0], vault.read_item(token, credential["id"]));
  EXPECT_EQ(data["items"][1], vault.read_item(token, file_item["id"]));
  // Non-ASCII text is stored as itself.
  EXPECT_NE(plaintext.find("Почта ✉"), std::string::npos);
}

TEST_F(VaultInterop, AFileWrittenByNodeOpensHereAndStaysReadableThere) {
  const Json item = {{"id", "0123456789abcdef0123456789abcdef"},
                     {"title", "Сервер"},
                     {"username", "root"},
                     {"secret", "from node ✓"},
                     {"note", ""},
                     {"file_name", ""},
                     {"file_base64", ""},
                     {"kind", "credential"},
                     {"archived", false},
                     {"revision", "fedcba9876543210fedcba9876543210"},
                     {"history", Json::array()}};
  std::string ignored;
  ASSERT_EQ(node("encrypt", file(), platform::json::line(Json{{"items", {item}}}), ignored), 0);

  SecureVault vault(store);
  // Without the true that the other tests pass for a new vault, this must open the file Node
  // wrote.
  const std::string token = vault.unlock(PASS)["session"];
  EXPECT_EQ(vault.read_item(token, item["id"]), item);
  const Json edited = vault.put_item(token, "Сервер", "root", "rotated here", "", "", "",
                                     item["id"], item["revision"]);

  std::string plaintext;
  ASSERT_EQ(node("decrypt", file(), "", plaintext), 0);
  const Json data = platform::json::parse(plaintext);
  EXPECT_EQ(data["items"][0]["secret"], "rotated here");
  EXPECT_EQ(data["items"][0]["revision"], edited["revision"]);
  // The edit must keep the replaced item as its first history entry, whole except for its own
  // history member, so histories do not nest.
  EXPECT_EQ(data["items"][0]["history"][0], [&] {
    Json earlier = item;
    earlier.erase("history");
    return earlier;
  }());
}

// ---- A saver killed at random moments ----

TEST(VaultProcess, ASaverKilledAtRandomLeavesTheOldOrTheNewItemSet) {
  // The seed is traced so that a failing round's target and pause can be drawn again; the exact
  // moment of the kill still varies.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  SecureVaultOptions fast;
  fast.scrypt_n = 1024;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testing::TempDir tmp;
    {
      Store store(tmp.path());
      SecureVault vault(store, fast);
      // Writes an empty vault before the saver starts, so even a kill during the first save has an
      // old state to fall back on.
      vault.unlock(PASS, true);
    }
    const int target = std::uniform_int_distribution<int>(1, 200)(random);
    const int pause_us = std::uniform_int_distribution<int>(0, 3000)(random);
    testing::Child saver({tmp.path().string(), "1024", "200"}, TSL_VAULT_SAVER);
    saver.send(PASS);
    saver.start();
    int last_saved = 0;
    bool killed = false;
    // Reading goes on after the kill, because lines still in the pipe tell of saves that had
    // finished. Stopping at the kill would leave last_saved too low.
    for (std::string line; !(line = saver.line()).empty();) {
      if (line.rfind("saved ", 0) == 0) last_saved = std::stoi(line.substr(6));
      if (!killed && line == "saving " + std::to_string(target)) {
        std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
        saver.kill();
        killed = true;
      }
    }
    const int status = saver.wait();
    // 128 + 9 = 137 stands for the kill; 0 is possible when the saver finished its 200 saves
    // during the pause.
    ASSERT_TRUE(status == 128 + SIGKILL || status == 0) << status;

    Store store(tmp.path());
    SecureVault vault(store, fast);
    const Json token = vault.unlock(PASS)["session"];
    const Json items = vault.list_items(token)["items"];
    const int count = static_cast<int>(items.size());
    // If the last line read is "saved 56", the kill may have come before or after save 57 reached
    // the file, so 56 and 57 items are both right. Fewer would be a lost save.
    EXPECT_TRUE(count == last_saved || count == last_saved + 1)
        << count << " items after " << last_saved << " saves";
    for (int k = 0; k < count; ++k) EXPECT_EQ(items[k]["title"], "item " + std::to_string(k + 1));
  }
}

// One write per line, so the parent reads the child's outcome whole.
void say(int fd, const std::string& line) {
  const std::string text = line + "\n";
  if (::write(fd, text.data(), text.size()) < 0) ::_exit(5);
}

// ---- A process where scrypt cannot have its memory ----

TEST(VaultProcess, ScryptWithoutItsMemoryIsAMissingDependency) {
  testing::TempDir tmp;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The memory limit applies to a whole process and cannot be raised again without privilege, so a
  // forked child takes it and reports through the pipe.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string outcome;
    try {
      Store store(tmp.path());
      SecureVault vault(store);
      // Room for everything but scrypt's 128 MiB work area.
      long pages = 0;
      if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
        std::fclose(statm);
      }
      // The first number in statm is the address space in pages. With 50,000 pages of 4096 bytes,
      // about 195 MiB, the limit becomes about 243 MiB: 48 MiB of room, too little for 128.
      const rlim_t room = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (48 << 20);
      struct rlimit limit {room, room};
      if (pages == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(4);
      try {
        vault.unlock(PASS, true);
        outcome = "unlocked";
      } catch (const InvalidRequest& failure) {
        outcome = failure.what();
      }
      // A failed unlock must leave the vault locked and no half-made file behind.
      outcome += vault.status()["locked"] == true ? "|locked" : "|unlocked";
      outcome += std::filesystem::exists(tmp.path() / ".secure-vault.enc") ? "|file" : "|no file";
    } catch (const std::exception& other) {
      outcome = std::string("other: ") + other.what();
    }
    // _exit follows at once, so the child does not run the destructor of tmp, whose folder the
    // parent still owns, nor go on with the remaining tests.
    say(pipe_fds[1], outcome);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // The read loop ends when no write end is open, which is why the parent has closed its own
  // first. Draining before waitpid keeps the child from blocking on a full pipe.
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Status 4 means that the limit could not be set, 5 that the outcome could not be written.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(out,
            "Secure vault dependency missing. OpenSSL's scrypt could not derive the key (it needs "
            "128 MiB of memory); check the OpenSSL installation and the memory limits of this "
            "process.|locked|no file\n");
}

}  // namespace
}  // namespace tessalin
