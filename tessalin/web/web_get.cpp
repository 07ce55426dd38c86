// The GET and PUT routes: the application's files, the owner's profile, the graph and record
// reads, photos and attachments, and the record edit.

#include <algorithm>
#include <array>
#include <charconv>

#include "tessalin/accounts/accounts.hpp"
#include "tessalin/api/api.hpp"
#include "tessalin/contacts/contacts.hpp"
#include "tessalin/errors.hpp"
#include "tessalin/files/files.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/store/store.hpp"
#include "tessalin/web/web.hpp"
#include "tessalin/web/web_internal.hpp"

namespace tessalin {

namespace {

// A row of the table below. Its views point at string literals, so a row may be held by pointer
// for the whole run.
struct StaticFile {
  std::string_view route;
  std::string_view file;
  std::string_view content_type;
};

// Answers carry "nosniff", and under it a browser refuses to run a script whose type is not a
// JavaScript one, so the .js rows need this value.
constexpr const char* SCRIPT = "text/javascript; charset=utf-8";
constexpr const char* TEXT = "text/plain; charset=utf-8";

// The application's files: each route names one file of the static folder, and nothing else of
// that folder (nor anything outside it) can be asked for.
constexpr std::array<StaticFile, 18> STATIC_FILES = {{
    {"/login.js", "login.js", SCRIPT},
    {"/app.js", "app.js", SCRIPT},
    {"/app.js.map", "app.js.map", JSON_TYPE},
    {"/app.js.LEGAL.txt", "app.js.LEGAL.txt", TEXT},
    {"/style.css", "style.css", "text/css; charset=utf-8"},
    {"/graph-worker.js", "graph-worker.js", SCRIPT},
    {"/graph-worker.js.LEGAL.txt", "graph-worker.js.LEGAL.txt", TEXT},
    {"/bot-viewer.js", "bot-viewer.js", SCRIPT},
    {"/bot-viewer.js.LEGAL.txt", "bot-viewer.js.LEGAL.txt", TEXT},
    {"/connect.js", "connect.js", SCRIPT},
    {"/brand-icon.png", "brand-icon.png", "image/png"},
    {"/brand-mono.png", "brand-mono.png", "image/png"},
    {"/favicon.ico", "favicon.ico", "image/x-icon"},
    {"/favicon-32.png", "favicon-32.png", "image/png"},
    {"/apple-touch-icon.png", "apple-touch-icon.png", "image/png"},
    {"/fonts/Vazir.ttf", "fonts/Vazir.ttf", "font/ttf"},
    {"/fonts/Vazir-Medium.ttf", "fonts/Vazir-Medium.ttf", "font/ttf"},
    {"/fonts/Vazir-Bold.ttf", "fonts/Vazir-Bold.ttf", "font/ttf"},
}};

// The comparison is exact, on the path as the client wrote it: "/app.js" matches, while "/App.js"
// and "/app.js/" find nothing. The result points into the constant table, or is nullptr when no
// row fits.
const StaticFile* static_route(std::string_view path) {
  for (const auto& entry : STATIC_FILES) {
    if (entry.route == path) return &entry;
  }
  return nullptr;
}

// Reachable without sign-in (after the trust check).
bool public_path(std::string_view path) {
  // do_GET asks for no sign-in on these paths and passes a null user on. A new row in the static
  // table makes its file public as well.
  return path == "/" || path == "/login" || path == "/connect" || path == "/api/auth/status" ||
         static_route(path) != nullptr;
}

// The types a browser may show in place; every other attachment is only downloaded.
constexpr std::array<std::string_view, 5> INLINE_TYPES = {"image/gif", "image/png", "image/jpeg",
                                                          "image/webp", "application/pdf"};

}  // namespace

// ---- Shared helpers of the route files ----

FailureKind _kind_of(const std::exception& failure) {
  if (dynamic_cast<const RevisionConflict*>(&failure)) return FailureKind::RevisionConflict;
  if (dynamic_cast<const InvalidRequest*>(&failure)) return FailureKind::InvalidRequest;
  if (dynamic_cast<const NotFound*>(&failure)) return FailureKind::NotFound;
  if (dynamic_cast<const AlreadyExists*>(&failure)) return FailureKind::AlreadyExists;
  if (dynamic_cast<const PermissionDenied*>(&failure)) return FailureKind::PermissionDenied;
  if (dynamic_cast<const DatabaseUnavailable*>(&failure)) return FailureKind::Unavailable;
  if (dynamic_cast<const IoFailure*>(&failure)) return FailureKind::IoFailure;
  if (dynamic_cast<const TypeFailure*>(&failure)) return FailureKind::TypeFailure;
  return FailureKind::Other;
}

std::optional<std::pair<int, Json>> _failure_answer(const std::exception& failure,
                                                    const FailureStatuses& statuses) {
  int status = 400;
  switch (_kind_of(failure)) {
    case FailureKind::RevisionConflict:
      status = statuses.revision_conflict;
      break;
    case FailureKind::NotFound:
      status = statuses.not_found;
      if (statuses.not_found_message != nullptr)
        return std::make_pair(status, Json{{"error", statuses.not_found_message}});
      break;
    case FailureKind::PermissionDenied:
      status = statuses.permission_denied;
      break;
    case FailureKind::Unavailable:
      status = 503;
      break;
    case FailureKind::InvalidRequest:
    case FailureKind::AlreadyExists:
    case FailureKind::IoFailure:
    case FailureKind::TypeFailure:
      break;
    case FailureKind::Other:
      return std::nullopt;
  }
  return std::make_pair(status, Json{{"error", failure.what()}});
}

void _only(const Json& body, std::initializer_list<std::string_view> allowed) {
  for (const auto& item : body.items()) {
    if (std::find(allowed.begin(), allowed.end(), item.key()) == allowed.end())
      throw TypeFailure("Unexpected argument: " + item.key());
  }
}

// The fallback stands in only for an absent key: {"size": null} yields null for "size", not the
// fallback. The result is a copy, independent of the body.
Json _take(const Json& body, const char* name, const Json& fallback) {
  auto found = body.find(name);
  return found == body.end() ? fallback : *found;
}

void _needs(const Json& body, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (!body.contains(name)) throw TypeFailure(std::string("Missing required argument: ") + name);
  }
}

Json _need(const Json& body, const char* name) {
  auto found = body.find(name);
  if (found == body.end()) throw TypeFailure(std::string("Missing required argument: ") + name);
  return *found;
}

// ---- GET ----

void Handler::do_GET() {
  if (!trusted()) return;
  const std::string_view path = request.path();
  if (path == "/api/auth/status") {
    auto user = current_user();
    send(200, Json{{"configured", accounts().configured()},
                   {"authenticated", user.has_value()},
                   {"user", user ? *user : Json(nullptr)}});
    return;
  }
  Json user = nullptr;
  if (!public_path(path)) {
    auto owner = signed_in();
    if (!owner) return;
    user = std::move(*owner);
  }
  if (bot_route("GET")) return;
  try {
    _get_routes(user);
  } catch (const std::exception& failure) {
    auto answer =
        _failure_answer(failure, {.not_found = 404, .not_found_message = "Record not found"});
    if (!answer) throw;
    send(answer->first, answer->second);
  }
}

void Handler::_get_routes(const Json& user) {
  const std::string_view path = request.path();

  if (path == "/" || path == "/login") {
    // Public pages whose answer depends on whether someone is signed in.
    auto owner = current_user();
    // Signed in, "/login" redirects to "/" and "/" gives index.html; signed out, both give
    // login.html, so the two never redirect in a loop.
    if (owner && path == "/login") {
      send(303, Bytes{}, "text/plain", false, {{"Location", "/"}});
    } else {
      send(200, Bytes{static_file(owner ? "index.html" : "login.html")}, HTML_TYPE);
    }
    return;
  }
  if (const StaticFile* file = static_route(path)) {
    send(200, Bytes{static_file(file->file)}, file->content_type);
    return;
  }
  if (path == "/connect") {
    _connect();
    return;
  }
  if (path == "/api/account/profile") {
    send(200, accounts().user_profile_get());
    return;
  }
  if (path == "/api/vault") {
    _vault();
    return;
  }
  if (path == "/api/records") {
    send(200,
         Json{{"records", store().search(request.query("q").value_or(""), 50)}, {"limit", 50}});
    return;
  }
  if (path == "/api/capabilities") {
    send(200, api().capabilities());
    return;
  }
  if (path == "/api/chat/threads" || path == "/api/chat/status") {
    const auto& hook = ctx().chat_hooks.get;
    // Calling an empty std::function throws std::bad_function_call, which would end as a 500; this
    // test gives the 503 and its reason instead.
    if (!hook) {
      send(503, Json{{"error", "Chat is not available in this build"}});
      return;
    }
    if (hook(*this, user)) return;
  }
  if (path == "/api/health") {
    send(200, api().call("health", Json::object()));
    return;
  }
  if (path == "/api/collections") {
    send(200, api().call("collections_list", Json::object()));
    return;
  }
  if (path == "/api/schema") {
    send(200, api().call("schema_get", Json::object()));
    return;
  }
  if (path.starts_with("/api/photo/")) {
    // The rest of the path goes on with its percent-encoding left in place; the same holds for the
    // attachment and record ids below.
    _photo(path.substr(std::string_view("/api/photo/").size()));
    return;
  }
  if (path.starts_with("/api/attachment/")) {
    _attachment(path.substr(std::string_view("/api/attachment/").size()));
    return;
  }
  if (path == "/api/archive") {
    send(200, Json{{"records", store().list_archived()}});
    return;
  }
  if (path == "/api/proposals") {
    _proposals();
    return;
  }
  if (path.starts_with("/api/record/")) {
    send(200, store().read(std::string(path.substr(std::string_view("/api/record/").size()))));
    return;
  }
  send(404, Json{{"error", "Not found"}});
}

void Handler::_photo(std::string_view rest) {
  if (rest.ends_with(".png")) rest.remove_suffix(4);
  // Held as Json because it may become a number or text. An absent or blank "size" leaves 128.
  // "256" becomes the number 256; "256px" stops from_chars at the "p", and a value too large for
  // long long is an error, so both go on as text.
  Json size = 128;
  if (auto given = request.query("size")) {
    long long number = 0;
    auto [end, error] = std::from_chars(given->data(), given->data() + given->size(), number);
    // A size that is not a number goes on as text, which the thumbnail refuses with its own
    // sentence.
    if (error == std::errc() && end == given->data() + given->size()) {
      size = number;
    } else {
      size = *given;
    }
  }
  Json mode = request.query("mode").value_or("cover");
  send(200, Bytes{ctx().contacts->thumbnail(std::string(rest), size, mode)}, "image/png");
}

void Handler::_attachment(std::string_view attachment_id) {
  Files& files = *api().files;
  const Json id = std::string(attachment_id);
  Json metadata = files.attachment_read(id);
  auto [path, verified] = files.resolve_attachment(id);
  // The hash below is taken over these very bytes, and they are what is sent, so replacing the
  // file after this read cannot change the answer.
  std::string bytes = _bytes(path, MAX_ATTACHMENT);
  // The file was verified a moment ago; what is sent must be what was verified.
  if (_hash(bytes) != verified.value("sha256", Json()))
    throw InvalidRequest("Attachment changed; read its metadata again");
  std::string type = "application/octet-stream";
  // The first key holding a non-empty string decides: an empty "mime" beside "mime_type" of
  // "image/png" gives image/png. With neither, the type above stays.
  for (const char* key : {"mime", "mime_type"}) {
    const Json value = metadata.value(key, Json());
    if (value.is_string() && !value.get_ref<const std::string&>().empty()) {
      type = value.get<std::string>();
      break;
    }
  }
  // The match is exact, so "text/html", "image/svg+xml" and even "image/png; x=1" miss it. Those
  // go out as downloads under the neutral type instead of their own, because an active document
  // shown in place would run at this origin.
  if (std::find(INLINE_TYPES.begin(), INLINE_TYPES.end(), type) != INLINE_TYPES.end()) {
    send(200, Bytes{std::move(bytes)}, type);
  } else {
    send(200, Bytes{std::move(bytes)}, "application/octet-stream", true);
  }
}

void Handler::_proposals() {
  std::vector<std::string> names;
  for (std::string& name : platform::fs::list_dir(store().root() / "proposals")) {
    // "a.md" is later read as the record "a". A file named just ".md" is skipped, since its id
    // would be empty.
    if (name.size() > 3 && name.ends_with(".md")) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  Json records = Json::array();
  for (const std::string& name : names)
    records.push_back(store().read(name.substr(0, name.size() - 3), "proposals"));
  send(200, Json{{"records", std::move(records)}});
}

// ---- PUT ----

void Handler::do_PUT() {
  if (!trusted()) return;
  if (!signed_in()) return;
  const std::string_view target = request.target;
  constexpr std::string_view RECORD = "/api/record/";
  if (!target.starts_with(RECORD)) {
    send(404, Json{{"error", "Not found"}});
    return;
  }
  try {
    Json body = read_json();
    for (const auto& item : body.items()) {
      if (item.key() != "body" && item.key() != "title" && item.key() != "revision")
        throw InvalidRequest(
            "Only revision, title and body may be updated here; use organize for metadata.");
    }
    _needs(body, {"revision", "title", "body"});
    send(200, store().update(std::string(target.substr(RECORD.size())), _need(body, "revision"),
                             _need(body, "title"), _need(body, "body")));
  } catch (const std::exception& failure) {
    auto answer = _failure_answer(
        failure,
        {.revision_conflict = 409, .not_found = 404, .not_found_message = "Note not found"});
    if (!answer) throw;
    send(answer->first, answer->second);
  }
}

}  // namespace tessalin
