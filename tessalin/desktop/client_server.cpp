// The desktop client host: shared state (cookie handles, the placeholder vault), the handler's
// GET, PUT and POST tables, the proxy to the central server, and the server's life.

#include <openssl/crypto.h>
#include <strings.h>

#include <boost/url/parse_query.hpp>

#include <cctype>
#include <cstdio>
#include <set>

#include "tessalin/api/api.hpp"
#include "tessalin/desktop/client.hpp"
#include "tessalin/desktop/remote_serve.hpp"
#include "tessalin/errors.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/platform/memory.hpp"
#include "tessalin/store/store.hpp"
#include "tessalin/web/remote_auth.hpp"
#include "tessalin/web/socket_proxy.hpp"

namespace tessalin {

// Defined beside the browser sign-in flow and declared here by hand, so the two signatures have to
// be changed together. It returns an empty string both when the cookie is absent and when the
// request carries it more than once.
std::string request_cookie(const Request& request, std::string_view name);

namespace {

namespace crypto = platform::crypto;

const char* const SESSIONS_FILE = "desktop-sessions.json";
// Has to match the empty paragraph in login.html character for character, because _password_form
// finds it by plain text search. If the markup differs, the page still goes out but without the
// failure message.
const char* const LOGIN_ERROR = "<p id=\"login-error\" role=\"alert\"></p>";
const char* const FORM_FAILED =
    "Sign-in failed. Check your username, password and server connection.";
// Applied only in ClientHost::remember; the constructor loads however many well-formed entries the
// sessions file holds.
constexpr std::size_t MAX_SESSIONS = 64;

// Runs in the constructor's initialiser list, so the directory exists, with owner-only mode 0700,
// before anything below it is opened. Making the path absolute keeps later reads and writes
// independent of a change of working directory.
std::filesystem::path absolute_cache(const std::filesystem::path& cache) {
  std::filesystem::path path = std::filesystem::absolute(cache).lexically_normal();
  platform::fs::make_dirs(path, 0700);
  return path;
}

std::string cookie_name_of(const std::string& origin) {
  return "tsl_remote_" + digest(origin).substr(0, 12);
}

// Comparing sizes first matters: strncasecmp is given only a.size() and the views need not end in
// a null character, so b must be at least as long as a.
bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// "; Secure" (any case, any blanks after the ";") removed.
std::string without_secure(std::string_view cookie) {
  // Copies the cookie attribute by attribute and drops the ";" together with a matching attribute.
  // For "a=1; Secure; Path=/" it copies "a=1", skips to the second ";", then copies that ";" and "
  // Path=/", giving "a=1; Path=/".
  std::string out;
  std::size_t at = 0;
  while (at < cookie.size()) {
    std::size_t semi = cookie.find(';', at);
    if (semi == std::string_view::npos) {
      out.append(cookie.substr(at));
      break;
    }
    out.append(cookie.substr(at, semi - at));
    std::size_t name = semi + 1;
    while (name < cookie.size() && (cookie[name] == ' ' || cookie[name] == '\t')) ++name;
    std::size_t end = cookie.find(';', name);
    std::string_view attribute =
        cookie.substr(name, end == std::string_view::npos ? std::string_view::npos : end - name);
    while (!attribute.empty() && attribute.back() == ' ') attribute.remove_suffix(1);
    if (same_text(attribute, "Secure")) {
      // Resumes on the next ";" and not after it, so the following attribute keeps its separator.
      // When Secure comes last, the position moves to the end and the loop stops.
      at = end == std::string_view::npos ? cookie.size() : end;
    } else {
      out.push_back(';');
      at = semi + 1;
    }
  }
  return out;
}

Json form_fields(std::string_view form) {
  // Bounds the field count before parsing. "username=a&password=b" has one "&" and counts as 2,
  // which passes; a second "&" makes 3 and is refused, even if the extra field is empty.
  if (1 + static_cast<std::size_t>(std::count(form.begin(), form.end(), '&')) > 2)
    throw InvalidRequest("Invalid sign-in form");
  auto parsed = boost::urls::parse_query(form);
  if (!parsed) throw InvalidRequest("Invalid sign-in form");
  boost::urls::encoding_opts options;
  // Browsers encode a blank in a form field as "+", so without this option a password with a blank
  // in it would reach the server changed.
  options.space_as_plus = true;
  Json fields = Json::object();
  // A key given twice is removed altogether and neither value is preferred:
  // "username=a&username=b" yields an empty object. The removal waits until after the loop, since
  // erasing at once would let a third occurrence count as the first.
  std::set<std::string> repeated;
  for (auto param : *parsed) {
    std::string key = param.key.decode(options);
    std::string value = param.has_value ? param.value.decode(options) : std::string();
    if (fields.contains(key)) repeated.insert(key);
    else fields[key] = std::move(value);
  }
  for (const std::string& key : repeated) fields.erase(key);
  return fields;
}

// Keeps the status a RemoteError carries and falls back to the caller's default for other
// failures. With a default of 400, a RemoteError of 502 is still answered as 502, while a plain
// InvalidRequest becomes 400.
int status_of(const std::exception& failure, int otherwise) {
  if (auto* remote = dynamic_cast<const RemoteError*>(&failure)) return remote->status;
  return otherwise;
}

}  // namespace

// ---- Host state ----

ClientHost::ClientHost(const std::string& origin_, const std::filesystem::path& cache_,
                       unsigned short port_)
    : origin(validate_url(origin_)),
      cache(absolute_cache(cache_)),
      cookie_name(cookie_name_of(origin)),
      port(port_) {
  // Members are initialised in their declaration order, whatever order the list above uses, so
  // origin has to stay declared ahead of cookie_name, which is computed from the validated origin.
  platform::fs::make_dirs(cache / "ui-runtime", 0700);
  store_ = std::make_unique<Store>(cache / "ui-runtime");
  context_ = create_context(*store_, false);
  try {
    // Reading and parsing both finish before sessions_ is touched, so a failure in either leaves
    // it empty. Entries are then judged one at a time, and a malformed token is skipped without
    // losing the others. The keys are digests of handles, so a browser cookie from an earlier run
    // still finds its session.
    Json saved = platform::json::parse(
        platform::fs::read_file(cache / SESSIONS_FILE, true, 1 << 20));
    if (saved.is_object())
      for (const auto& [key, token] : saved.items())
        if (token.is_string() && well_formed_token(token.get<std::string>()))
          sessions_[key] = token.get<std::string>();
  } catch (const std::exception&) {
    // No sessions of an earlier run (or an unreadable file): everyone signs in again.
  }
}

ClientHost::~ClientHost() = default;

// Swaps a server token for a random handle, which is what the browser gets as its cookie. The map
// and the file hold only the handle's digest as key, so the returned value is the one copy of the
// handle and cannot be recovered later.
std::string ClientHost::remember(const std::string& token) {
  std::lock_guard guard(lock);
  const std::string handle = crypto::base64url_encode(crypto::random_bytes(32));
  // Makes room before inserting, so a new session does not push a full map past the limit. The
  // entry dropped is the first in iteration order; since keys are digests, that says nothing about
  // its age. Its browser has to sign in again.
  if (sessions_.size() >= MAX_SESSIONS) sessions_.erase(sessions_.begin());
  sessions_[digest(handle)] = token;
  _save();
  return handle;
}

// An unknown handle gives an empty string, just as a missing one does, so remote() then builds a
// connection with an empty token and leaves the verdict to the server.
std::string ClientHost::token_of(const std::string& handle) {
  if (handle.empty()) return {};
  std::lock_guard guard(lock);
  auto found = sessions_.find(digest(handle));
  return found == sessions_.end() ? std::string() : found->second;
}

void ClientHost::forget(const std::string& handle) {
  if (handle.empty()) return;
  std::lock_guard guard(lock);
  // The file is rewritten only if an entry was really removed, so repeated sign-outs with a stale
  // cookie cause no disk writes.
  if (sessions_.erase(digest(handle)) > 0) _save();
}

// The caller must hold the lock, as remember and forget do, because the whole map is walked here.
// The complete file is written each time, so an entry missing from the map also disappears from
// disk.
void ClientHost::_save() {
  Json saved = Json::object();
  for (const auto& [key, token] : sessions_) saved[key] = token;
  atomic_json(cache / SESSIONS_FILE, saved);
}

// ---- Handler ----

ClientHandler::ClientHandler(std::shared_ptr<ClientHost> host_, RequestContext* context,
                             Request& request, Site site)
    : Handler(context, request, std::move(site)), host(std::move(host_)) {}

void ClientHandler::log_message(const std::string&) {}
void ClientHandler::log_failure(const std::exception&) {}

// When the extra check here fails, a 403 has already been sent, so callers just return on false.
// Browsers ignore the port when judging "same-site", so a page from another port on this machine
// is labelled that way and is refused. A request without the header passes this check.
bool ClientHandler::trusted() {
  if (!Handler::trusted()) return false;
  auto fetch_site = request.header("Sec-Fetch-Site");
  if (fetch_site && *fetch_site == "same-site") {
    send(403, Json{{"error", "Cross-site request rejected"}});
    return false;
  }
  return true;
}

std::string ClientHandler::handle_cookie() const {
  return request_cookie(request, host->cookie_name);
}

namespace {

// "/api/bots/" + 1 to 80 of [A-Za-z0-9_-] + "/screen/ws".
bool _screen_path(std::string_view path) {
  constexpr std::string_view head = "/api/bots/", tail = "/screen/ws";
  // The size test covers the case where head and tail share a slash. "/api/bots/screen/ws" has 19
  // characters and matches both, yet the two need 20 together; without the test the subtraction
  // below would wrap around. The extra 1 demands a non-empty middle part.
  if (!path.starts_with(head) || !path.ends_with(tail) || path.size() < head.size() + tail.size() + 1)
    return false;
  const std::string_view bot = path.substr(head.size(), path.size() - head.size() - tail.size());
  if (bot.size() > 80) return false;
  for (const char c : bot)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  return true;
}

// Checks only the shape, exactly 43 characters of the URL-safe alphabet; whether the ticket is
// valid is for the server to decide.
bool _screen_ticket(std::string_view ticket) {
  if (ticket.size() != 43) return false;
  for (const char c : ticket)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  return true;
}

// The screen viewer's hop to the server: the same route there, the user's session token as
// bearer, and while it runs the server still reporting the user as signed in. That check has a
// limit of its own on the whole exchange, far below the client's usual ones, so a slow or
// trickling server cannot keep it past one re-check period; a check that runs out counts as
// signed out.
void _screen_tunnel(ClientHandler& handler) {
  if (!handler.require_remote_user()) return;
  if (!_screen_ticket(handler.request.query("ticket").value_or(""))) {
    handler.send(400, Json{{"error", "Invalid screen ticket"}});
    return;
  }
  // A Remote of its own, so the shorter limit set next does not touch host->limits or other
  // requests. The lambda below refers to it, so it must outlive the tunnel call.
  Remote check = handler.remote();
  check.limits.whole = std::chrono::seconds(5);
  std::string bearer = check.token;
  try {
    tunnel(handler, check.origin(), handler.request.target, bearer, [&check] {
      try {
        check.user();
        return true;
      } catch (...) {
        return false;
      }
    });
  } catch (const InvalidRequest& failure) {
    handler.send(400, Json{{"error", failure.message()}});
  }
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to
  // be released.
  OPENSSL_cleanse(bearer.data(), bearer.size());
}

}  // namespace

// Builds a new connection on each call and looks the token up from the request's cookie each time,
// so a session added or forgotten in between is noticed. Without a known session the token is
// empty.
Remote ClientHandler::remote() {
  Remote remote(host->origin, host->token_of(handle_cookie()));
  remote.limits = host->limits;
  return remote;
}

// An empty result means the error answer is already sent, and the caller must return without
// sending another. Only a 401 is labelled as missing authentication; every other RemoteError is
// reported as an unavailable server. On success the user is also kept in principal.
std::optional<Json> ClientHandler::require_remote_user() {
  try {
    principal = remote().user();
    return principal;
  } catch (const RemoteError& failure) {
    send(failure.status, Json{{"error", failure.message()},
                              {"code", failure.status == 401 ? "authentication_required"
                                                             : "server_unavailable"}});
    return std::nullopt;
  }
}

// Replaces the server's session token with a local handle, so the browser does not see the token.
// It changes the stored sessions, so it must run once per Set-Cookie header: a second call for the
// same header would store a second session.
std::string ClientHandler::rewrite_cookie(std::string_view set_cookie) {
  // The desktop page is served over plain http, where a browser may refuse to keep a cookie marked
  // Secure.
  std::string cookie = without_secure(set_cookie);
  const std::string server_name = std::string(COOKIE) + "=";
  const std::size_t at = cookie.find(server_name);
  if (at == std::string::npos) return cookie;
  const std::size_t value_start = at + server_name.size();
  // find returns npos when no attribute follows the value; taking the smaller of that and the size
  // makes the value run to the end of the text.
  const std::size_t value_end = std::min(cookie.find(';', value_start), cookie.size());
  std::string token = cookie.substr(value_start, value_end - value_start);
  std::string handle;
  if (token.empty()) {
    // An empty value is how the server clears its cookie. The local session is forgotten and the
    // handle stays empty, so the browser receives a clearing cookie under the local name with the
    // server's remaining attributes.
    host->forget(handle_cookie());
  } else {
    handle = host->remember(token);
  }
  OPENSSL_cleanse(token.data(), token.size());
  std::string out = cookie.substr(0, at) + host->cookie_name + "=" + handle + cookie.substr(value_end);
  OPENSSL_cleanse(cookie.data(), cookie.size());
  return out;
}

void ClientHandler::proxy(const std::optional<Json>& body,
                          const std::optional<std::string>& method) {
  // The headers passed on, and the type ("application/json" unless the server names one).
  auto passed_on = [this](const platform::http::Headers& from, std::string& type) {
    // Goes through rewrite_cookie and so stores sessions as a side effect; each path through proxy
    // should call it once per answer. Headers other than the three named here are dropped.
    Headers headers;
    for (const auto& [name, value] : from) {
      if (same_text(name, "Set-Cookie")) headers.emplace_back("Set-Cookie", rewrite_cookie(value));
      else if (same_text(name, "Location")) headers.emplace_back("Location", value);
      else if (same_text(name, "Content-Type")) type = value;
    }
    return headers;
  };

  const Remote through = remote();
  // Streaming is kept for a plain GET with a direct write function. All other requests are fetched
  // whole and sent in one piece, which also lets a failure still become a proper error answer.
  if (body || (method && *method != "GET") || capture_ || !request.write) {
    Remote::Answer answer = through.request(request.target, body, method, true);
    std::string type = JSON_TYPE;
    Headers headers = passed_on(answer.headers, type);
    send(static_cast<int>(answer.status), Bytes{std::move(answer.raw)}, type, false, headers);
    return;
  }

  // A GET's successful body is passed on as it arrives when the server said its length (within
  // the client's limit): the browser's "Content-Length" then shows a cut answer as cut. Without a
  // length, or past the limit, the body is held and answered whole as any other answer.
  bool streaming = false;
  std::string held;
  std::string type = JSON_TYPE;
  Headers headers;
  // Decides how the body travels. Returning early leaves streaming false, so the sink collects the
  // pieces in held; the headers are already translated by then and are used for the final send.
  auto head = [&](long status, const platform::http::Headers& from) {
    headers = passed_on(from, type);
    const auto length = from.find("Content-Length");
    std::uint64_t declared = 0;
    // Accepts only digits, and at most 19 of them. The largest such number, 9999999999999999999,
    // still fits in 64 unsigned bits, so the conversion below cannot overflow.
    if (length == from.end() || length->second.empty() ||
        length->second.find_first_not_of("0123456789") != std::string::npos ||
        length->second.size() > 19)
      return;
    declared = std::stoull(length->second);
    if (declared > through.limits.max_response) return;
    // The head is made from an empty body, so its Content-Length is replaced by the length the
    // server declared before it is written.
    Response start = make_response(static_cast<int>(status), Bytes{}, type, false, headers);
    for (auto& [name, value] : start.headers)
      if (same_text(name, "Content-Length")) value = length->second;
    // Set before the write on purpose. If the write fails, the catch below must see that the
    // answer has begun and return; otherwise the exception would lead to a second answer on the
    // same connection.
    streaming = true;
    if (!request.write(serialize_head(start))) throw IoFailure("The client went away");
  };
  auto sink = [&](std::string_view piece) {
    if (!streaming) {
      held.append(piece);
    } else if (!request.write(piece)) {
      throw IoFailure("The client went away");
    }
  };
  Remote::Answer answer;
  try {
    answer = through.download(request.target, sink, head);
  } catch (const std::exception&) {
    // Once the head is out the answer cannot change: the connection ends with the body cut.
    if (streaming) return;
    throw;
  }
  if (streaming) return;
  // The body of an unsuccessful answer is taken from answer.raw and not from the sink, so the
  // type, headers and body are all set again from the answer itself.
  if (answer.status < 200 || answer.status > 299) {
    type = JSON_TYPE;
    headers = passed_on(answer.headers, type);
    held = std::move(answer.raw);
  } else if (held.empty()) {
    // An empty body: no head was seen while it arrived.
    headers = passed_on(answer.headers, type);
  }
  send(static_cast<int>(answer.status), Bytes{std::move(held)}, type, false, headers);
}

void ClientHandler::do_GET() {
  const std::string_view path = request.path();
  if (path == "/auth/callback") {
    if (request.header("Host").value_or("") != "127.0.0.1:" + std::to_string(site.port)) {
      send(403, Json{{"error", "Invalid host"}});
      return;
    }
  } else if (!trusted()) {
    return;
  }
  try {
    _get();
  } catch (const InvalidRequest& failure) {
    // The two page routes answer failures with a readable HTML page and everything else with JSON.
    // A RemoteError keeps its own status; other invalid requests give 400 on the callback and 503
    // elsewhere.
    if (path == "/" || path == "/login") {
      send(503, Bytes{server_unavailable_page()}, HTML_TYPE);
    } else {
      send(status_of(failure, path == "/auth/callback" ? 400 : 503),
           Json{{"error", failure.message()}});
    }
  } catch (const IoFailure& failure) {
    if (path == "/" || path == "/login") send(503, Bytes{server_unavailable_page()}, HTML_TYPE);
    else send(503, Json{{"error", failure.message()}});
  }
}

void ClientHandler::_get() {
  const std::string_view path = request.path();
  // Has to come first: the sign-in routes must work without a session, and
  // "/api/desktop/login-status" would otherwise match the "/api/" prefix below and go to the
  // server.
  if (tessalin::handle(*this, "GET")) return;
  if (path == "/" || path == "/login") {
    Json status = remote().json("/api/auth/status");
    if (status.is_object() && status.value("authenticated", false) == true) {
      std::string page = static_file("index.html");
      const std::size_t body = page.find("<body");
      // The offset 5 is the length of "<body", so the attribute lands right after the tag name:
      // "<body class=x>" becomes "<body data-storage-mode="remote" class=x>". A page without that
      // tag is sent unchanged.
      if (body != std::string::npos) page.insert(body + 5, " data-storage-mode=\"remote\"");
      send(200, Bytes{std::move(page)}, HTML_TYPE);
    } else {
      send(200, Bytes{desktop_signin_page()}, HTML_TYPE);
    }
    return;
  }
  if (path == "/remote-connect.js") {
    send(200, Bytes{static_file("remote-connect.js")}, "text/javascript; charset=utf-8");
    return;
  }
  if (path == "/connect") {
    send(200, Bytes{connection_page(host->origin)}, HTML_TYPE);
    return;
  }
  if (path == "/api/desktop/connection") {
    if (!require_remote_user()) return;
    bool configured = false;
    try {
      // Used purely as a test: the result is dropped, and any exception counts as not configured.
      read_token_file(host->cache / "mcp-token.json", host->origin);
      configured = true;
    } catch (const std::exception&) {
      configured = false;
    }
    // Beside the two members the guide relies on: where this desktop keeps the token file and
    // its cache, for the MCP configuration the guide shows (paths of this machine, no secret).
    send(200, Json{{"server", host->origin},
                   {"mcp_configured", configured},
                   {"cache", host->cache.string()},
                   {"token_file", (host->cache / "mcp-token.json").string()}});
    return;
  }
  // Must stand before the "/api/" prefix, or the screen connection would be handled as an ordinary
  // proxied GET.
  if (_screen_path(path)) {
    _screen_tunnel(*this);
    return;
  }
  if (path.starts_with("/api/")) {
    // No user check here: the request goes on with whatever token the session has, and the
    // server's own refusal is passed back.
    proxy();
    return;
  }
  Handler::do_GET();
}

void ClientHandler::do_PUT() {
  if (!trusted()) return;
  try {
    // The body is read and parsed before the server is contacted, so malformed JSON is answered
    // with 400 here and nothing is forwarded.
    proxy(read_json(), "PUT");
  } catch (const Failure& failure) {
    send(status_of(failure, 400), Json{{"error", failure.message()}});
  }
}

void ClientHandler::do_POST() {
  if (!trusted()) return;
  try {
    _post();
  } catch (const PermissionDenied& failure) {
    send(403, Json{{"error", failure.message()}});
  } catch (const InvalidRequest& failure) {
    send(status_of(failure, 400), Json{{"error", failure.message()}});
  } catch (const IoFailure& failure) {
    send(400, Json{{"error", failure.message()}});
  } catch (const TypeFailure& failure) {
    send(400, Json{{"error", failure.message()}});
  } catch (const NotFound& failure) {
    send(400, Json{{"error", failure.message()}});
  }
}

void ClientHandler::_post() {
  // The routes below compare the whole target, query included. "/api/auth/login?x=1" therefore
  // does not match the sign-in route and goes on to the user check.
  const std::string_view target = request.target;
  if (tessalin::handle(*this, "POST")) return;
  if (target == "/auth/login") {
    _password_form();
    return;
  }
  if (target == "/api/auth/login" || target == "/api/auth/register" ||
      target == "/api/auth/status") {
    // Signing in or registering may change the user, so the identity is reset before the request
    // is forwarded and stays reset even if the server refuses. Asking for the status changes
    // nobody and leaves it alone.
    if (target != "/api/auth/status") host->reset_identity();
    proxy(read_json());
    return;
  }
  const bool leaving = target == "/api/auth/logout" || target == "/api/account/password";
  if (!require_remote_user()) {
    // A sign-out the server cannot hear (gone, or the session already ended there) still ends
    // every open credential vault on this desktop; nothing can be pushed without the user.
    if (leaving) host->reset_identity();
    return;
  }
  if (target == "/api/desktop/mcp-token") {
    _mcp_token();
    return;
  }
  if (target.starts_with("/api/secure/")) {
    _secure();
    return;
  }
  if (target.starts_with("/api/tools/")) {
    _tool();
    return;
  }
  if (leaving) {
    _push_and_lock();
    return;
  }
  proxy(read_json());
}

void ClientHandler::_password_form() {
  // The Origin header must be present and equal to this host's own; a missing one compares as
  // empty and is refused.
  if (request.header("Origin").value_or("") != origin())
    throw PermissionDenied("Sign in from the desktop app");
  auto length = content_length();
  if (!length || *length < 1 || *length > 8192) throw InvalidRequest("Invalid sign-in form");
  std::string form = read_body(static_cast<std::size_t>(*length));
  Json fields;
  try {
    // The decoded fields are copies, so the raw form, which contains the password, can be wiped
    // right after parsing. It is wiped on the failure path too, before the exception travels on.
    fields = form_fields(form);
  } catch (...) {
    OPENSSL_cleanse(form.data(), form.size());
    throw;
  }
  OPENSSL_cleanse(form.data(), form.size());
  // Built without a token, so a session the browser already has is not sent along with the new
  // sign-in.
  Remote anonymous(host->origin);
  anonymous.limits = host->limits;
  Remote::Answer answer;
  try {
    answer = anonymous.request("/api/auth/login", fields);
  } catch (const RemoteError&) {
    // An unreachable server is turned into a status, so the user gets the login page with the
    // error text and not a JSON error.
    answer.status = 503;
  }
  if (fields.contains("password")) {
    auto& password = fields["password"];
    if (password.is_string()) {
      // get_ref gives the string stored in fields and not a copy, so the wipe reaches the real
      // buffer. It must come after the request, which still needs the password.
      auto& text = password.get_ref<std::string&>();
      OPENSSL_cleanse(text.data(), text.size());
    }
  }
  if (answer.status == 200) {
    // Only 200 counts as signed in. The old identity ends before rewrite_cookie stores the new
    // session, and the 303 makes the browser fetch "/" with GET, so reloading does not send the
    // password again.
    host->reset_identity();
    Headers headers{{"Location", "/"}};
    for (const auto& [name, value] : answer.headers)
      if (same_text(name, "Set-Cookie")) headers.emplace_back("Set-Cookie", rewrite_cookie(value));
    send(303, Bytes{}, "text/plain", false, headers);
    return;
  }
  std::string page = static_file("login.html");
  const std::size_t at = page.find(LOGIN_ERROR);
  if (at != std::string::npos)
    page.replace(at, std::string_view(LOGIN_ERROR).size(),
                 std::string("<p id=\"login-error\" role=\"alert\">") + FORM_FAILED + "</p>");
  send(static_cast<int>(answer.status), Bytes{std::move(page)}, HTML_TYPE);
}

void ClientHandler::_mcp_token() {
  const Json body = read_json();
  const auto readonly = body.find("readonly");
  // Only a JSON true asks for a read-only token; a missing member, "true" as text or the number 1
  // all give false.
  const bool ro = readonly != body.end() && readonly->is_boolean() && readonly->get<bool>();
  Json issued = remote().json("/api/auth/tokens", Json{{"label", "Desktop MCP"}, {"readonly", ro}});
  // A non-object answer yields end(), the same as an object without the member, so one test covers
  // both.
  const auto token = issued.is_object() ? issued.find("token") : issued.end();
  if (token == issued.end() || !token->is_string())
    throw RemoteError(502, "Server did not issue a token");
  atomic_json(host->cache / "mcp-token.json", Json{{"server", host->origin}, {"token", *token}});
  // The wipe acts on the string inside issued, so it has to follow the file write above. The
  // answer below takes only the expiry from issued and does not return the token to the page.
  auto& text = token->get_ref<std::string&>();
  OPENSSL_cleanse(text.data(), text.size());
  send(200, Json{{"configured", true}, {"expires_in", issued.value("expires_in", Json(nullptr))}});
}

void ClientHandler::_tool() {
  const std::string name(request.target.substr(std::string_view("/api/tools/").size()));
  const Json body = read_json();
  // A refused call is answered as the local tool route answers it: the error object, with 409 for
  // conflicts, existing targets and stale cursors and 404 for missing items.
  auto refuse = [this](Json detail, const std::string& fallback) {
    // Replacing a non-object detail with an empty object lets the lookups below use their
    // defaults: the code becomes empty, the status 400 and the message the fallback.
    if (!detail.is_object()) detail = Json::object();
    const std::string code = detail.value("code", std::string());
    int status = 400;
    if (code == "revision_conflict" || code == "already_exists" || code == "stale_cursor")
      status = 409;
    else if (code == "not_found")
      status = 404;
    send(status, Json{{"error", detail.value("message", fallback)}, {"detail", detail}});
  };
  try {
    // Local paths in the arguments are uploaded by the bridge; the call goes to the server's MCP
    // endpoint with this request's own session.
    RemoteTools tools(remote(), host->cache);
    Json value = tools.call(name, body);
    // These three answer with the bare list: {"records": [1, 2]} is sent as [1, 2]. Other tools
    // keep their full result.
    if ((name == "collections_list" || name == "attachment_list" || name == "history_list") &&
        value.is_object() && value.contains("records"))
      value = value["records"];
    send(200, value);
  } catch (const ServerToolError& failure) {
    refuse(failure.error, failure.message());
  } catch (const RemoteError&) {
    // This clause has to precede the one for Failure, or the remote status would be replaced by
    // the status refuse() picks from the error code.
    throw;  // the server's own status (unreachable, signed out, refused download)
  } catch (const Failure& failure) {
    // Refused on this desktop, before or after the server's part: a backup path that exists, a
    // symbolic link in a folder to upload, a file over the transfer limit.
    refuse(error_info(failure), failure.message());
  }
}

// ---- Server ----

ClientServer::ClientServer(const std::string& origin, const std::filesystem::path& cache,
                           unsigned short port, ServerLimits limits) {
  limits.access_log = false;
  host_ = std::make_shared<ClientHost>(origin, cache, port);
  std::shared_ptr<ClientHost> host = host_;
  // The factory and every handler hold a shared pointer to the host, so it stays alive for as long
  // as a request may use it, even past this object's own reference.
  HandlerFactory factory = [host](RequestContext* context, Request& request, Site site) {
    return std::make_unique<ClientHandler>(host, context, request, std::move(site));
  };
  server_ = std::make_unique<Server>(host_->default_context(), port, limits, std::move(factory));
  // Read back from the server so that the sign-in flow builds its redirect address with the port
  // really in use. This must happen before start() lets requests in.
  host_->port = server_->port();
}

ClientServer::~ClientServer() { close(); }

unsigned short ClientServer::port() const { return server_->port(); }

void ClientServer::start() { server_->start(); }

// May be called twice, as happens when run_client closes the server and the destructor follows.
// The flag is set first, and the identity is reset while the server still exists.
void ClientServer::close() {
  if (closed_) return;
  closed_ = true;
  host_->reset_identity();
  server_->close();
}

std::unique_ptr<ClientServer> create_client_server(const std::string& origin,
                                                   const std::filesystem::path& cache,
                                                   unsigned short port) {
  return std::make_unique<ClientServer>(origin, cache, port);
}

int run_client(const std::string& origin, const std::filesystem::path& cache,
               unsigned short port) {
  // Comes before the host is created, because its constructor already reads saved session tokens
  // into memory.
  platform::memory::keep_secrets_out_of_reach();
  _prepare_serving();
  auto server = create_client_server(origin, cache, port);
  std::string line = "TSL interface: http://127.0.0.1:" + std::to_string(server->port()) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Output to a pipe is buffered, so without the flush a program waiting for this line to learn
  // the port might not see it while the server runs.
  std::fflush(stdout);
  server->start();
  _wait_for_stop();
  server->close();
  return 0;
}

}  // namespace tessalin
