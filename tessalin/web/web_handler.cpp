// The handler's own pieces: the response writer, the host, origin and sign-in checks, the JSON
// body reader, the access log and the dispatch by method.

#include <unistd.h>

#include <boost/url/parse_query.hpp>
#include <cctype>
#include <charconv>
#include <ctime>
#include <exception>

#include "tessalin/accounts/accounts.hpp"
#include "tessalin/api/api.hpp"
#include "tessalin/errors.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/platform/package.hpp"
#include "tessalin/secure/secure_vault.hpp"
#include "tessalin/web/web.hpp"
#include "tessalin/web/web_internal.hpp"

namespace tessalin {

namespace {

// Turns one parsed request into one response: handle picks the method's route, the route uses the
// checks and the body reader below, and send stores the answer in response. The first send wins,
// because sent_ turns later calls into no-ops, so a check that refuses has already answered and
// its caller simply returns. The store, accounts and vault accessors go through ctx, which prefers
// the request's own context to the server's. Exceptions that a route lets through end in handle as
// a 503 or a logged 500.
const char* const CONTENT_SECURITY_POLICY =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; worker-src 'self' "
    "blob:; img-src 'self' data: blob:; object-src 'self'; frame-ancestors 'none'; base-uri "
    "'none'; form-action 'self'";

bool same_letters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for a negative char, which a header byte above
    // 0x7f can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

bool ticket_character(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
}

// The access log's time, in the local time zone as the usual server logs show it.
std::string log_time() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's own struct, so concurrent requests do not share the static
  // buffer that localtime uses.
  localtime_r(&now, &local);
  char text[64];
  std::size_t n = std::strftime(text, sizeof text, "%d/%b/%Y %H:%M:%S", &local);
  return std::string(text, n);
}

// Control characters of a request line are shown escaped so that one request is one log line.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Compared as unsigned, bytes from 0x80 up pass through unchanged; as a signed char they would
    // be negative and fall under the 0x20 test. A newline, 0x0a, becomes the four characters \x0a.
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// ---- Request ----

std::optional<std::string_view> Request::header(std::string_view name) const {
  // The scan stops at the first match, so of a repeated header only the first value is seen. The
  // view points into headers and lasts only as long as that entry does.
  for (const auto& [key, value] : headers) {
    if (same_letters(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::string_view Request::path() const {
  std::string_view whole = target;
  // Without a "?" find gives npos, and substr then returns the whole target.
  return whole.substr(0, whole.find('?'));
}

std::optional<std::string> Request::query(std::string_view name) const {
  std::string_view whole = target;
  auto mark = whole.find('?');
  if (mark == std::string_view::npos) return std::nullopt;
  try {
    for (auto& [key, value] : _url_fields(whole.substr(mark + 1))) {
      // Fields without a value or with an empty one are passed over, so "a=&a=2" gives "2" for a,
      // and "a=" alone gives nullopt as if it were absent.
      if (key == name && value && !value->empty()) return std::move(*value);
    }
  } catch (const InvalidRequest&) {
    // The server refuses a target with broken percent-encoding before any route runs; a request
    // made in memory with one simply has no parameters.
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::optional<std::string>>> _url_fields(std::string_view text) {
  auto parsed = boost::urls::parse_query(text);
  if (!parsed) throw InvalidRequest("Invalid URL encoding");
  boost::urls::encoding_opts options;
  // Makes "a+b" decode to "a b", as form encoding has it; percent-escapes are decoded either way.
  options.space_as_plus = true;
  std::vector<std::pair<std::string, std::optional<std::string>>> fields;
  for (auto param : *parsed) {
    std::optional<std::string> value;
    // Keeps "k" (nullopt) apart from "k=" (an empty string), a difference that callers can test.
    if (param.has_value) value = param.value.decode(options);
    fields.emplace_back(param.key.decode(options), std::move(value));
  }
  return fields;
}

// ---- Responses ----

Body::Body(const Json& value) : bytes(platform::json::line(value)) {}
Body::Body(Bytes raw) : bytes(std::move(raw.data)) {}
Body::Body(SharedBytes held) : shared(std::move(held.data)) {}

// Callers' headers are appended, not merged, so passing one that is also set here sends it twice.
// The 6 in the reserve is the number of headers this function can add itself, Content-Disposition
// included.
Response make_response(int status, Body body, std::string_view content_type, bool attachment,
                       const Headers& headers) {
  Response response;
  response.status = status;
  response.body = std::move(body.bytes);
  response.shared = std::move(body.shared);
  response.headers.reserve(headers.size() + 6);
  response.headers.emplace_back("Content-Type", std::string(content_type));
  // Must come after the body has been moved in, because the length is taken from the response's
  // own content.
  response.headers.emplace_back("Content-Length", std::to_string(response.content().size()));
  for (const auto& header : headers) response.headers.push_back(header);
  if (attachment) response.headers.emplace_back("Content-Disposition", "attachment");
  response.headers.emplace_back("Cache-Control", "no-store");
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  response.headers.emplace_back("Content-Security-Policy", CONTENT_SECURITY_POLICY);
  return response;
}

std::filesystem::path STATIC() { return platform::package::folder() / "static"; }

// Copies the text through each "ticket=" and replaces the run of letters, digits, "_" and "-"
// after it: "/x?ticket=Ab-9&y=1" becomes "/x?ticket=[redacted]&y=1". An empty run adds nothing,
// and the search resumes after the run, so every occurrence is handled.
std::string redact_tickets(std::string_view text) {
  static constexpr std::string_view MARK = "ticket=";
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (true) {
    auto found = text.find(MARK, at);
    if (found == std::string_view::npos) break;
    std::size_t end = found + MARK.size();
    out.append(text.substr(at, end - at));
    std::size_t run = end;
    while (run < text.size() && ticket_character(text[run])) ++run;
    if (run > end) out += "[redacted]";
    at = run;
  }
  out.append(text.substr(at));
  return out;
}

// ---- Handler ----

Handler::Handler(RequestContext* server_context, Request& request, Site site)
    : request(request), site(std::move(site)), server_context_(server_context) {}

// Callers get a reference and need no null check, since a request with neither context throws
// here.
RequestContext& Handler::ctx() {
  RequestContext* chosen = context ? context : server_context_;
  // A derived server without a context of its own must set the request-local one first.
  if (!chosen) throw IoFailure("No request context for this request");
  return *chosen;
}

Store& Handler::store() { return ctx().store; }
API& Handler::api() { return *ctx().api; }
Accounts& Handler::accounts() { return ctx().accounts; }
Index* Handler::index() { return ctx().index.get(); }
// May be null, unlike the reference accessors; secure_route tests for that and answers 503.
SecureVault* Handler::secure() { return ctx().secure.get(); }
Chat* Handler::chat() { return ctx().chat.get(); }

std::string Handler::origin() const { return "http://127.0.0.1:" + std::to_string(site.port); }

void Handler::send(int status, Body body, std::string_view content_type, bool attachment,
                   const Headers& headers) {
  // Keeps the first answer, so the fallback sends in handle cannot overwrite what a route has
  // already sent.
  if (sent_) return;
  sent_ = true;
  response = make_response(status, std::move(body), content_type, attachment, headers);
}

bool Handler::trusted() {
  const std::string host = "127.0.0.1:" + std::to_string(site.port);
  auto given_host = request.header("Host");
  if (!given_host || *given_host != host) {
    send(403, Json{{"error", "Invalid host"}});
    return false;
  }
  auto fetch_site = request.header("Sec-Fetch-Site");
  if (fetch_site && *fetch_site == "cross-site") {
    send(403, Json{{"error", "Cross-site request rejected"}});
    return false;
  }
  auto given_origin = request.header("Origin");
  if (given_origin && !given_origin->empty() && *given_origin != "http://" + host) {
    send(403, Json{{"error", "Cross-origin request rejected"}});
    return false;
  }
  return true;
}

std::optional<Json> Handler::current_user() {
  try {
    return accounts().authenticated(request.header("Cookie").value_or(std::string_view()));
  } catch (const Failure&) {
    // An owner file that cannot be read or is in another format: nobody is signed in.
  }
  return std::nullopt;
}

// On nullopt the 401 has already been sent; use current_user to ask without answering.
std::optional<Json> Handler::signed_in() {
  auto user = current_user();
  if (!user) {
    send(401,
         Json{{"error", "Sign in to access this workspace"}, {"code", "authentication_required"}});
  }
  return user;
}

// A missing header counts as 0, while an empty, signed, overflowing or partly numeric one gives
// nullopt: "12" is 12 and "12x" is nullopt. Callers must tell the two apart.
std::optional<unsigned long long> Handler::content_length() const {
  auto given = request.header("Content-Length");
  if (!given) return 0ULL;
  unsigned long long value = 0;
  const char* first = given->data();
  const char* last = first + given->size();
  if (first == last) return std::nullopt;
  auto [end, error] = std::from_chars(first, last, value);
  // from_chars stops at the first non-digit without an error, so the end position has to be
  // checked too.
  if (error != std::errc() || end != last) return std::nullopt;
  return value;
}

std::string Handler::read_body(std::size_t size) {
  if (size == 0) return {};
  if (!request.read_body) throw IoFailure("The request has no body");
  return request.read_body(size);
}

Json Handler::read_json() { return read_json_within(MAX_JSON_BODY); }

std::string Handler::cookie(std::string_view token, bool clear) {
  return accounts().cookie(token, clear);
}

// Type and length are checked before any byte is read, so a body over the limit is never buffered.
// Parameters after ";" are ignored, so "application/json; charset=utf-8" passes. With id_text set,
// parse_message does the parsing and receives that string.
Json Handler::read_json_within(std::size_t limit, const char* size_message, std::string* id_text) {
  std::string_view type = request.header("Content-Type").value_or(std::string_view());
  if (type.substr(0, type.find(';')) != "application/json") throw InvalidRequest("JSON required");
  auto length = content_length();
  if (!length || *length < 1 || *length > limit) throw InvalidRequest(size_message);
  std::string bytes = read_body(static_cast<std::size_t>(*length));
  Json value;
  try {
    value = id_text ? platform::json::parse_message(bytes, *id_text) : platform::json::parse(bytes);
  } catch (...) {
    // The raw text may hold a password, so it is wiped on the failing path as well as after a
    // successful parse.
    wipe_secret(bytes);
    throw;
  }
  wipe_secret(bytes);
  if (!value.is_object()) throw InvalidRequest("Expected an object");
  return value;
}

void Handler::log_message(const std::string& message) {
  std::string line = request.client + " - - [" + log_time() + "] " + redact_tickets(message) + "\n";
  // One write per line, so lines of concurrent requests never interleave.
  std::size_t done = 0;
  while (done < line.size()) {
    // A short write continues where it stopped; an error or a zero result gives up on the rest of
    // the line, so logging never fails a request.
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

void Handler::log_failure(const std::exception& failure) {
  // Uses path() rather than the whole target, which keeps query values out of the log.
  log_message("Unhandled failure in " + printable(request.method) + " " +
              printable(std::string(request.path())) + ": " + printable(failure.what()));
}

std::string Handler::static_file(std::string_view name) const {
  // Only names of the fixed table come here, never a name taken from the request.
  return platform::fs::read_file(site.static_folder / std::string(name), /*no_follow=*/false,
                                 64 * 1024 * 1024);
}

void Handler::do_DELETE() { send(501, Json{{"error", "Unsupported method"}}); }

void Handler::handle() {
  try {
    if (request.method == "GET") {
      do_GET();
    } else if (request.method == "PUT") {
      do_PUT();
    } else if (request.method == "POST") {
      do_POST();
    } else if (request.method == "DELETE") {
      do_DELETE();
    } else {
      send(501, Json{{"error", "Unsupported method"}});
    }
  } catch (const DatabaseUnavailable& failure) {
    // The database is away: what needs it says so, and the client may try again.
    if (!sent_) send(503, Json{{"error", failure.what()}});
  } catch (const std::exception& failure) {
    // A failure no route expected: the client learns nothing of it, the owner's log does.
    log_failure(failure);
    // Does nothing if the route had already answered before it threw.
    send(500, Json{{"error", "Internal server error"}});
  }
  // Catches a route that returned without sending, so a response always exists when handle ends
  // normally.
  if (!sent_) send(500, Json{{"error", "Internal server error"}});
}

}  // namespace tessalin
