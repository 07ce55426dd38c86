// Crash points of the desktop bridge, each a process killed with SIGKILL at a random moment in
// bounded rounds: the server during blob replacements, during chunk appends and final renames of
// uploads; a desktop process between its push and its state write, and during its pulls and pushes
// while another device pushes too; `tessalin remote-serve` during its secure tool calls (pull,
// broker, push inside the mirror's transaction) and during its uploads; the `tessalin client` host
// during the secure-vault changes it pulls for and pushes. Afterwards every local
// ciphertext is a whole envelope, the server's blob is a whole envelope that one side wrote, the
// mirror is in step or brought there by its recovery operations with nothing lost, and the next
// sync or upload is correct. TSL_CRASH_ROUNDS sets the rounds (the long form).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "tessalin/central/tenants.hpp"
#include "tessalin/desktop/mirror.hpp"
#include "tessalin/files/files.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/platform/json.hpp"
#include "tessalin/secure/agent_broker.hpp"
#include "tessalin/secure/secure_vault.hpp"
#include "tessalin/store/store.hpp"
#include "tests/support/child.hpp"
#include "tests/support/https_rig.hpp"
#include "tests/support/support.hpp"
#include "tests/web/web_client.hpp"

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

// A ciphertext file of the vault file's shape whose sealed part names its writer and ends in a
// marker, so that a check can tell a whole file that one side wrote from anything else.
std::string sealed(const std::string& tag) {
  return "{\"version\": 1, \"salt\": \"" + crypto::base64_encode(std::string(32, 's')) +
         "\", \"nonce\": \"" + crypto::base64_encode(std::string(12, 'n')) +
         "\", \"ciphertext\": \"" +
         crypto::base64_encode("sealed " + tag + std::string(20000, '.') + " end") + "\"}";
}

// The tag of a whole `sealed` file, or "" for anything else (torn, mixed, empty).
std::string sealed_tag(const std::string& bytes) {
  try {
    const Json envelope = platform::json::parse(bytes);
    if (!envelope.is_object() || envelope.size() != 4) return "";
    auto inner = crypto::base64_decode(envelope.value("ciphertext", std::string()));
    if (!inner || !inner->starts_with("sealed ") ||
        !inner->ends_with(std::string(20000, '.') + " end"))
      return "";
    return inner->substr(7, inner->size() - 7 - 20004);
  } catch (const std::exception&) {
    return "";
  }
}

// The credential vault file's outer shape: the four members, each of them text.
bool whole_envelope(const std::string& bytes) {
  try {
    const Json envelope = platform::json::parse(bytes);
    if (!envelope.is_object() || envelope.size() != 4) return false;
    for (const char* name : {"salt", "nonce", "ciphertext"})
      if (!envelope.contains(name) || !envelope[name].is_string() ||
          !crypto::base64_decode(envelope[name].get<std::string>()))
        return false;
    return envelope.value("version", 0) == 1;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<std::string> bytes_at(const Path& path) {
  if (!std::filesystem::exists(path)) return std::nullopt;
  return read_bytes(path);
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
      mcp_ = tenants.issue(*tenant, "mcp", "agent");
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
  Path blob() const { return home_ / "vault" / ".secure-vault.enc"; }
  Path server_previous() const { return home_ / "vault" / ".secure-vault.previous"; }

  // `tessalin remote-serve` on this server with the MCP token, made ready, with `calls` tool
  // call lines already waiting on its input; a thread collects its answer lines.
  struct Bridge {
    std::unique_ptr<Child> child;
    std::vector<std::string> answers;
    std::thread reader;
  };
  void start_bridge(Bridge& bridge, const Path& cache, const std::vector<Json>& calls) {
    const Path token_file = dir_ / "mcp-token.json";
    atomic_json(token_file, Json{{"server", origin_}, {"token", mcp_}});
    bridge.child = std::make_unique<Child>(
        std::vector<std::string>{"remote-serve", "--server", origin_, "--token-file",
                                 token_file.string(), "--cache", cache.string()},
        TSL_BINARY);
    bridge.child->send(
        R"({"jsonrpc": "2.0", "id": 0, "method": "initialize", "params": {"protocolVersion": "2025-03-26", "capabilities": {}, "clientInfo": {"name": "crash", "version": "1"}}})");
    bridge.child->send(R"({"jsonrpc": "2.0", "method": "notifications/initialized"})");
    for (std::size_t i = 0; i < calls.size(); ++i)
      bridge.child->send(platform::json::line(
          Json{{"jsonrpc", "2.0"}, {"id", i + 1}, {"method", "tools/call"}, {"params", calls[i]}}));
    bridge.reader = std::thread([&bridge] {
      for (std::string line; !(line = bridge.child->line()).empty();)
        bridge.answers.push_back(line);
    });
  }
  // Kills the bridge after a random wait; its exit status.
  int kill_bridge(Bridge& bridge, int low, int high) {
    std::this_thread::sleep_for(random_wait(low, high));
    bridge.child->kill();
    const int status = bridge.child->wait();
    bridge.reader.join();
    return status;
  }

  std::chrono::milliseconds random_wait(int low, int high) {
    return std::chrono::milliseconds(std::uniform_int_distribution<int>(low, high)(random_));
  }

  TempDir dir_;
  unsigned short port_ = 0;
  std::string origin_, session_, mcp_;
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
    if (std::filesystem::exists(target)) {
      EXPECT_TRUE(read_bytes(target) == data);
    }
    start();
    Transfers transfers(remote());
    EXPECT_EQ(transfers.upload((dir_ / "big.zip").string(), MAX_BACKUP), target.string());
    EXPECT_TRUE(read_bytes(target) == data);
  }
}

TEST_F(BridgeCrash, ABridgeKilledDuringItsSecureCallsLeavesTheMirrorInStepAtTheHostsNextSync) {
  const Path cache = dir_ / "cache";
  // The desktop host: the credential vault unlocked over the mirror, the agents' access granted.
  Mirror host(remote(), cache, user_);
  SecureVault vault(host.store());
  std::string token;
  {
    auto guard = host.transaction();
    host.incoming(true);
    token = vault.unlock("crash test passphrase", true).at("session").get<std::string>();
    const Json item = vault.put_item(token, "Mail login", "alice", "s3cret");
    agent_broker(vault).enable(token, Json::array({item.at("id")}), nullptr, false, true, 60);
    host.out();
  }
  std::set<std::string> acknowledged;
  int between_calls = 0, unpushed = 0, state_lost = 0;
  for (int round = 0; round < rounds(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Each call pulls (in step, so nothing is replaced), lets the broker add an item to the
    // local ciphertext and pushes it, all inside the mirror's transaction.
    std::vector<Json> calls;
    for (int i = 0; i < 150; ++i)
      calls.push_back(Json{
          {"name", "secure_generate"},
          {"arguments", {{"title", "gen-" + std::to_string(round) + "-" + std::to_string(i)}}}});
    Bridge bridge;
    start_bridge(bridge, cache, calls);
    EXPECT_EQ(kill_bridge(bridge, 300, 3000), 128 + SIGKILL) << "the bridge ended on its own";
    // A call the broker had already taken ends before the host goes on.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (const std::string& line : bridge.answers) {
      const Json answer = platform::json::parse(line);
      const int id = answer.value("id", -1);
      if (id < 1) continue;
      ASSERT_TRUE(answer.contains("result") && !answer["result"].value("isError", false)) << line;
      acknowledged.insert(calls[id - 1]["arguments"]["title"].get<std::string>());
    }
    const std::string local_before = read_bytes(host.path);
    EXPECT_TRUE(whole_envelope(local_before));
    EXPECT_TRUE(whole_envelope(read_bytes(blob())));
    // Where the kill struck: after a whole call, after the broker's change but before its push
    // reached the server, or after the push but before the state write.
    if (host.revision() == crypto::sha256_hex(local_before))
      ++between_calls;
    else if (read_bytes(blob()) == local_before)
      ++state_lost;
    else
      ++unpushed;

    // The host's next secure request: a pushed change whose state write was lost is found in
    // step, an unpushed one is pushed, and the open vault is never replaced.
    {
      auto guard = host.transaction();
      host.incoming(false);
    }
    const std::string local = read_bytes(host.path);
    EXPECT_EQ(local, local_before);
    EXPECT_EQ(host.revision(), crypto::sha256_hex(local));
    EXPECT_EQ(read_bytes(blob()), local);
    const std::string listed = platform::json::line(vault.list_items(token));
    for (const std::string& title : acknowledged)
      EXPECT_NE(listed.find("\"" + title + "\""), std::string::npos) << title << " was lost";
    // The server's copy opens on another desktop and holds the same items.
    Mirror other(remote(), dir_ / ("other" + std::to_string(round)), user_);
    other.incoming(true);
    SecureVault second(other.store());
    const Json second_token = second.unlock("crash test passphrase").at("session");
    EXPECT_EQ(platform::json::line(second.list_items(second_token)), listed);
    second.lock();
  }
  // Over all rounds the kills came after some calls were answered.
  EXPECT_FALSE(acknowledged.empty());
  std::printf(
      "%zu calls answered; kills between calls %d, before the push landed %d, between "
      "the push and the state write %d\n",
      acknowledged.size(), between_calls, unpushed, state_lost);
  vault.lock();
}

TEST_F(BridgeCrash, ABridgeKilledDuringItsUploadsLeavesNoPartialTargetAndTheNextUploadIsWhole) {
  std::string data(26 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) >> 7);
  write_bytes(dir_ / "big.zip", data);
  const Path target =
      home_ / "exchange" / "inbox" / crypto::sha256_hex((dir_ / "big.zip").string()) / "big.zip";
  for (int round = 0; round < rounds(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::filesystem::remove(target);
    // Each restore uploads the file in five chunks (the restore itself then refuses it).
    std::vector<Json> calls;
    for (int i = 0; i < 10; ++i)
      calls.push_back(Json{
          {"name", "restore_backup"},
          {"arguments",
           {{"path", (dir_ / "big.zip").string()}, {"destination", "r" + std::to_string(i)}}}});
    Bridge bridge;
    start_bridge(bridge, dir_ / "cache", calls);
    EXPECT_EQ(kill_bridge(bridge, 100, 2500), 128 + SIGKILL) << "the bridge ended on its own";
    if (std::filesystem::exists(target)) {
      EXPECT_TRUE(read_bytes(target) == data) << "a partial upload was taken as the target";
    }
    Transfers transfers(remote());
    EXPECT_EQ(transfers.upload((dir_ / "big.zip").string(), MAX_BACKUP), target.string());
    EXPECT_TRUE(read_bytes(target) == data);
  }
}

TEST_F(BridgeCrash, ADesktopKilledDuringItsPullsAndPushesLosesNoCiphertextAndEitherWayOutIsInStep) {
  const Path cache = dir_ / "cache";
  int conflicts = 0;
  for (int round = 0; round < rounds(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The desktop: pull (the other device's copy replaces the local one, kept aside), change,
      // push; when both changed it takes the server's copy, until killed.
      try {
        Mirror mirror(remote(), cache, user_);
        for (int i = 0;; ++i) {
          auto guard = mirror.transaction();
          try {
            mirror.incoming(true);
          } catch (const RemoteError& refused) {
            if (refused.status != 409) throw;
            mirror.keep_server();
          }
          platform::fs::replace_atomic(
              mirror.path, sealed("desktop " + std::to_string(round) + " " + std::to_string(i)),
              0600);
          try {
            mirror.out();
          } catch (const RemoteError& refused) {
            if (refused.status != 409) throw;
          }
        }
      } catch (...) {
        ::_exit(3);
      }
    }
    // Another device pushes its own copies meanwhile.
    std::atomic<bool> stop{false};
    std::thread other([&] {
      Remote r = remote();
      for (int j = 0; !stop; ++j) {
        try {
          const std::string current = r.json("/api/secure-blob").value("revision", std::string());
          r.json(
              "/api/secure-blob",
              Json{{"revision", current},
                   {"data_base64", crypto::base64_encode(sealed("other " + std::to_string(round) +
                                                                " " + std::to_string(j)))}},
              "PUT");
        } catch (const RemoteError&) {
          // the desktop pushed in between
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
      }
    });
    std::this_thread::sleep_for(random_wait(150, 1500));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    stop = true;
    other.join();
    ASSERT_TRUE(WIFSIGNALED(status)) << "the desktop process ended on its own: " << status;

    Mirror mirror(remote(), cache, user_);
    const Path kept = mirror.folder / ".secure-vault.enc.previous";
    // No ciphertext lost or torn: every copy on either side is a whole file that one side wrote.
    for (const Path& file : {mirror.path, kept, blob(), server_previous()}) {
      if (auto bytes = bytes_at(file)) {
        EXPECT_NE(sealed_tag(*bytes), "") << file << " is not a whole ciphertext file";
      } else {
        EXPECT_NE(file, blob()) << "the server's blob is gone";
      }
    }
    // The next sync; when both changed, keep the server's copy (even rounds) or this one (odd).
    try {
      mirror.incoming(true);
    } catch (const RemoteError& refused) {
      ASSERT_EQ(refused.status, 409) << refused.what();
      ++conflicts;
      const std::string local = read_bytes(mirror.path), server = read_bytes(blob());
      if (round % 2 == 0) {
        mirror.keep_server();
        EXPECT_EQ(read_bytes(mirror.path), server);
        EXPECT_EQ(read_bytes(kept), local) << "the unsynced local copy was not kept aside";
      } else {
        mirror.keep_local();
        EXPECT_EQ(read_bytes(blob()), local);
        EXPECT_EQ(read_bytes(server_previous()), server) << "the server's copy was not kept";
      }
    }
    const std::string local = read_bytes(mirror.path);
    EXPECT_EQ(mirror.revision(), crypto::sha256_hex(local));
    EXPECT_EQ(read_bytes(blob()), local);
  }
  std::printf("both changed after %d of %d kills\n", conflicts, rounds());
}

TEST_F(BridgeCrash, AHostKilledDuringItsSecurePushesIsInStepAfterItsRestartWithNothingLost) {
  const Path cache = dir_ / "host-cache";
  const std::string passphrase = "host crash passphrase";
  // Only to name the host's mirror files and read its state.
  Mirror mirror(remote(), cache, user_);
  std::unique_ptr<testing::WebProcess> host;
  std::string cookie, session;
  auto secure = [&](const std::string& action, const Json& body) {
    return testing::http({"POST",
                          host->url("/api/secure/" + action),
                          {"Content-Type: application/json", "Origin: " + host->origin(),
                           "Cookie: " + cookie, "X-TSL-Secure-Session: " + session},
                          platform::json::line(body),
                          20000});
  };
  // A host (again) on the same cache folder, signed in, its vault unlocked.
  auto open_host = [&](bool create) {
    host = std::make_unique<testing::WebProcess>(
        std::vector<std::string>{"client", "--server", origin_, "--cache", cache.string(), "--port",
                                 "0"},
        dir_ / "host.log", "TSL interface: http://127.0.0.1:");
    cookie = testing::sign_in(*host, "alice", "correct horse battery");
    session.clear();
    const testing::HttpAnswer opened =
        secure("unlock", Json{{"password", passphrase}, {"create", create}});
    ASSERT_EQ(opened.status, 200) << opened.body;
    session = opened.json().value("session", std::string());
  };
  open_host(true);
  std::set<std::string> acknowledged;
  int unpushed = 0, state_lost = 0;
  for (int round = 0; round < rounds(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The desktop window stores items as fast as the host answers; every answer comes after
    // the host's push.
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::thread window([&] {
      for (int i = 0; !stop; ++i) {
        const std::string title = "host-" + std::to_string(round) + "-" + std::to_string(i);
        try {
          const testing::HttpAnswer stored =
              secure("put", Json{{"title", title}, {"username", "alice"}, {"secret", "s3cret"}});
          if (stored.status != 200) return;
        } catch (const std::exception&) {
          return;  // the host is gone
        }
        std::lock_guard<std::mutex> guard(mutex);
        acknowledged.insert(title);
      }
    });
    std::this_thread::sleep_for(random_wait(300, 2000));
    EXPECT_EQ(host->stop(SIGKILL), 128 + SIGKILL);
    stop = true;
    window.join();
    host.reset();
    const std::string local = read_bytes(mirror.path);
    EXPECT_TRUE(whole_envelope(local));
    EXPECT_TRUE(whole_envelope(read_bytes(blob())));
    if (mirror.revision() != crypto::sha256_hex(local))
      ++(read_bytes(blob()) == local ? state_lost : unpushed);

    // The restarted host's unlock pushes a change it never pushed and finds a push whose state
    // write was lost in step.
    open_host(false);
    EXPECT_EQ(read_bytes(mirror.path), local);
    EXPECT_EQ(mirror.revision(), crypto::sha256_hex(local));
    EXPECT_EQ(read_bytes(blob()), local);
    const testing::HttpAnswer list = secure("list", Json::object());
    ASSERT_EQ(list.status, 200) << list.body;
    std::set<std::string> titles;
    const Json listing = list.json();  // kept: the loop must not walk a temporary's member
    for (const Json& item : listing.at("items")) titles.insert(item.at("title").get<std::string>());
    for (const std::string& title : acknowledged)
      EXPECT_TRUE(titles.count(title)) << title << " was lost";
    // The server's copy opens on another desktop with the same items.
    Mirror other(remote(), dir_ / ("other" + std::to_string(round)), user_);
    other.incoming(true);
    SecureVault second(other.store());
    const Json second_token = second.unlock(passphrase).at("session");
    std::set<std::string> there;
    const Json second_listing = second.list_items(second_token);
    for (const Json& item : second_listing.at("items"))
      there.insert(item.at("title").get<std::string>());
    second.lock();
    EXPECT_EQ(there, titles);
  }
  EXPECT_FALSE(acknowledged.empty());
  std::printf(
      "%zu changes answered; kills before the push landed %d, between the push and the "
      "state write %d\n",
      acknowledged.size(), unpushed, state_lost);
}

}  // namespace
}  // namespace tessalin
