// The mirror's pull under I/O errors: the file layer's fault seam fails the Nth file operation of
// this process (once, or it and every later one) for N = 1, 2, ... over each way the mirror
// replaces or removes its local ciphertext (a pull of a changed copy, a pull of a copy deleted on
// the server, keep_server over an unsynced change), until the operation succeeds. The server runs
// in a process of its own, so that only the desktop's operations are counted. After every failure
// the old local ciphertext is still whole (in place, or kept aside as the previous copy, next to
// the new one), no temporary is left, and a retry brings the mirror in step with nothing lost.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessalin/central/tenants.hpp"
#include "tessalin/desktop/mirror.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/fs.hpp"
#include "tests/support/child.hpp"
#include "tests/support/https_rig.hpp"
#include "tests/support/support.hpp"

namespace tessalin {
namespace {

namespace crypto = platform::crypto;
namespace fs = platform::fs;
using Path = std::filesystem::path;
using testing::Child;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

std::string ciphertext(const std::string& tag) {
  return "{\"version\": 1, \"salt\": \"" + crypto::base64_encode(std::string(32, 's')) +
         "\", \"nonce\": \"" + crypto::base64_encode(std::string(12, 'n')) +
         "\", \"ciphertext\": \"" + crypto::base64_encode("ciphertext of " + tag) + "\"}";
}

std::optional<std::string> bytes_at(const Path& path) {
  if (!std::filesystem::exists(path)) return std::nullopt;
  return read_bytes(path);
}

class MirrorFaults : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    fs::fault::reset();
    {
      TenantsOptions options;
      options.warm = false;
      Tenants tenants(dir_ / "data", std::move(options));
      tenants.create_user("alice", "correct horse battery");
      auto tenant = tenants.context(tenants.db().find_user("alice")->id);
      home_ = tenant->home;
      session_ = tenants.issue(*tenant);
    }
    const unsigned short port = testing::free_port();
    origin_ = "http://127.0.0.1:" + std::to_string(port);
    server_ = std::make_unique<Child>(
        std::vector<std::string>{"server", "--data-root", (dir_ / "data").string(), "--port",
                                 std::to_string(port)},
        TSL_BINARY);
    ASSERT_EQ(server_->line(), "TSL central API: " + origin_);
    user_ = Remote(origin_, session_).user();
  }
  void TearDown() override { fs::fault::reset(); }

  Remote remote() const { return Remote(origin_, session_); }
  Path blob() const { return home_ / "vault" / ".secure-vault.enc"; }

  // One way of replacing the local copy: `before` leaves the desktop as each run starts (its
  // ciphertext `old`, its state), `act` is the operation swept, `expected` what the local copy is
  // once it succeeded (nullopt: removed).
  struct Case {
    std::string name;
    std::string old;
    std::function<void(Mirror&)> before;
    std::function<void(Mirror&)> act;
    std::optional<std::string> expected;
  };

  void sweep(const Case& c) {
    SCOPED_TRACE(c.name);
    Mirror mirror(remote(), dir_ / ("desktop-" + c.name), user_);
    const Path kept = mirror.folder / ".secure-vault.enc.previous";
    const std::string& old = c.old;
    for (std::uint64_t n = 1; n < 80; ++n) {
      SCOPED_TRACE("failing operation " + std::to_string(n));
      std::filesystem::remove(kept);
      std::filesystem::remove(mirror.path);
      std::filesystem::remove(mirror.state);
      c.before(mirror);
      fs::fault::reset();
      fs::fault::fail_at(n, GetParam());
      bool failed = false;
      try {
        c.act(mirror);
      } catch (const IoFailure& failure) {
        failed = true;
        EXPECT_NE(std::string(failure.what()).find(mirror.folder.string()), std::string::npos)
            << failure.what();
      }
      const std::uint64_t made = fs::fault::operations();
      fs::fault::reset();
      for (const auto& name : testing::entries(mirror.folder))
        EXPECT_FALSE(name.starts_with(".tmp-")) << "left behind: " << name;
      const auto local = bytes_at(mirror.path);
      const auto previous = bytes_at(kept);
      if (!failed) {
        EXPECT_EQ(local, c.expected);
        EXPECT_EQ(mirror.revision(), crypto::sha256_hex(local.value_or("")));
        EXPECT_GT(made, 4u);
        std::printf("%s: %llu file operations swept\n", c.name.c_str(),
                    static_cast<unsigned long long>(made));
        return;
      }
      // The old copy is whole, in place or kept aside; the local file is the old or the new one.
      EXPECT_TRUE(local == old || previous == old) << "the old local ciphertext was lost";
      EXPECT_TRUE(!local || local == old || local == c.expected) << *local;
      EXPECT_TRUE(!previous || previous == old) << *previous;
      // A retry without faults ends in step with the old copy kept aside.
      c.act(mirror);
      EXPECT_EQ(bytes_at(mirror.path), c.expected);
      EXPECT_EQ(bytes_at(kept), old);
      EXPECT_EQ(mirror.revision(), crypto::sha256_hex(bytes_at(mirror.path).value_or("")));
    }
    ADD_FAILURE() << "never succeeded";
  }

  TempDir dir_;
  std::string origin_, session_;
  Path home_;
  Json user_;
  std::unique_ptr<Child> server_;
};

TEST_P(MirrorFaults, EveryFailingStepOfAPullLeavesTheOldLocalCiphertextWhole) {
  // The desktop synced "old"; another device then pushed "new" over it.
  Mirror other(remote(), dir_ / "other", user_);
  write_bytes(other.path, ciphertext("old"));
  other.out();
  const std::string old_revision = other.revision();
  write_bytes(other.path, ciphertext("new"));
  other.out();
  const std::string new_revision = other.revision();
  auto synced_old = [&](Mirror& mirror) {
    write_bytes(mirror.path, ciphertext("old"));
    atomic_json(mirror.state, Json{{"revision", old_revision}});
  };
  sweep({"pull", ciphertext("old"), synced_old, [](Mirror& mirror) { mirror.incoming(true); }, ciphertext("new")});
  // An unsynced local change ("old" over a state that names no local copy), given up for the
  // server's copy.
  sweep({"keep-server", ciphertext("old"),
         [&](Mirror& mirror) {
           write_bytes(mirror.path, ciphertext("old"));
           atomic_json(mirror.state, Json{{"revision", crypto::sha256_hex("")}});
         },
         [](Mirror& mirror) { mirror.keep_server(); }, ciphertext("new")});
  EXPECT_EQ(other.revision(), new_revision);

  // The operator removed the server's blob: a locked mirror removes its copy, keeping it aside.
  std::filesystem::remove(blob());
  sweep({"pull-deleted", ciphertext("new"),
         [&](Mirror& mirror) {
           write_bytes(mirror.path, ciphertext("new"));
           atomic_json(mirror.state, Json{{"revision", new_revision}});
         },
         [](Mirror& mirror) { mirror.incoming(true); }, std::nullopt});
}

INSTANTIATE_TEST_SUITE_P(OnceOrPersistent, MirrorFaults, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Persistent" : "Once"; });

}  // namespace
}  // namespace tessalin
