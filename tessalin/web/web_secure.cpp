// The secure-vault routes: POST "/api/secure/" + action, only from the app's own origin, each
// action with the body members it allows and, except status, unlock and lock, the browser's
// session token of the vault in "X-TSL-Secure-Session".

#include <algorithm>
#include <array>
#include <mutex>
#include <string_view>

#include "tessalin/errors.hpp"
#include "tessalin/secure/agent_broker.hpp"
#include "tessalin/secure/secure_vault.hpp"
#include "tessalin/web/web.hpp"
#include "tessalin/web/web_internal.hpp"

namespace tessalin {

namespace {

// Runs one secure-vault action per POST. secure_route checks the origin, finds the action in the
// table, reads the body, refuses members the entry does not list, and has the vault check the
// session token where the entry asks for it, before run_action does the work. The table and
// run_action must agree: an action added only to the table would fall through to the approval at
// the end. Body and result are wiped before the route returns, and a successful answer is marked
// secret.
struct SecureAction {
  std::string_view name;
  bool session;  // the browser's session token must pass the vault's check first
  std::initializer_list<std::string_view> keys;
};

const std::array<SecureAction, 12> SECURE_ACTIONS = {{
    {"status", false, {}},
    {"unlock", false, {"password", "create"}},
    {"list", true, {}},
    {"read", true, {"identifier"}},
    {"put",
     true,
     {"title", "username", "secret", "note", "identifier", "revision", "file_name", "file_base64"}},
    {"archive", true, {"identifier", "revision", "archived"}},
    {"change-password", true, {"current_password", "new_password"}},
    {"agent-state", true, {}},
    {"agent-enable",
     true,
     {"item_ids", "action_ids", "manage", "generate", "minutes", "import_paths"}},
    {"agent-revoke", true, {}},
    {"action-approve", true, {"action_id", "approve"}},
    {"lock", false, {}},
}};

// The vault hands out its agents by a base type, so the cast finds out whether this build has the
// real broker; if not, the caller gets an InvalidRequest.
AgentBroker& broker_of(SecureVault& vault) {
  auto* broker = dynamic_cast<AgentBroker*>(&vault.agents());
  if (!broker) throw InvalidRequest("The agent broker is not available in this build");
  return *broker;
}

// The operation of an action, with the body's members as its named arguments.
Json run_action(SecureVault& vault, std::string_view action, const Json& body, const Json& token) {
  if (action == "status") return vault.status();
  if (action == "unlock") {
    // Required members are checked before _need reads them; the session check has already passed
    // where the table demands it.
    _needs(body, {"password"});
    return vault.unlock(_need(body, "password"), _take(body, "create", false));
  }
  if (action == "lock") return vault.lock();
  if (action == "list") return vault.list_items(token);
  if (action == "read") {
    _needs(body, {"identifier"});
    return vault.read_item(token, _need(body, "identifier"));
  }
  if (action == "put") {
    _needs(body, {"title"});
    return vault.put_item(token, _need(body, "title"), _take(body, "username", ""),
                          _take(body, "secret", ""), _take(body, "note", ""),
                          _take(body, "file_name", ""), _take(body, "file_base64", ""),
                          _take(body, "identifier"), _take(body, "revision"));
  }
  if (action == "archive") {
    _needs(body, {"identifier", "revision"});
    return vault.archive_item(token, _need(body, "identifier"), _need(body, "revision"),
                              _take(body, "archived", true));
  }
  if (action == "change-password") {
    _needs(body, {"current_password", "new_password"});
    return vault.change_password(token, _need(body, "current_password"),
                                 _need(body, "new_password"));
  }
  // Fetched only after the vault's own actions are done, so those work even when no broker is
  // available.
  AgentBroker& broker = broker_of(vault);
  if (action == "agent-state") return broker.profiles(token);
  if (action == "agent-enable") {
    _needs(body, {"item_ids"});
    return broker.enable(token, _need(body, "item_ids"), _take(body, "action_ids"),
                         _take(body, "manage", false), _take(body, "generate", false),
                         _take(body, "minutes", 15), _take(body, "import_paths"));
  }
  if (action == "agent-revoke") {
    // Every caller of revoke holds the vault's mutex.
    std::lock_guard guard(vault._mutex());
    return broker.revoke();
  }
  // Only action-approve gets here, since the table admits no other name that is not matched above.
  _needs(body, {"action_id"});
  return broker.approve(token, _need(body, "action_id"), _take(body, "approve", true));
}

}  // namespace

void Handler::secure_route() {
  auto given_origin = request.header("Origin");
  // A missing Origin is refused here, although trusted accepts one.
  if (!given_origin || *given_origin != origin()) {
    send(403, Json{{"error", "Secure vault requests require the local app origin."}});
    return;
  }
  SecureVault* vault = secure();
  if (!vault) {
    send(503, Json{{"error", "The secure vault is not available in this build"}});
    return;
  }
  const std::string_view action =
      std::string_view(request.target).substr(std::string_view("/api/secure/").size());
  // Declared outside the try so that the catch can wipe whatever had been read before the failure.
  Json body;
  Json result;
  try {
    auto found = std::find_if(SECURE_ACTIONS.begin(), SECURE_ACTIONS.end(),
                              [&](const SecureAction& entry) { return entry.name == action; });
    if (found == SECURE_ACTIONS.end()) throw InvalidRequest("Unknown secure vault action");
    // Actions without members still need a JSON object, so status and lock are called with "{}".
    body = read_json();
    for (const auto& item : body.items()) {
      // An action with an empty key list refuses any member at all.
      if (std::find(found->keys.begin(), found->keys.end(), item.key()) == found->keys.end())
        throw InvalidRequest("Unsupported secure vault fields");
    }
    // A missing header becomes an empty string, so _require and the vault's methods get a string
    // in every case.
    const Json token = std::string(request.header("X-TSL-Secure-Session").value_or(""));
    if (found->session) vault->_require(token);
    result = run_action(*vault, action, body, token);
  } catch (const std::exception& failure) {
    // Comes before the rethrow, so the body is wiped whichever way the failure leaves.
    wipe_secret(body);
    auto answer = _failure_answer(failure, {.revision_conflict = 409, .permission_denied = 403});
    if (!answer) throw;
    send(answer->first, answer->second);
    return;
  }
  // Passphrases came in the body and secrets may go out in the result: neither outlives the
  // answer (the server wipes the answer's bytes once they are written).
  wipe_secret(body);
  send(200, result);
  // send has already turned the result into the answer's own bytes, so wiping it now does not
  // change what goes out.
  wipe_secret(result);
  // Set after send, which replaces the whole response and would drop a flag set earlier.
  response.secret = true;
}

}  // namespace tessalin
