// The bot routes: "/api/bots…" for the signed-in owner, over the bot runtime adapter of the
// context's vault. The owner's account id scopes the tasks.
#include <openssl/crypto.h>

#include <string>
#include <string_view>
#include <vector>

#include "tessalin/bots/bots.hpp"
#include "tessalin/errors.hpp"
#include "tessalin/web/socket_proxy.hpp"
#include "tessalin/web/web.hpp"
#include "tessalin/web/web_internal.hpp"

namespace tessalin {

namespace {

// The largest body a bot route reads: a task input of 16000 characters with room to spare.
constexpr unsigned long long MAX_BOT_BODY = 1000000;

// The path without its leading and trailing "/", split at every "/".
std::vector<std::string_view> _segments(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  std::vector<std::string_view> segments;
  for (;;) {
    const std::size_t slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

bool _ticket(std::string_view ticket) {
  if (ticket.size() != 43) return false;
  for (const char c : ticket)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  return true;
}

}  // namespace

bool Handler::still_signed_in() {
  try {
    return current_user().has_value();
  } catch (...) {
    return false;
  }
}

bool Handler::bot_route(std::string_view method) {
  const std::string_view path = request.path();
  if (!path.starts_with("/api/bots")) return false;
  const auto user = signed_in();
  if (!user) return true;
  const std::string owner = user->value("id", "");
  const std::vector<std::string_view> s = _segments(path);
  const std::size_t n = s.size();
  const bool get = method == "GET";
  const bool post = method == "POST";
  Bots bots(store());

  // A JSON body, its size checked before anything is read.
  auto body = [this]() {
    const auto length = content_length();
    if (length && *length > MAX_BOT_BODY) throw InvalidRequest("Invalid payload size");
    return read_json();
  };

  try {
    if (n < 2 || s[0] != "api" || s[1] != "bots") throw NotFound("Bot or task not found");
    const std::string bot = n > 2 ? std::string(s[2]) : std::string();
    if (n == 2 && get) {
      send(200, bots.list());
    } else if (n == 4 && s[2] == "tasks" && (get || post)) {
      if (post) throw InvalidRequest("Unsupported task operation");
      send(200, bots.status(owner, s[3]));
    } else if (n == 5 && s[2] == "tasks" && s[4] == "stop" && post) {
      body();
      send(200, bots.stop(owner, s[3]));
    } else if (n == 5 && s[3] == "screen" && s[4] == "ws" && get) {
      const std::string ticket = request.query("ticket").value_or("");
      if (!_ticket(ticket)) throw InvalidRequest("Invalid screen ticket");
      const Json entry = bots.screen_config(bot);
      std::string key = bots.runtime_key(entry);
      // The re-check: the screen configuration can still be read and the caller is still signed
      // in. The adapter is built afresh over the same store each time.
      Store& vault = store();
      auto still_allowed = [this, &vault, bot] {
        try {
          Bots again(vault);
          again.screen_config(bot);
          return still_signed_in();
        } catch (...) {
          return false;
        }
      };
      try {
        tunnel(*this, entry.value("url", ""), "/screen/ws?ticket=" + ticket, key, still_allowed);
      } catch (...) {
        OPENSSL_cleanse(key.data(), key.size());
        throw;
      }
      OPENSSL_cleanse(key.data(), key.size());
    } else if (n == 5 && s[3] == "screen" && (get || post)) {
      const std::string action(s[4]);
      if ((get && action != "status") || (post && action == "status"))
        throw InvalidRequest("Unsupported screen method");
      if (get) {
        send(200, bots.screen(bot, action));
      } else {
        Json fields = body();
        for (const auto& [name, value] : fields.items())
          if (name != "ticket") throw InvalidRequest("Only a screen ticket is accepted");
        send(200, bots.screen(bot, action, fields));
      }
    } else if (n == 4 && s[3] == "capabilities" && get) {
      send(200, bots.capabilities(bot));
    } else if (n == 4 && s[3] == "tasks" && (get || post)) {
      send(200, get ? bots.tasks(owner, bot) : bots.submit(owner, bot, body()));
    } else if (n == 4 && s[3] == "routines" && (get || post)) {
      send(200, get ? bots.jobs(bot) : bots.jobs(bot, std::nullopt, "create", body()));
    } else if (n == 6 && s[3] == "routines" && post) {
      const std::string action(s[5]);
      if (action != "pause" && action != "resume" && action != "run" && action != "delete")
        throw InvalidRequest("Unknown routine action");
      body();
      send(200, bots.jobs(bot, std::string(s[4]), action));
    } else {
      throw NotFound("Bot or task not found");
    }
  } catch (const std::exception& failure) {
    if (dynamic_cast<const RuntimeUnavailable*>(&failure)) {
      send(503, Json{{"error", static_cast<const Failure&>(failure).message()}});
      return true;
    }
    switch (_kind_of(failure)) {
      case FailureKind::NotFound:
        send(404, Json{{"error", "Bot or task not found"}});
        return true;
      case FailureKind::RevisionConflict:
      case FailureKind::InvalidRequest:
        send(400, Json{{"error", static_cast<const Failure&>(failure).message()}});
        return true;
      case FailureKind::Unavailable:
        send(503, Json{{"error", static_cast<const Failure&>(failure).message()}});
        return true;
      case FailureKind::AlreadyExists:
      case FailureKind::PermissionDenied:
      case FailureKind::IoFailure:
      case FailureKind::TypeFailure:
        send(400, Json{{"error", "Bot runtime configuration is unavailable"}});
        return true;
      case FailureKind::Other:
        throw;
    }
  }
  return true;
}

}  // namespace tessalin
