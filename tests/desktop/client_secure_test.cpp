// The credential vault of the desktop host over its mirror, with a running `tessalin server` and
// two `tessalin client` hosts (their own cache folders), all real processes: a vault made and
// changed on desktop A reaches desktop B as ciphertext only; both changed gives the 409 with the
// two recovery choices, each of which brings both desktops to one state and keeps the other
// version aside; locking never needs the mirror in step; sign-out locks every vault even when the
// server is gone; and an agent's remote-serve on desktop A uses that host's broker.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <tuple>
#include <string>
#include <vector>

#include "tessalin/platform/crypto.hpp"
#include "tessalin/secure/secure_vault.hpp"
#include "tessalin/store/store.hpp"
#include "tests/support/https_rig.hpp"
#include "tests/support/support.hpp"
#include "tests/web/web_client.hpp"

namespace tessalin {
namespace {

using namespace testing;
namespace crypto = platform::crypto;
using Path = std::filesystem::path;

const std::string PASSWORD = "correct horse battery";
const std::string PASSPHRASE = "desktop vault passphrase";
const std::string BOTH_CHANGED =
    "The credential vault changed on this desktop and on another device. Keep one copy; the "
    "other is kept aside on this desktop.";
const std::string UNLOCKED_CONFLICT =
    "The encrypted vault changed on another device. Lock and reopen it.";
const Json RECOVERY = Json::array({"keep_server", "keep_local"});

std::string cookie_of(const HttpAnswer& answer) {
  std::string cookie = answer.header("Set-Cookie");
  return cookie.substr(0, cookie.find(';'));
}

// The secret in every encoding a careless writer could leave it in: raw, hex, Base64 and
// Base64url at each of the three alignments.
std::vector<std::string> encodings(const std::string& secret) {
  std::vector<std::string> forms = {secret, crypto::hex(secret)};
  for (std::size_t shift = 0; shift < 3; ++shift) {
    std::string encoded = crypto::base64_encode(std::string(shift, 'x') + secret);
    forms.push_back(encoded.substr(4, encoded.size() - 8));
    std::string url = crypto::base64url_encode(std::string(shift, 'x') + secret);
    forms.push_back(url.substr(4, url.size() - 8));
  }
  return forms;
}

// The titles of the items in a ciphertext file, opened with the passphrase in a folder of its own.
std::vector<std::string> titles_in(const std::string& ciphertext, const Path& folder) {
  std::filesystem::create_directories(folder);
  write_bytes(folder / ".secure-vault.enc", ciphertext);
  ::chmod((folder / ".secure-vault.enc").c_str(), 0600);
  Store store(folder);
  SecureVault vault(store);
  const Json token = vault.unlock(PASSPHRASE).at("session");
  std::vector<std::string> titles;
  const Json listing = vault.list_items(token);
  for (const Json& item : listing.at("items"))
    titles.push_back(item.at("title").get<std::string>());
  vault.lock();
  return titles;
}

bool holds(const std::vector<std::string>& titles, const std::string& title) {
  return std::find(titles.begin(), titles.end(), title) != titles.end();
}

class ClientSecure : public ::testing::Test {
 protected:
  void SetUp() override {
    Outcome made = run_tessalin(
        {"server-user", "alice", "--data-root", (dir_ / "data").string(), "--password-stdin"},
        platform::json::line(Json(PASSWORD)));
    ASSERT_EQ(made.status, 0) << made.err;
    server_port_ = free_port();
    start_server();
    a_ = start_client(dir_ / "cache-a", "a");
    b_ = start_client(dir_ / "cache-b", "b");
    cookie_a_ = sign_in(*a_);
    cookie_b_ = sign_in(*b_);
  }

  void start_server() {
    server_ = std::make_unique<WebProcess>(
        std::vector<std::string>{"server", "--data-root", (dir_ / "data").string(), "--port",
                                 std::to_string(server_port_)},
        dir_ / "server.log", "TSL central API: http://127.0.0.1:");
  }
  std::unique_ptr<WebProcess> start_client(const Path& cache, const std::string& name) {
    return std::make_unique<WebProcess>(
        std::vector<std::string>{"client", "--server", server_->origin(), "--cache",
                                 cache.string(), "--port", "0"},
        dir_ / ("client-" + name + ".log"), "TSL interface: http://127.0.0.1:");
  }
  std::string sign_in(const WebProcess& client) {
    HttpAnswer in = http({"POST", client.url("/api/auth/login"), {"Content-Type: application/json"},
                          platform::json::line(Json{{"username", "alice"}, {"password", PASSWORD}})});
    EXPECT_EQ(in.status, 200) << in.body;
    return cookie_of(in);
  }

  // POST "/api/secure/<action>" as the desktop window sends it.
  HttpAnswer secure(const WebProcess& client, const std::string& cookie, const std::string& action,
                    const Json& body = Json::object(), const std::string& session = "") {
    std::vector<std::string> headers = {"Content-Type: application/json",
                                        "Origin: " + client.origin(), "Cookie: " + cookie};
    if (!session.empty()) headers.push_back("X-TSL-Secure-Session: " + session);
    return http({"POST", client.url("/api/secure/" + action), headers, platform::json::line(body)});
  }
  std::string unlock(const WebProcess& client, const std::string& cookie, bool create = false) {
    HttpAnswer opened =
        secure(client, cookie, "unlock", Json{{"password", PASSPHRASE}, {"create", create}});
    EXPECT_EQ(opened.status, 200) << opened.body;
    return opened.status == 200 ? opened.json().value("session", std::string()) : std::string();
  }
  std::string put(const WebProcess& client, const std::string& cookie, const std::string& session,
                  const std::string& title, const std::string& secret = "s3cret value") {
    HttpAnswer stored = secure(client, cookie, "put",
                               Json{{"title", title}, {"username", "alice"}, {"secret", secret}},
                               session);
    EXPECT_EQ(stored.status, 200) << stored.body;
    return stored.status == 200 ? stored.json().value("id", std::string()) : std::string();
  }
  std::vector<std::string> listed(const WebProcess& client, const std::string& cookie,
                                  const std::string& session) {
    HttpAnswer list = secure(client, cookie, "list", Json::object(), session);
    EXPECT_EQ(list.status, 200) << list.body;
    std::vector<std::string> titles;
    const Json answer = list.status == 200 ? list.json() : Json::object();
    if (answer.contains("items"))
      for (const Json& item : answer.at("items"))
        titles.push_back(item.at("title").get<std::string>());
    return titles;
  }
  void expect_both_changed(const HttpAnswer& answer) {
    EXPECT_EQ(answer.status, 409) << answer.body;
    EXPECT_EQ(answer.json(), (Json{{"error", BOTH_CHANGED}, {"recovery", RECOVERY}}));
  }

  // The server's ciphertext of alice (the only tenant), "" before there is one.
  std::string blob() const {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_ / "data"))
      if (entry.path().filename() == ".secure-vault.enc" &&
          entry.path().parent_path().filename() == "vault")
        return read_bytes(entry.path());
    return "";
  }
  // The one mirror folder of a cache.
  Path mirror_of(const Path& cache) const {
    for (const auto& entry : std::filesystem::directory_iterator(cache / "secure-cache"))
      return entry.path();
    return {};
  }
  // A change to desktop B's local ciphertext that never reached the server, as a push that failed
  // (or a host that died before it) leaves it: B's vault opened beside its host.
  void unpushed_change_on_b(const std::string& title) {
    Store store(mirror_of(dir_ / "cache-b"));
    SecureVault vault(store);
    const Json token = vault.unlock(PASSPHRASE).at("session");
    vault.put_item(token, title, "alice", "kept on b");
    vault.lock();
  }

  TempDir dir_;
  unsigned short server_port_ = 0;
  std::unique_ptr<WebProcess> server_, a_, b_;
  std::string cookie_a_, cookie_b_;
};

TEST_F(ClientSecure, AVaultMadeOnOneDesktopReachesTheOtherAsCiphertextOnly) {
  HttpAnswer status = secure(*a_, cookie_a_, "status");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.json().value("initialized", true), false);
  EXPECT_EQ(blob(), "");

  const std::string canary = "canary-" + crypto::hex(crypto::random_bytes(12));
  const std::string session = unlock(*a_, cookie_a_, true);
  put(*a_, cookie_a_, session, "Mail login", canary);
  const std::string first = blob();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first, read_bytes(mirror_of(dir_ / "cache-a") / ".secure-vault.enc"));
  put(*a_, cookie_a_, session, "Second login");
  EXPECT_NE(blob(), first);
  for (const std::string& form : encodings(canary))
    for (const std::string& text : {first, blob()})
      EXPECT_EQ(text.find(form), std::string::npos) << form;
  // The mirror holds ciphertext and sync state only: no record, no account, no plain item.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_ / "cache-a")) {
    if (!entry.is_regular_file()) continue;
    for (const std::string& form : encodings(canary)) {
      EXPECT_EQ(read_bytes(entry.path()).find(form), std::string::npos) << entry.path();
    }
  }

  // The host that holds the open vault can leave no core file of it.
  const std::string limits = read_bytes("/proc/" + std::to_string(a_->pid()) + "/limits");
  const std::size_t core = limits.find("Max core file size");
  ASSERT_NE(core, std::string::npos);
  std::istringstream words(limits.substr(core + 18, limits.find('\n', core) - core - 18));
  std::string soft, hard;
  words >> soft >> hard;
  EXPECT_EQ(soft + " " + hard, "0 0");

  // Desktop B unlocks its own mirror and reads the secret.
  const std::string other = unlock(*b_, cookie_b_);
  EXPECT_EQ(listed(*b_, cookie_b_, other), (std::vector<std::string>{"Mail login", "Second login"}));
  HttpAnswer items = secure(*b_, cookie_b_, "list", Json::object(), other);
  const std::string id = items.json()["items"][0]["id"];
  HttpAnswer read = secure(*b_, cookie_b_, "read", Json{{"identifier", id}}, other);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.json().value("secret", std::string()), canary);

  // The reused routes' own refusals pass through the host unchanged.
  const std::vector<std::tuple<std::string, Json, std::string, long, std::string>> refusals = {
      {"list", Json::object(), "", 403, "Unlock the secure vault in this browser first."},
      {"put", Json{{"title", "x"}, {"kind", "y"}}, other, 400, "Unsupported secure vault fields"},
      {"nothing", Json::object(), other, 400, "Unknown secure vault action"},
      {"recover", Json{{"keep", "both"}}, other, 400,
       "Choose to keep the server's copy or this desktop's copy"},
      {"recover", Json{{"keep", "server"}, {"x", 1}}, other, 400, "Unsupported secure vault fields"},
      {"recover", Json{{"keep", "server"}}, other, 409,
       "The credential vault has no conflicting changes to resolve"},
  };
  for (const auto& [action, body, token, code, message] : refusals) {
    HttpAnswer refused = secure(*b_, cookie_b_, action, body, token);
    EXPECT_EQ(refused.status, code) << action << " " << refused.body;
    EXPECT_EQ(refused.json(), (Json{{"error", message}})) << action;
  }
  HttpAnswer foreign = http({"POST", b_->url("/api/secure/status"),
                             {"Content-Type: application/json", "Cookie: " + cookie_b_},
                             std::string("{}")});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.json(), (Json{{"error", "Secure vault requests require the local app origin."}}));
  HttpAnswer anonymous = secure(*b_, "tsl_remote_x=none", "status");
  EXPECT_EQ(anonymous.status, 401);
}

TEST_F(ClientSecure, LockingNeverWaitsForTheMirrorAndStatusFetchesForALockedVault) {
  const std::string a = unlock(*a_, cookie_a_, true);
  put(*a_, cookie_a_, a, "First");
  const std::string b = unlock(*b_, cookie_b_);
  put(*b_, cookie_b_, b, "From B");
  // A is open and the server's copy changed: every route but lock answers the open vault's 409.
  for (const std::string action : {"status", "list"}) {
    HttpAnswer refused = secure(*a_, cookie_a_, action, Json::object(), a);
    EXPECT_EQ(refused.status, 409) << action;
    EXPECT_EQ(refused.json(), (Json{{"error", UNLOCKED_CONFLICT}})) << action;
  }
  HttpAnswer locked = secure(*a_, cookie_a_, "lock");
  ASSERT_EQ(locked.status, 200) << locked.body;
  EXPECT_EQ(locked.json(), (Json{{"locked", true}}));
  // Locked, the new ciphertext came down (the lock pulled it; a status would have as well).
  EXPECT_EQ(read_bytes(mirror_of(dir_ / "cache-a") / ".secure-vault.enc"), blob());
  put(*b_, cookie_b_, b, "Again from B");
  HttpAnswer status = secure(*a_, cookie_a_, "status");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.json().value("locked", false), true);
  EXPECT_EQ(read_bytes(mirror_of(dir_ / "cache-a") / ".secure-vault.enc"), blob());
  const std::string again = unlock(*a_, cookie_a_);
  EXPECT_EQ(listed(*a_, cookie_a_, again),
            (std::vector<std::string>{"First", "From B", "Again from B"}));
}

TEST_F(ClientSecure, BothChangedOffersTwoRecoveriesAndEachKeepsTheOtherVersionAside) {
  const std::string a = unlock(*a_, cookie_a_, true);
  put(*a_, cookie_a_, a, "First");
  const std::string b = unlock(*b_, cookie_b_);
  ASSERT_EQ(secure(*b_, cookie_b_, "lock").status, 200);
  const Path mirror_a = mirror_of(dir_ / "cache-a"), mirror_b = mirror_of(dir_ / "cache-b");

  // Round 1: B keeps its own copy.
  unpushed_change_on_b("Offline on B");
  put(*a_, cookie_a_, a, "Meanwhile on A");
  const std::string a_version = blob();
  const std::string b_version = read_bytes(mirror_b / ".secure-vault.enc");
  for (const std::string action : {"status", "unlock", "list"})
    expect_both_changed(secure(*b_, cookie_b_, action,
                               action == "unlock" ? Json{{"password", PASSPHRASE}} : Json::object(),
                               b));
  // Locking still works, and the state stays as it was.
  EXPECT_EQ(secure(*b_, cookie_b_, "lock").json(), (Json{{"locked", true}}));
  EXPECT_EQ(read_bytes(mirror_b / ".secure-vault.enc"), b_version);

  HttpAnswer kept = secure(*b_, cookie_b_, "recover", Json{{"keep", "local"}});
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(kept.json().value("locked", false), true);
  EXPECT_EQ(kept.json().value("initialized", false), true);
  EXPECT_EQ(blob(), b_version);
  EXPECT_EQ(read_bytes(mirror_b / ".secure-vault.enc.previous"), a_version);
  // A was open on its own copy: the server's changed, so A locks and reopens on B's copy.
  EXPECT_EQ(secure(*a_, cookie_a_, "status").status, 409);
  ASSERT_EQ(secure(*a_, cookie_a_, "lock").status, 200);
  const std::string a2 = unlock(*a_, cookie_a_);
  EXPECT_EQ(listed(*a_, cookie_a_, a2), (std::vector<std::string>{"First", "Offline on B"}));
  EXPECT_EQ(read_bytes(mirror_a / ".secure-vault.enc"), blob());
  EXPECT_EQ(read_bytes(mirror_a / ".secure-vault.enc.previous"), a_version);
  // Nothing lost: A's item lives on in the copy set aside.
  EXPECT_TRUE(holds(titles_in(read_bytes(mirror_b / ".secure-vault.enc.previous"), dir_ / "look1"),
                    "Meanwhile on A"));

  // Round 2: B takes the server's copy.
  unpushed_change_on_b("Second offline on B");
  put(*a_, cookie_a_, a2, "Second on A");
  const std::string b_second = read_bytes(mirror_b / ".secure-vault.enc");
  expect_both_changed(secure(*b_, cookie_b_, "status"));
  HttpAnswer taken = secure(*b_, cookie_b_, "recover", Json{{"keep", "server"}});
  ASSERT_EQ(taken.status, 200) << taken.body;
  EXPECT_EQ(taken.json().value("locked", false), true);
  EXPECT_EQ(read_bytes(mirror_b / ".secure-vault.enc"), blob());
  EXPECT_EQ(read_bytes(mirror_b / ".secure-vault.enc.previous"), b_second);
  EXPECT_TRUE(holds(titles_in(b_second, dir_ / "look2"), "Second offline on B"));
  const std::string b2 = unlock(*b_, cookie_b_);
  EXPECT_EQ(listed(*b_, cookie_b_, b2),
            (std::vector<std::string>{"First", "Offline on B", "Second on A"}));
  EXPECT_EQ(listed(*a_, cookie_a_, a2),
            (std::vector<std::string>{"First", "Offline on B", "Second on A"}));
}

TEST_F(ClientSecure, SignOutLocksEveryVaultEvenWhenTheServerIsGone) {
  const std::string a = unlock(*a_, cookie_a_, true);
  put(*a_, cookie_a_, a, "First");
  const std::string b = unlock(*b_, cookie_b_);
  const Path mirror_b = mirror_of(dir_ / "cache-b");

  ASSERT_EQ(server_->stop(SIGKILL), 128 + SIGKILL);
  // B holds a change the server has not seen when the server goes away.
  unpushed_change_on_b("Unpushed on B");
  const std::string pending = read_bytes(mirror_b / ".secure-vault.enc");
  for (auto [client, cookie] : {std::pair{a_.get(), cookie_a_}, std::pair{b_.get(), cookie_b_}}) {
    HttpAnswer out = http({"POST", client->url("/api/auth/logout"),
                           {"Content-Type: application/json", "Cookie: " + cookie},
                           std::string("{}")});
    EXPECT_EQ(out.status, 503) << out.body;
    EXPECT_EQ(out.json(), (Json{{"error", "Cannot reach the configured server"},
                                {"code", "server_unavailable"}}));
  }
  // The sessions survived (the server never heard of the sign-out); the vaults did not.
  start_server();
  HttpAnswer status_a = secure(*a_, cookie_a_, "status");
  ASSERT_EQ(status_a.status, 200) << status_a.body;
  EXPECT_EQ(status_a.json().value("locked", false), true);
  EXPECT_EQ(secure(*a_, cookie_a_, "list", Json::object(), a).status, 403);
  HttpAnswer status_b = secure(*b_, cookie_b_, "status");
  ASSERT_EQ(status_b.status, 200) << status_b.body;
  EXPECT_EQ(status_b.json().value("locked", false), true);
  // B's change stayed on B and went up with its next request.
  EXPECT_EQ(blob(), pending);

  // A sign-out whose push fails while the server answers: locked, and the answer says so.
  const std::string again = unlock(*b_, cookie_b_);
  unpushed_change_on_b("Unpushed again");
  const std::string a2 = unlock(*a_, cookie_a_);
  put(*a_, cookie_a_, a2, "Meanwhile on A");
  HttpAnswer out = http({"POST", b_->url("/api/auth/logout"),
                         {"Content-Type: application/json", "Cookie: " + cookie_b_},
                         std::string("{}")});
  ASSERT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(out.json().value("secure_sync_error", std::string()).rfind(
                "The credential vault's change on this desktop could not be synchronised; it "
                "stays on this desktop until the next sign-in: ",
                0),
            0u)
      << out.body;
  EXPECT_TRUE(holds(titles_in(read_bytes(mirror_b / ".secure-vault.enc"), dir_ / "look"),
                    "Unpushed again"));
  // Signed in again: the mirror offers the recovery, the vault is locked.
  cookie_b_ = sign_in(*b_);
  expect_both_changed(secure(*b_, cookie_b_, "status"));
  EXPECT_EQ(secure(*b_, cookie_b_, "list", Json::object(), again).status, 409);
}

TEST_F(ClientSecure, EverySignInLocksTheDesktopsVaults) {
  const std::string a = unlock(*a_, cookie_a_, true);
  put(*a_, cookie_a_, a, "First");
  ASSERT_EQ(listed(*a_, cookie_a_, a).size(), 1u);
  // Another sign-in on the same host (a second browser, the same account).
  const std::string second = sign_in(*a_);
  EXPECT_EQ(secure(*a_, second, "list", Json::object(), a).status, 403);
  EXPECT_EQ(secure(*a_, cookie_a_, "status").json().value("locked", false), true);

  // A password change locks the vault before the server is asked, whatever the server answers.
  const std::string again = unlock(*a_, second);
  ASSERT_EQ(listed(*a_, second, again).size(), 1u);
  HttpAnswer change = http({"POST", a_->url("/api/account/password"),
                            {"Content-Type: application/json", "Cookie: " + second},
                            platform::json::line(Json{{"current_password", "not the password"},
                                                      {"new_password", "a new password of length"}})});
  EXPECT_EQ(change.status, 403) << change.body;
  EXPECT_EQ(change.json().value("error", std::string()), "Incorrect current password");
  EXPECT_EQ(secure(*a_, second, "status").json().value("locked", false), true);
  EXPECT_EQ(secure(*a_, second, "list", Json::object(), again).status, 403);
}

TEST_F(ClientSecure, AnAgentsRemoteServeUsesTheHostsBrokerForSecureRun) {
  const std::string session = unlock(*a_, cookie_a_, true);
  const std::string secret = "agent-secret-" + crypto::hex(crypto::random_bytes(8));
  const std::string id = put(*a_, cookie_a_, session, "Deploy key", secret);
  HttpAnswer enabled = secure(*a_, cookie_a_, "agent-enable",
                              Json{{"item_ids", Json::array({id})}, {"manage", true}}, session);
  ASSERT_EQ(enabled.status, 200) << enabled.body;
  HttpAnswer token = http({"POST", a_->url("/api/desktop/mcp-token"),
                           {"Content-Type: application/json", "Cookie: " + cookie_a_},
                           std::string("{}")});
  ASSERT_EQ(token.status, 200) << token.body;

  TempDir work;
  write_bytes(work / "run.sh", "printf %s \"$API_TOKEN\" > seen.txt\n");
  auto bridge = [&](const Json& call) {
    const std::string lines =
        platform::json::line(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
                                  {"params", {{"protocolVersion", "2025-06-18"},
                                              {"capabilities", Json::object()},
                                              {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}}) +
        "\n" + platform::json::line(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}) +
        "\n" +
        platform::json::line(Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"},
                                  {"params", call}}) +
        "\n";
    Outcome served = run_tessalin({"remote-serve", "--server", server_->origin(), "--token-file",
                                   (dir_ / "cache-a" / "mcp-token.json").string(), "--cache",
                                   (dir_ / "cache-a").string()},
                                  lines);
    EXPECT_EQ(served.status, 0) << served.err;
    const std::string last = served.out.substr(served.out.rfind('\n', served.out.size() - 2) + 1);
    Json result = platform::json::parse(last).at("result");
    EXPECT_FALSE(result.value("isError", false)) << last;
    return result.value("structuredContent", Json::object());
  };
  Json proposed = bridge(Json{{"name", "secure_propose_action"},
                              {"arguments", {{"title", "Deploy"},
                                             {"executable", "/bin/sh"},
                                             {"argv", Json::array({"run.sh"})},
                                             {"cwd", work.path().string()},
                                             {"env", {{"API_TOKEN", id}}}}}});
  const std::string action = proposed.value("id", std::string());
  ASSERT_FALSE(action.empty()) << platform::json::line(proposed);
  ASSERT_EQ(secure(*a_, cookie_a_, "action-approve", Json{{"action_id", action}}, session).status,
            200);
  ASSERT_EQ(secure(*a_, cookie_a_, "agent-enable",
                   Json{{"item_ids", Json::array({id})}, {"action_ids", Json::array({action})}},
                   session)
                .status,
            200);
  Json ran = bridge(Json{{"name", "secure_run"}, {"arguments", {{"action_id", action}}}});
  EXPECT_EQ(ran.value("exit_code", -1), 0) << platform::json::line(ran);
  EXPECT_EQ(read_bytes(work / "seen.txt"), secret);
  EXPECT_EQ(platform::json::line(ran).find(secret), std::string::npos);
  // The proposal the agent made went up to the server with the rest of the vault.
  EXPECT_EQ(read_bytes(mirror_of(dir_ / "cache-a") / ".secure-vault.enc"), blob());
  // Locked on the desktop, the agent's broker is gone.
  ASSERT_EQ(secure(*a_, cookie_a_, "lock").status, 200);
  Json status = bridge(Json{{"name", "secure_agent_status"}, {"arguments", Json::object()}});
  EXPECT_EQ(status.value("enabled", true), false);
}

}  // namespace
}  // namespace tessalin
