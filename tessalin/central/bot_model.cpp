// The bot model broker: a runtime working for a tenant calls the tenant's chat model through the
// server over loopback, with its own runtime key; the provider key stays on the server.
#include "tessalin/central/bot_model.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tessalin/bots/bots.hpp"
#include "tessalin/chat/chat.hpp"
#include "tessalin/central/server.hpp"
#include "tessalin/errors.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/store/store.hpp"

namespace tessalin {

namespace {

// Answers a model call from a bot runtime in a fixed series of gates, each of which can end the
// request. handle_model claims the path prefix, then checks that the caller is local and
// unproxied, parses the route, compares the runtime key, takes a slot, and only then reads the
// body. From that body it builds a fresh payload, sends it through the tenant's Chat and returns
// the reply. The slot counter is the one piece of state that requests share in this code.
constexpr std::string_view PREFIX = "/internal/bot-model/";
constexpr std::string_view SUFFIX = "/v1/chat/completions";
constexpr unsigned long long MAX_MODEL_BODY = 512000;
constexpr std::size_t MAX_MESSAGES = 200;
constexpr std::size_t MAX_TOOLS = 100;
constexpr long long MAX_TOKENS = 4096;
const char* const PROVIDER = "deepseek";

const char* const PRIVATE = "Private runtime endpoint";
const char* const REFUSED = "Runtime credential refused";
const char* const BUSY = "Runtime model concurrency limit";
const char* const FAILED = "Runtime model request failed";

// Headers a reverse proxy adds: a request that carries one came through a proxy, whatever its
// Host says, and is not a runtime on this machine.
constexpr std::string_view FORWARDED[] = {"Forwarded", "X-Forwarded-For", "X-Forwarded-Host",
                                          "X-Real-IP"};

// SLOTS: two model requests in flight for the whole server, taken without waiting.
class Slots {
 public:
  bool take() {
    std::lock_guard<std::mutex> guard(lock_);
    if (used_ >= COUNT) return false;
    ++used_;
    return true;
  }
  // Call only after a take() that returned true: an extra give would lower the count and let a
  // third request in.
  void give() {
    std::lock_guard<std::mutex> guard(lock_);
    --used_;
  }

 private:
  static constexpr int COUNT = 2;
  std::mutex lock_;
  int used_ = 0;
};

Slots& SLOTS() {
  static Slots* slots = new Slots();  // never destroyed: detached connection threads may use it
  return *slots;
}

// Ties a slot to a scope. held_ remembers whether take() succeeded, so the destructor gives back
// only what was taken; a copy would give the same slot back twice, hence no copying.
class Slot {
 public:
  Slot() : held_(SLOTS().take()) {}
  ~Slot() {
    if (held_) SLOTS().give();
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  explicit operator bool() const { return held_; }

 private:
  bool held_;
};

// Checks length and alphabet together. With hex set, only lowercase digits pass, so an uppercase
// uid is refused. The cast matters because std::isalnum is undefined for negative char values.
bool _token(std::string_view text, std::size_t shortest, std::size_t longest, bool hex) {
  if (text.size() < shortest || text.size() > longest) return false;
  for (const char c : text) {
    const bool ok = hex ? ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))
                        : (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-');
    if (!ok) return false;
  }
  return true;
}

// The tenant uid and the bot id of a target that is exactly the route, query included.
std::optional<std::pair<std::string, std::string>> _route(std::string_view target) {
  if (!target.starts_with(PREFIX) || !target.ends_with(SUFFIX)) return std::nullopt;
  // Prefix and suffix are 20 characters each and may share a slash. For
  // "/internal/bot-model/v1/chat/completions" (39 characters) the count wraps to npos, substr
  // yields "v1/chat/completions", and "v1" then fails as a uid.
  std::string_view middle = target.substr(PREFIX.size(), target.size() - PREFIX.size() - SUFFIX.size());
  const std::size_t slash = middle.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view uid = middle.substr(0, slash);
  const std::string_view bot = middle.substr(slash + 1);
  // Neither alphabet contains "/" or "?", so an extra path segment or a query placed before the
  // suffix is refused here.
  if (!_token(uid, 32, 32, true) || !_token(bot, 1, 80, false)) return std::nullopt;
  return std::make_pair(std::string(uid), std::string(bot));
}

bool _loopback(std::string_view client) {
  return client == "127.0.0.1" || client == "::1" || client == "::ffff:127.0.0.1";
}

// "max_tokens" as the provider gets it: a whole number in 1..4096; absent, null or 0 mean 4096.
long long _max_tokens(const Json& body) {
  const auto found = body.find("max_tokens");
  if (found == body.end() || found->is_null()) return MAX_TOKENS;
  if (!found->is_number()) throw InvalidRequest(FAILED);
  double value = found->get<double>();
  if (!std::isfinite(value)) throw InvalidRequest(FAILED);
  // Truncation comes before the zero test, so 0.5 becomes 0 and means 4096. Otherwise 100.9 gives
  // 100, -3 gives 1 and 9000 gives 4096. Clamping before the cast keeps the conversion to an
  // integer in range.
  value = std::trunc(value);
  if (value == 0) return MAX_TOKENS;
  return static_cast<long long>(std::clamp(value, 1.0, static_cast<double>(MAX_TOKENS)));
}

// A Content-Length of 1 to 512000, checked before anything is read.
bool _length_fits(std::optional<std::string_view> header) {
  // Seven digits at most keep the sum below from overflowing; the exact bound is tested at the
  // end. Signs and spaces are refused as non-digits.
  if (!header || header->empty() || header->size() > 7) return false;
  unsigned long long length = 0;
  for (const char c : *header) {
    if (c < '0' || c > '9') return false;
    length = length * 10 + static_cast<unsigned long long>(c - '0');
  }
  return length >= 1 && length <= MAX_MODEL_BODY;
}

// "tools" counts as absent when it is empty.
bool _empty(const Json& value) {
  // null, "", [], {}, false and 0 count as empty. Anything else goes on to the caller's array
  // check, so a nonempty string is refused there, not ignored.
  if (value.is_null()) return true;
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return value.empty();
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_number()) return value.get<double>() == 0;
  return false;
}

}  // namespace

bool handle_model(CentralHandler& handler) {
  const Request& request = handler.request;
  if (!std::string_view(request.target).starts_with(PREFIX)) return false;
  auto answer = [&](int status, const char* message) {
    handler.send(status, Json{{"error", message}});
    return true;
  };

  // The Host must match this text exactly, port included; a missing header or "localhost" with the
  // right port is refused.
  const std::string host = "127.0.0.1:" + std::to_string(handler.site.port);
  if (request.header("Host") != std::optional<std::string_view>(host) || !_loopback(request.client))
    return answer(403, PRIVATE);
  for (const std::string_view name : FORWARDED)
    if (request.header(name)) return answer(403, PRIVATE);

  const auto route = _route(request.target);
  if (!route) return answer(404, "Not found");
  const auto& [uid, bot] = *route;

  std::shared_ptr<TenantContext> tenant;
  try {
    Tenants& tenants = *handler.central->tenants;
    // An unknown uid, a disabled bot and a wrong key all get the same 403, so the answer does not
    // tell which one it was. The uid is looked up before its context is requested.
    if (!tenants.db().find_user_id(uid)) return answer(403, REFUSED);
    tenant = tenants.context(uid);
    Bots bots(*tenant->store);
    const Json entry = bots.config(bot);
    const auto enabled = entry.find("model_broker_enabled");
    // Only a JSON true enables the broker; 1 or "true" does not.
    if (enabled == entry.end() || !enabled->is_boolean() || !enabled->get<bool>())
      return answer(403, REFUSED);
    std::string runtime_key = bots.runtime_key(entry);
    std::string expected = "Bearer " + runtime_key;
    // A missing Authorization header is compared as empty text, which cannot match because
    // expected at least holds "Bearer ".
    const bool matches = platform::crypto::equal_constant_time(
        request.header("Authorization").value_or(std::string_view()), expected);
    // Both copies of the key are wiped before the result is acted on, so a match and a mismatch
    // leave equally little in memory.
    OPENSSL_cleanse(runtime_key.data(), runtime_key.size());
    OPENSSL_cleanse(expected.data(), expected.size());
    if (!matches) return answer(403, REFUSED);
  } catch (const Failure&) {
    return answer(403, REFUSED);
  }

  // Taken after the credential check, so callers without a valid key cannot use up the two slots.
  // It is held until the function returns, through the whole provider call, and released on an
  // exception too.
  const Slot slot;
  if (!slot) return answer(429, BUSY);
  try {
    // Must precede read_json, so an oversized or missing length is refused before the body is
    // read.
    if (!_length_fits(request.header("Content-Length"))) throw InvalidRequest(FAILED);
    const Json body = handler.read_json();
    const auto messages = body.find("messages");
    if (messages == body.end() || !messages->is_array() || messages->empty() ||
        messages->size() > MAX_MESSAGES)
      throw InvalidRequest(FAILED);
    const auto stream = body.find("stream");
    // Absent, null and false pass. True is refused, since the reply is sent as one whole JSON
    // answer.
    if (stream != body.end() && !stream->is_null() &&
        !(stream->is_boolean() && !stream->get<bool>()))
      throw InvalidRequest(FAILED);

    RequestContext& context = tenant->context();
    // The shared pointer keeps the Chat alive for this request; a context without one gets a
    // temporary Chat over the tenant's store.
    std::shared_ptr<Chat> chat = context.chat;
    if (!chat) chat = std::make_shared<Chat>(*tenant->store);
    std::optional<std::string> key = chat->_server_key(PROVIDER);
    if (!key) throw InvalidRequest(FAILED);

    // Starts from an empty object, so caller fields not copied below are dropped; a "model" in the
    // body has no effect.
    Json payload = Json::object();
    payload["model"] = PROVIDERS().at(PROVIDER).at("model");
    payload["messages"] = *messages;
    payload["stream"] = false;
    payload["max_tokens"] = _max_tokens(body);
    payload["thinking"] = Json{{"type", "disabled"}};
    const auto tools = body.find("tools");
    if (tools != body.end() && !_empty(*tools)) {
      if (!tools->is_array() || tools->size() > MAX_TOOLS) throw InvalidRequest(FAILED);
      payload["tools"] = *tools;
    }
    Json reply;
    try {
      reply = chat->_request(PROVIDER, *key, payload);
    } catch (...) {
      // The key is wiped on this path as well as after success; the rethrow then lets the outer
      // handler turn a Failure into the 502.
      OPENSSL_cleanse(key->data(), key->size());
      throw;
    }
    OPENSSL_cleanse(key->data(), key->size());
    handler.send(200, reply);
  } catch (const Failure&) {
    // The runtime never learns why: the provider's own texts stay on the server.
    handler.send(502, Json{{"error", FAILED}});
  }
  return true;
}

}  // namespace tessalin
