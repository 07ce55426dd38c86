#pragma once
// The owner's web interface over one vault: the request context that bundles the vault's services,
// the request handler every HTTP server of Tessalin derives from, and the routes of the loopback
// web application.
//
// A route is a plain function of a handler: it reads the request the handler holds, calls the
// services of the handler's context and leaves its answer in `response` through `send`. Nothing in
// here touches a socket, so tests drive the routes with a Request made in memory; the server
// (web_server.hpp) parses HTTP, builds the Request and writes the Response.
//
// Derived servers (the central server, the desktop host) replace the hooks `send`, `trusted`,
// `current_user`, `signed_in`, `read_json`, `cookie`, `log_message` and the route families, and
// may set a request-local `context` before the inherited routes run.
//
// Threads: one handler serves one request on one thread; every thread shares the one context,
// whose services guard themselves. Failures: every route turns the failures it knows into its own
// status; a failure of another kind answers 500 {"error": "Internal server error"}, so no
// library's text or trace ever reaches a client.

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessalin/platform/fs.hpp"
#include "tessalin/platform/json.hpp"

namespace tessalin {

class Store;
class API;
class Accounts;
class Contacts;
class Index;
class SecureVault;
class Chat;
class Handler;

// Header fields in order; names compare without regard to letter case where they are looked up.
using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char* JSON_TYPE = "application/json; charset=utf-8";
inline constexpr const char* HTML_TYPE = "text/html; charset=utf-8";

// The largest JSON body any route reads.
inline constexpr std::size_t MAX_JSON_BODY = 24000000;

// What the chat module adds to a context: its GET routes ("/api/chat/threads", "/api/chat/status"),
// its POST routes ("/api/chat/threads", "/api/chat/complete", "/api/chat/action") and the
// forgetting of its provider keys and pending actions at sign-out and password change. A route
// hook answers through the handler and returns true, or returns false for a path it does not own.
// Empty hooks mean the chat is not part of this build: its routes answer 503.
struct ChatHooks {
  std::function<bool(Handler& handler, const Json& user)> get;
  std::function<bool(Handler& handler, const Json& user)> post;
  std::function<void()> forget;
};

// The services of one vault, all over the same Store. `accounts` is the very Accounts that `api`
// holds, so the tool API and the web routes share one session table. `index`, `secure` and `chat`
// are empty in a build without them; their routes then answer 503.
struct RequestContext {
  RequestContext(Store& store, std::shared_ptr<API> api);

  Store& store;
  std::shared_ptr<API> api;
  Accounts& accounts;
  std::shared_ptr<Contacts> contacts;  // photo thumbnails
  std::shared_ptr<Index> index;
  std::shared_ptr<SecureVault> secure;
  std::shared_ptr<Chat> chat;
  ChatHooks chat_hooks;
};

// Builds every service of the context. With `warm` (a server about to serve), the search snapshot
// starts building at once on a thread of its own.
std::shared_ptr<RequestContext> create_context(Store& store, bool warm = true);

// Locks the context's credential vault, which ends every agent grant, kills brokered commands and
// removes the broker socket, and makes the chat forget its keys and pending actions. Sign-out, a
// password change and closing the server all end the owner's secrets this way.
void end_secrets(RequestContext& context);

// One HTTP request as the routes see it.
struct Request {
  std::string method;
  std::string target;  // the raw request target, query included
  std::string version = "HTTP/1.0";
  Headers headers;
  std::string client = "127.0.0.1";  // the peer's address, for the access log
  // Reads exactly `size` bytes of the body. The server bounds it in time and the route bounds the
  // size before it asks; a client that ends early fails with IoFailure. Empty: no body to read.
  std::function<std::string(std::size_t size)> read_body;
  // The connection's socket, for a route that takes the connection over (the screen tunnel); -1
  // for a request made in memory.
  int socket = -1;
  // Takes the bytes the server has already read past the head (the body reader then has none).
  std::function<std::string()> take_unread;
  // Set by a route that has written on the socket itself: the server writes no answer and closes
  // the connection; its head and body time limits no longer apply.
  bool taken = false;
  // Writes bytes on the connection for a route that sends its answer in pieces as they come (the
  // head made by serialize_head first): each call has the server's write time, and the first sets
  // `taken`. False once the client is gone or too slow. Empty for a request made in memory.
  std::function<bool(std::string_view bytes)> write;

  // The first field of that name, or nullopt.
  std::optional<std::string_view> header(std::string_view name) const;
  // The target up to its first "?".
  std::string_view path() const;
  // The first non-blank value of a query parameter, percent-decoded with "+" as a space; nullopt
  // when absent or blank.
  std::optional<std::string> query(std::string_view name) const;
};

// One complete answer: the status, every header in the order written, and the body bytes, which
// the answer owns (`body`) or shares with whoever made them (`shared`, when set).
struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  std::shared_ptr<const std::string> shared;
  // The body holds a secret (a credential read by the owner): its bytes are wiped once written.
  bool secret = false;
  // A file streamed after the head in place of the body (a download of up to 256 MiB, never held
  // in memory); "Content-Length" then says `file_size`.
  std::shared_ptr<platform::fs::Fd> file;
  std::uint64_t file_size = 0;

  std::string_view content() const { return shared ? std::string_view(*shared) : body; }
};

// Raw response bytes (a file, a page), sent as they are.
struct Bytes {
  std::string data;
};

// Bytes held elsewhere and sent as they are without a copy (a large answer made once and kept).
struct SharedBytes {
  std::shared_ptr<const std::string> data;
};

// A response body: raw bytes, or a JSON value written on one line with non-ASCII as itself.
struct Body {
  Body(const Json& value);  // NOLINT(google-explicit-constructor)
  Body(Bytes bytes);        // NOLINT(google-explicit-constructor)
  Body(SharedBytes bytes);  // NOLINT(google-explicit-constructor)
  std::string bytes;
  std::shared_ptr<const std::string> shared;
};

// The one response writer: "Content-Type", "Content-Length", the extra headers in order,
// "Content-Disposition: attachment" when asked, then the fixed "Cache-Control",
// "X-Content-Type-Options" and "Content-Security-Policy". Every answer of every server is made
// here, refusals of malformed HTTP included.
Response make_response(int status, Body body, std::string_view content_type = JSON_TYPE,
                       bool attachment = false, const Headers& headers = {});

// The answer's head as the server writes it: the status line and the headers in order (a value
// loses any line break or NUL), then the blank line.
std::string serialize_head(const Response& response);

// Where the server is: the port it is bound to (the host check expects it) and the folder of the
// web application's files.
struct Site {
  unsigned short port = 0;
  std::filesystem::path static_folder;  // the package's "static" folder by default
};

// The package's folder of web application files.
std::filesystem::path STATIC();

class Handler {
 public:
  // `server_context` is the server's context; a derived server without one (the central server)
  // sets `context` before any route runs.
  Handler(RequestContext* server_context, Request& request, Site site);
  virtual ~Handler() = default;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Runs the request: the method's routes (each begins with `trusted`), and a 501 for any other
  // method. Catches every failure; afterwards `response` holds the answer.
  void handle();

  // The request-local context; when set it wins over the server's.
  RequestContext* context = nullptr;
  RequestContext& ctx();
  Store& store();
  API& api();
  Accounts& accounts();
  Index* index();
  SecureVault* secure();
  Chat* chat();

  // Writes the one answer of this request (later calls change nothing). Hook: the desktop host
  // captures responses here.
  virtual void send(int status, Body body, std::string_view content_type = JSON_TYPE,
                    bool attachment = false, const Headers& headers = {});

  // Host and origin check. Refusals answer 403 here and return false.
  virtual bool trusted();

  // The signed-in owner's public view, or nullopt; answers nothing. A failure while checking (an
  // unreadable or unsupported owner file) counts as not signed in.
  virtual std::optional<Json> current_user();

  // The signed-in owner's public view, or answers 401 {"error": "Sign in to access this
  // workspace", "code": "authentication_required"} and returns nullopt.
  virtual std::optional<Json> signed_in();

  // The JSON object body: media type exactly "application/json" ("JSON required"), a
  // Content-Length from 1 to 24000000 checked before anything is read ("Invalid payload size"),
  // a parseable object ("Expected an object"). Throws InvalidRequest. The raw bytes are wiped
  // once parsed, since a body may carry a passphrase.
  virtual Json read_json();

  // The "Set-Cookie" value that carries a new session token, or with `clear` the one that ends the
  // browser's session. Here the vault's own owner cookie; the central server answers its own, so
  // the reused password change clears the cookie of the server it runs in.
  virtual std::string cookie(std::string_view token = "", bool clear = false);

  // Writes one access line to standard error with every screen ticket redacted.
  virtual void log_message(const std::string& message);

  // Reports a failure no route expected (the client gets a bare 500): here a log line with the
  // method and path.
  virtual void log_failure(const std::exception& failure);

  // The bot routes: false for a path outside "/api/bots", else true once answered.
  virtual bool bot_route(std::string_view method);

  // Whether the caller of a running screen tunnel is still signed in: here the request's cookie
  // still names the signed-in owner (hook: the central server asks its registry about the token).
  // Any failure counts as false.
  virtual bool still_signed_in();

  virtual void do_GET();
  virtual void do_PUT();
  virtual void do_POST();
  // DELETE: no route of the web interface takes it (501 "Unsupported method"); the central
  // server answers it on its MCP endpoint.
  virtual void do_DELETE();

  // The secure-vault routes (POST "/api/secure/" + action), after sign-in.
  virtual void secure_route();

  // "http://127.0.0.1:" + the bound port, the one origin of this interface.
  std::string origin() const;

  Request& request;
  Response response;
  const Site site;

 protected:
  // Content-Length as a number: absent counts as 0; nullopt when it is not a decimal number.
  std::optional<unsigned long long> content_length() const;
  // Reads a body of exactly `size` bytes (size 0 reads nothing).
  std::string read_body(std::size_t size);
  // The JSON reader of `read_json` with another bound on the declared length; `size_message` is
  // the refusal of a length outside 1 to `limit`.
  // With `id_text`, the body is read as a JSON-RPC message and the text of its "id" member, as the
  // client wrote it, is put there (empty when it has none).
  Json read_json_within(std::size_t limit, const char* size_message = "Invalid payload size",
                        std::string* id_text = nullptr);
  // A static file of the table, read from the site's folder at each request; NotFound when
  // missing.
  std::string static_file(std::string_view name) const;

 private:
  RequestContext* server_context_;
  bool sent_ = false;

  void _get_routes(const Json& user);
  void _form_login();
  void _json_login();
  void _logout();
  void _account_route(const Json& user);
  void _tool_route();
  void _store_route(std::string_view target);
  void _create_record();
  void _attachment(std::string_view attachment_id);
  void _photo(std::string_view rest);
  void _proposals();
  void _vault();
  void _connect();
};

// Replaces the run of [A-Za-z0-9_-] after every "ticket=" with "[redacted]".
std::string redact_tickets(std::string_view text);

}  // namespace tessalin
