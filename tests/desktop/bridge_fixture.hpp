/*
 * Runs a fresh server for each test and gives tests the handles they need to check both ends of
 * the bridge. SetUp starts the server, creates the user, then issues the tokens, since each step
 * uses the one before it. Tests turn a token into a client with remote() and read the server's own
 * files through home_ and blob(). failure_of turns an expected exception into text that can be
 * compared with an exact message.
 */
#pragma once
// The desktop bridge tests' fixture: a central server running in the test process on a loopback
// port, one user with a session, a full MCP token and a read-only one.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tessalin/api/api.hpp"
#include "tessalin/central/server.hpp"
#include "tessalin/desktop/mirror.hpp"
#include "tessalin/desktop/remote_serve.hpp"
#include "tessalin/files/files.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/secure/agent_broker.hpp"
#include "tessalin/secure/secure_vault.hpp"
#include "tessalin/store/store.hpp"
#include "tests/support/support.hpp"

namespace tessalin::bridge_testing {

namespace crypto = platform::crypto;
using Path = std::filesystem::path;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

inline const std::string SERVER_CONFLICT =
    "Encrypted vault changed on another device; lock and reload before retrying";
inline const std::string UNLOCKED_CONFLICT =
    "The encrypted vault changed on another device. Lock and reopen it.";
inline const std::string PASSPHRASE = "bridge test passphrase";

// A ciphertext file of the vault file's shape; `tag` makes each one different.
inline std::string ciphertext(const std::string& tag) {
  return "{\"version\": 1, \"salt\": \"" + crypto::base64_encode(std::string(32, 's')) +
         "\", \"nonce\": \"" + crypto::base64_encode(std::string(12, 'n')) +
         "\", \"ciphertext\": \"" + crypto::base64_encode("ciphertext of " + tag) + "\"}";
}

// A different std::exception comes back with a prefix and a normal return as a marker, so a
// mismatch shows in the comparison. Anything not derived from std::exception passes through.
template <typename Failure, typename Body>
std::string failure_of(Body body) {
  try {
    body();
  } catch (const Failure& failure) {
    return failure.what();
  } catch (const std::exception& other) {
    return std::string("other failure: ") + other.what();
  }
  return "<no failure>";
}

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, so the origin is read from the server.
    server_ = create_central_server(dir_ / "data", 0, "127.0.0.1");
    server_->start();
    origin_ = server_->public_origin();
    Tenants& tenants = server_->tenants();
    tenants.create_user("alice", "correct horse battery");
    uid_ = tenants.db().find_user("alice")->id;
    auto tenant = tenants.context(uid_);
    home_ = tenant->home;
    session_ = tenants.issue(*tenant);
    mcp_ = tenants.issue(*tenant, "mcp", "agent");
    Json readonly = Json::array();
    // A tool without the hint counts as writing and is left out, which is why this token is
    // refused "ingest".
    for (const auto& [name, row] : TOOLS().items())
      if (row["annotations"].value("readOnlyHint", false)) readonly.push_back(name);
    readonly_ = tenants.issue(*tenant, "mcp", "reader", readonly);
    user_ = Remote(origin_, session_).user();
  }
  void TearDown() override { server_->close(); }

  Remote remote(const std::string& token = "") const {
    return Remote(origin_, token.empty() ? session_ : token);
  }
  Path blob() const { return home_ / "vault" / ".secure-vault.enc"; }

  // Declared before server_, so it is destroyed after the server whose data lies inside it.
  TempDir dir_;
  std::unique_ptr<CentralServer> server_;
  std::string origin_, uid_, session_, mcp_, readonly_;
  Path home_;
  Json user_;
};

}  // namespace tessalin::bridge_testing
