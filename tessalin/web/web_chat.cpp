// The chat routes: conversation history, provider status, chat turns and decisions on actions.
#include "tessalin/web/web_chat.hpp"

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "tessalin/chat/chat.hpp"
#include "tessalin/chat/chat_history.hpp"
#include "tessalin/errors.hpp"
#include "tessalin/web/web.hpp"

namespace tessalin {

namespace {

constexpr unsigned long long MAX_HISTORY_REQUEST = 10000000;
constexpr unsigned long long MAX_CHAT_REQUEST = 150000;

Json _error(const std::exception& failure) { return Json{{"error", failure.what()}}; }

// Content-Length as a number for the size checks made before reading: absent counts as 0, and a
// value that is not a decimal number is left to read_json to refuse.
std::optional<unsigned long long> _length(const Handler& handler) {
  const auto value = handler.request.header("Content-Length");
  if (!value) return 0;
  unsigned long long length = 0;
  const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
  if (error != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return length;
}

std::string _user_id(const Json& user) { return user.value("id", std::string()); }

bool _get(Handler& handler, const Json& user) {
  const std::string_view path = handler.request.path();
  try {
    if (path == "/api/chat/threads") {
      handler.send(200, ChatHistory(handler.store()).read(_user_id(user)));
      return true;
    }
    if (path == "/api/chat/status") {
      handler.send(200, handler.chat()->status());
      return true;
    }
  } catch (const NotFound&) {
    handler.send(404, Json{{"error", "Record not found"}});
    return true;
  } catch (const InvalidRequest& failure) {
    handler.send(400, _error(failure));
    return true;
  } catch (const IoFailure& failure) {
    handler.send(400, _error(failure));
    return true;
  } catch (const TypeFailure& failure) {
    handler.send(400, _error(failure));
    return true;
  }
  return false;
}

bool _post(Handler& handler, const Json& user) {
  const std::string_view target = handler.request.target;
  const bool history = target == "/api/chat/threads";
  if (!history && target != "/api/chat/complete" && target != "/api/chat/action") return false;
  try {
    const auto length = _length(handler);
    if (history && length && *length > MAX_HISTORY_REQUEST)
      throw InvalidRequest("Conversation history is too large");
    if (!history && length && *length > MAX_CHAT_REQUEST)
      throw InvalidRequest("Chat payload too large");
    const Json body = handler.read_json();
    if (history)
      handler.send(200, ChatHistory(handler.store()).save(_user_id(user), body));
    else if (target == "/api/chat/action")
      handler.send(200, handler.chat()->confirm(body, _user_id(user)));
    else
      handler.send(200, handler.chat()->complete(body, _user_id(user)));
  } catch (const RevisionConflict& failure) {
    handler.send(history ? 409 : 400, _error(failure));
  } catch (const Failure& failure) {
    // Every refusal of a turn, a decision or a save is shown to the owner as it is; a missing
    // selected record included.
    handler.send(400, _error(failure));
  }
  return true;
}

}  // namespace

void add_chat(RequestContext& context) {
  context.chat = std::make_shared<Chat>(context.store, &context.accounts);
  Chat* chat = context.chat.get();  // the context owns both the chat and its hooks
  context.chat_hooks.get = _get;
  context.chat_hooks.post = _post;
  context.chat_hooks.forget = [chat] { chat->clear_keys_and_actions(); };
}

}  // namespace tessalin
