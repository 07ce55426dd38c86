// Crash points of the desktop bridge, each a process killed with SIGKILL at a random moment in
// bounded rounds: the server during blob replacements, during chunk appends and final renames of
// uploads, and a desktop process between its push and its state write. Afterwards every file is
// whole and the next sync or upload is correct. TSL_CRASH_ROUNDS sets the rounds (the long form).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "tessalin/central/tenants.hpp"
#include "tessalin/desktop/mirror.hpp"
#include "tessalin/files/files.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tests/support/child.hpp"
#include "tests/support/https_rig.hpp"
#include "tests/support/support.hpp"

namespace tessalin {
namespace {

namespace crypto = platform::crypto;
using Path = std::filesystem::path;
using testing::Child;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

int rounds() {
  const char* given = std::getenv("TSL_CRASH_ROUNDS");
  return given ? std::max(1, std::atoi(given)) : 3;
}

std::string blob_of(int n, std::size_t size) {
  std::string filler(size, static_cast<char>('a' + n % 26));
  return "{\"version\": 1, \"salt\": \"" + crypto::base64_encode(std::string(32, 's')) +
         "\", \"nonce\": \"" + crypto::base64_encode(std::string(12, 'n')) +
         "\", \"ciphertext\": \"" + crypto::base64_encode(filler) + "\"}";
}

class BridgeCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      TenantsOptions options;
      options.warm = false;
      Tenants tenants(dir_ / "data", std::move(options));
      tenants.create_user("alice", "correct horse battery");
      auto tenant = tenants.context(tenants.db().find_user("alice")->id);
      home_ = tenant->home;
      session_ = tenants.issue(*tenant);
    }
    port_ = testing::free_port();
    origin_ = "http://127.0.0.1:" + std::to_string(port_);
    start();
    user_ = Remote(origin_, session_).user();
  }

  void start() {
    server_ = std::make_unique<Child>(
        std::vector<std::string>{"server", "--data-root", (dir_ / "data").string(), "--port",
                                 std::to_string(port_)},
        TSL_BINARY);
    const std::string line = server_->line();
    ASSERT_EQ(line, "TSL central API: " + origin_);
  }
  void kill_server() {
    server_->kill();
    server_->wait();
    server_.reset();
  }
  Remote remote() const {
    Remote r(origin_, session_);
    r.limits.connect = std::chrono::seconds(5);
    r.limits.operation = std::chrono::seconds(5);
    return r;
  }
  std::chrono::milliseconds random_wait(int low, int high) {
    return std::chrono::milliseconds(std::uniform_int_distribution<int>(low, high)(random_));
  }

  TempDir dir_;
  unsigned short port_ = 0;
  std::string origin_, session_;
  Path home_;
  Json user_;
  std::unique_ptr<Child> server_;
  std::mt19937 random_{std::random_device{}()};
};

TEST_F(BridgeCrash, AServerKilledDuringBlobReplacementsKeepsAWholeBlobAndTheNextSyncIsCorrect) {
  const Path blob = home_ / "vault" / ".secure-vault.enc";
  std::set<std::string> known = {""};
  for (int round = 0; round < rounds(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::atomic<bool> stop{false};
    std::vector<std::string> sent;
    for (int i = 0; i < 40; ++i) sent.push_back(blob_of(round * 40 + i, 4 << 20));
    for (const auto& b : sent) known.insert(b);
    std::thread writer([&] {
      Remote r = remote();
      for (int i = 0; i < 40 && !stop; ++i) {
        try {
          std::string current = r.json("/api/secure-blob").value("revision", std::string());
          r.json("/api/secure-blob",
                 Json{{"revision", current}, {"data_base64", crypto::base64_encode(sent[i])}},
                 "PUT");
        } catch (const RemoteError&) {
          return;  // the server is gone
        }
      }
    });
    std::this_thread::sleep_for(random_wait(50, 600));
    kill_server();
    stop = true;
    writer.join();
    const std::string left = std::filesystem::exists(blob) ? read_bytes(blob) : "";
    EXPECT_TRUE(known.count(left)) << "a blob of " << left.size() << " bytes that nobody sent";
    start();
    // A desktop takes the server's copy and pushes a change over it.
    Mirror mirror(remote(), dir_ / ("cache" + std::to_string(round)), user_);
    mirror.incoming();
    EXPECT_EQ(std::filesystem::exists(mirror.path) ? read_bytes(mirror.path) : "", left);
    write_bytes(mirror.path, blob_of(1000 + round, 100));
    mirror.out();
    EXPECT_EQ(read_bytes(blob), blob_of(1000 + round, 100));
    known.insert(blob_of(1000 + round, 100));
  }
}

TEST_F(BridgeCrash, ADesktopKilledBetweenItsPushAndItsStateWriteIsInStepAtItsNextSync) {
  const Path cache = dir_ / "cache";
  for (int round = 0; round < rounds(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The desktop: change and push as fast as it can until killed.
      try {
        Mirror mirror(remote(), cache, user_);
        for (int i = 0;; ++i) {
          auto guard = mirror.transaction();
          platform::fs::replace_atomic(mirror.path, blob_of(round * 1000 + i, 64), 0600);
          mirror.out();
        }
      } catch (...) {
        ::_exit(3);
      }
    }
    std::this_thread::sleep_for(random_wait(100, 700));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the desktop process ended on its own: " << status;
    Mirror mirror(remote(), cache, user_);
    mirror.out();
    mirror.incoming(false);
    const std::string local = read_bytes(mirror.path);
    EXPECT_EQ(mirror.revision(), crypto::sha256_hex(local));
    EXPECT_EQ(read_bytes(home_ / "vault" / ".secure-vault.enc"), local);
  }
}

TEST_F(BridgeCrash, AServerKilledDuringChunkedUploadsLeavesNoPartialTargetAndTheNextUploadIsWhole) {
  std::string data(26 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) >> 7);
  write_bytes(dir_ / "big.zip", data);
  const Path target = home_ / "exchange" / "inbox" /
                      crypto::sha256_hex((dir_ / "big.zip").string()) / "big.zip";
  for (int round = 0; round < rounds(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::filesystem::remove(target);
    std::thread uploader([&] {
      Transfers transfers(remote());
      try {
        for (int i = 0; i < 20; ++i) transfers.upload((dir_ / "big.zip").string(), MAX_BACKUP);
      } catch (const Failure&) {
        // the server is gone
      }
    });
    std::this_thread::sleep_for(random_wait(20, 1500));
    kill_server();
    uploader.join();
    if (std::filesystem::exists(target)) EXPECT_TRUE(read_bytes(target) == data);
    start();
    Transfers transfers(remote());
    EXPECT_EQ(transfers.upload((dir_ / "big.zip").string(), MAX_BACKUP), target.string());
    EXPECT_TRUE(read_bytes(target) == data);
  }
}

}  // namespace
}  // namespace tessalin
