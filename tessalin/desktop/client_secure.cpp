// The desktop host's credential vault: each account's mirror with a request context over it, the
// secure-vault routes run on that context inside the mirror's transaction with their answers
// captured until the change is pushed, the way out of a both-changed mirror, and the push and
// lock of every mirror before a sign-out or a password change.

#include <mutex>

#include "tessalin/desktop/client.hpp"
#include "tessalin/errors.hpp"
#include "tessalin/secure/secure_vault.hpp"
#include "tessalin/store/store.hpp"

namespace tessalin {

namespace {

const char* const SECURE_ORIGIN = "Secure vault requests require the local app origin.";
const char* const BOTH_CHANGED =
    "The credential vault changed on this desktop and on another device. Keep one copy; the "
    "other is kept aside on this desktop.";
const char* const NO_CONFLICT = "The credential vault has no conflicting changes to resolve";
const char* const RECOVER_CHOICE = "Choose to keep the server's copy or this desktop's copy";
const char* const UNSYNCED =
    "The credential vault's change on this desktop could not be synchronised; it stays on this "
    "desktop until the next sign-in: ";

Json both_changed_answer() {
  return Json{{"error", BOTH_CHANGED}, {"recovery", Json::array({"keep_server", "keep_local"})}};
}

bool locked(SecureVault& vault) {
  std::lock_guard guard(vault._mutex());
  return vault._locked();
}

}  // namespace

// ---- Host state ----

void ClientHost::reset_identity() {
  std::lock_guard guard(lock);
  for (const auto& [id, entry] : mirrors_) end_secrets(*entry->context);
}

std::shared_ptr<HostMirror> ClientHost::mirror_of(const Json& user) {
  const std::string id = user.is_object() ? user.value("id", std::string()) : std::string();
  if (id.empty()) throw InvalidRequest("Sign in to the server first");
  std::lock_guard guard(lock);
  auto found = mirrors_.find(id);
  if (found != mirrors_.end()) return found->second;
  auto entry = std::make_shared<HostMirror>();
  // The mirror's own Remote carries no token: every sync call is given the request's.
  entry->mirror = std::make_unique<Mirror>(Remote(origin), cache, user);
  entry->context = create_context(entry->mirror->store(), false);
  mirrors_[id] = entry;
  return entry;
}

std::vector<std::pair<std::string, std::shared_ptr<HostMirror>>> ClientHost::mirrors() {
  std::lock_guard guard(lock);
  return {mirrors_.begin(), mirrors_.end()};
}

// ---- Handler ----

void ClientHandler::send(int status, Body body, std::string_view content_type, bool attachment,
                         const Headers& headers) {
  if (capture_) {
    capture_->push_back({status, std::move(body), std::string(content_type), attachment, headers});
    return;
  }
  Handler::send(status, std::move(body), content_type, attachment, headers);
}

Json ClientHandler::read_json() {
  if (body_failure_) std::rethrow_exception(body_failure_);
  if (body_) return *body_;
  return Handler::read_json();
}

void ClientHandler::_read_ahead() {
  try {
    body_ = Handler::read_json();
  } catch (const Failure&) {
    body_failure_ = std::current_exception();
  }
}

namespace {

// Wipes the body read ahead (it may hold a passphrase) when the request ends.
struct WipeBody {
  ~WipeBody() {
    if (body) wipe_secret(*body);
  }
  std::optional<Json>& body;
};

// Captures the answers of one route and stops capturing when it ends, also on failure; answers
// that were never sent (a secret read whose push failed) are wiped.
struct Capturing {
  explicit Capturing(std::optional<std::vector<ClientHandler::Captured>>& list) : list(list) {
    list.emplace();
  }
  ~Capturing() {
    if (!list) return;
    for (auto& answer : *list) wipe_secret(answer.body.bytes);
    list.reset();
  }
  std::vector<ClientHandler::Captured> take() {
    std::vector<ClientHandler::Captured> out = std::move(*list);
    list.reset();
    return out;
  }
  std::optional<std::vector<ClientHandler::Captured>>& list;
};

}  // namespace

// POST "/api/secure/" + action on the account's mirror. Inside the mirror's transaction: a push
// of a change left from earlier (its 409 is the both-changed state), a pull (refused while the
// vault is open and the server's copy changed), the reused route on the mirror's context with its
// answers captured, and a push when the route succeeded. "lock" never waits for the mirror: the
// vault locks at once and only then does the mirror try to get in step. A push that fails after
// the route succeeded answers the push's error; the change stays local for a later push.
void ClientHandler::_secure() {
  auto given_origin = request.header("Origin");
  if (!given_origin || *given_origin != origin()) {
    send(403, Json{{"error", SECURE_ORIGIN}});
    return;
  }
  _read_ahead();
  WipeBody wipe{body_};
  std::shared_ptr<HostMirror> entry = host->mirror_of(*principal);
  Mirror& mirror = *entry->mirror;
  SecureVault& vault = *entry->context->secure;
  context = entry->context.get();
  const Remote through = remote();
  const std::string_view action =
      std::string_view(request.target).substr(std::string_view("/api/secure/").size());

  auto guard = mirror.transaction();
  if (action == "recover") {
    _recover(*entry, through);
    return;
  }
  if (action != "lock") {
    // The push of a change left from earlier comes first; its 409 means both sides changed
    // (the pull's own 409 is an open vault whose server copy changed: lock and reopen).
    try {
      mirror.incoming(through, locked(vault));
    } catch (const RemoteError& refused) {
      if (refused.status != 409 || refused.message() == MIRROR_UNLOCKED_CONFLICT) throw;
      send(409, both_changed_answer());
      return;
    }
  }

  std::vector<Captured> answers;
  bool secret = false;
  {
    Capturing capturing(capture_);
    secure_route();
    secret = response.secret;
    answers = capturing.take();
  }
  auto wipe_all = [&answers] {
    for (auto& answer : answers) wipe_secret(answer.body.bytes);
  };
  const bool succeeded = !answers.empty() && answers.back().status < 400;
  if (action == "lock") {
    // Locked already; a pending change goes up and the server's copy comes down when the server
    // can be reached and the two sides have not both changed. The lock's answer stands either way.
    if (succeeded) {
      try {
        mirror.incoming(through, true);
      } catch (const Failure&) {
      }
    }
  } else if (succeeded && action != "status" && action != "list" && action != "read") {
    // (The three reading actions never change the local copy: nothing to push.)
    try {
      mirror.out(through);
    } catch (const RemoteError& refused) {
      wipe_all();
      if (refused.status == 409) send(409, both_changed_answer());
      else send(refused.status, Json{{"error", refused.message()}});
      return;
    }
  }
  for (auto& answer : answers)
    Handler::send(answer.status, std::move(answer.body), answer.content_type, answer.attachment,
                  answer.headers);
  wipe_all();
  if (secret) response.secret = true;
}

// POST "/api/secure/recover" with {"keep": "server" | "local"}: the way out of a mirror whose
// local ciphertext holds an unpushed change while the server's copy also changed (every other
// secure-vault route then answers 409 {"error", "recovery": ["keep_server", "keep_local"]}).
// "server" takes the server's copy, "local" pushes this desktop's over it; the version not kept
// is set aside on this desktop as ".secure-vault.enc.previous", so nothing is lost. The vault is
// locked first (the owner reopens it on the copy kept), inside the mirror's transaction; the
// answer is the vault's new status. A mirror not in that state answers 409 with NO_CONFLICT.
void ClientHandler::_recover(HostMirror& entry, const Remote& through) {
  const Json body = read_json();
  for (const auto& item : body.items())
    if (item.key() != "keep") throw InvalidRequest("Unsupported secure vault fields");
  const Json keep = body.value("keep", Json());
  if (keep != Json("server") && keep != Json("local")) throw InvalidRequest(RECOVER_CHOICE);
  Mirror& mirror = *entry.mirror;
  if (!mirror.both_changed(through)) {
    send(409, Json{{"error", NO_CONFLICT}});
    return;
  }
  end_secrets(*entry.context);
  try {
    if (keep == Json("server")) mirror.keep_server(through);
    else mirror.keep_local(through);
  } catch (const RemoteError& refused) {
    // The server moved on again between the look and the push: still both changed.
    if (refused.status != 409) throw;
    send(409, both_changed_answer());
    return;
  }
  send(200, entry.context->secure->status());
}

// Before a sign-out or a password change: each mirror, one at a time inside its own transaction
// (the host lock is not held while the server is asked), pushes its pending change when it is the
// signed-in account's (another account's mirror is never pushed with this user's session) and is
// locked in every case. A push that fails is reported in the server's answer as
// "secure_sync_error"; the change stays on this desktop for the next sign-in.
void ClientHandler::_push_and_lock() {
  _read_ahead();
  const std::string own = principal ? principal->value("id", std::string()) : std::string();
  const Remote through = remote();
  std::optional<std::string> failed;
  for (const auto& [id, entry] : host->mirrors()) {
    try {
      auto guard = entry->mirror->transaction();
      try {
        if (id == own) entry->mirror->out(through);
      } catch (const Failure& failure) {
        failed = failure.what();
      }
      end_secrets(*entry->context);
    } catch (const Failure& failure) {
      failed = failure.what();
    }
    end_secrets(*entry->context);
  }
  if (!failed) {
    proxy(read_json());
    return;
  }
  std::vector<Captured> answers;
  {
    Capturing capturing(capture_);
    proxy(read_json());
    answers = capturing.take();
  }
  for (auto& answer : answers) {
    if (answer.content_type.starts_with("application/json")) {
      try {
        Json value = platform::json::parse(answer.body.bytes);
        if (value.is_object()) {
          value["secure_sync_error"] = UNSYNCED + *failed;
          answer.body = Body(value);
        }
      } catch (const std::exception&) {
        // Not JSON after all: the server's answer goes on unchanged.
      }
    }
    Handler::send(answer.status, std::move(answer.body), answer.content_type, answer.attachment,
                  answer.headers);
  }
}

}  // namespace tessalin
