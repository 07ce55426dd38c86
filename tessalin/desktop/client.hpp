#pragma once
// The desktop client host: the web interface served from 127.0.0.1 while the vault lives on a
// central server. Graph requests are proxied to the server with the signed-in user's session
// token; the browser sign-in handoff, the MCP token file for local agents and the connection
// guide are the host's own.
//
// The browser never holds the server's token. The host's cookie ("tsl_remote_" + 12 hex digits of
// the origin's digest) carries a random host-local handle; the host maps handles to tokens in
// memory and in the private file cache / "desktop-sessions.json" (0600, keyed by the handle's
// digest) so that a restart keeps the sign-in. Browsers send 127.0.0.1 cookies to every port, so
// another loopback service that receives the cookie gets a value the server refuses.
//
// Threads: one thread per connection. The re-entrant host lock guards the flow map, the session
// map and the identity reset; it is never held across a request to the server: a sign-in callback
// claims its flow under the lock, exchanges the code outside it and stores the token under it
// again. Failures: every refusal is answered as JSON {"error"} (or the "Server unavailable" page
// for "/" and "/login"); nothing is logged, no token reaches a page, a URL or an error text.

#include <chrono>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessalin/desktop/mirror.hpp"
#include "tessalin/desktop/remote.hpp"
#include "tessalin/web/web.hpp"
#include "tessalin/web/web_server.hpp"

namespace tessalin {

class Store;

// One browser sign-in flow of the desktop (in memory only).
struct DesktopFlow {
  std::string state;
  std::string verifier;
  std::string redirect;
  double expires = 0;
  std::string token;         // set once the callback exchanged the code
  bool used = false;         // the callback consumed it
  bool exchanging = false;   // a callback is exchanging its code right now
};

// One account's credential vault on this desktop: the mirror of the server's ciphertext and a
// request context over the mirror's store, whose vault and broker work on that ciphertext. The
// context goes before the mirror whose store it uses.
struct HostMirror {
  std::unique_ptr<Mirror> mirror;
  std::shared_ptr<RequestContext> context;
  ~HostMirror() { context.reset(); }
};

inline constexpr std::size_t MAX_FLOWS = 30;
inline constexpr double FLOW_SECONDS = 300;
inline constexpr const char* FLOW_COOKIE = "tsl_desktop_flow";

// What every request of one host shares.
class ClientHost {
 public:
  // `origin` checked by validate_url; the cache folder made absolute and created 0700; the
  // placeholder vault cache / "ui-runtime" opened; sessions of an earlier run read back.
  ClientHost(const std::string& origin, const std::filesystem::path& cache, unsigned short port);
  ~ClientHost();

  const std::string origin;
  const std::filesystem::path cache;
  // "tsl_remote_" + the first 12 hex digits of the SHA-256 of the origin.
  const std::string cookie_name;
  unsigned short port = 0;
  RemoteLimits limits;

  std::recursive_mutex lock;  // the host lock
  std::map<std::string, DesktopFlow> flows;  // flow key -> flow

  // Drops expired flows (under the host lock).
  void drop_expired_flows();
  // A new handle for a session token (stored under the host lock, persisted).
  std::string remember(const std::string& token);
  // The token of a handle, or "".
  std::string token_of(const std::string& handle);
  // Forgets a handle (sign-out).
  void forget(const std::string& handle);
  // Locks the credential vault of every mirror, under the host lock.
  void reset_identity();
  // The mirror and context of the account `user` (its "id"), built on first use and kept until
  // the host ends (under the host lock; the sync requests happen later, outside it).
  std::shared_ptr<HostMirror> mirror_of(const Json& user);
  // Every mirror built so far, by account id (a copy taken under the host lock).
  std::vector<std::pair<std::string, std::shared_ptr<HostMirror>>> mirrors();

  Store& placeholder() { return *store_; }
  const std::shared_ptr<RequestContext>& default_context() const { return context_; }

 private:
  void _save();
  std::unique_ptr<Store> store_;
  std::shared_ptr<RequestContext> context_;
  std::map<std::string, std::string> sessions_;  // handle digest -> token
  std::map<std::string, std::shared_ptr<HostMirror>> mirrors_;  // account id -> its mirror
};

class ClientHandler : public Handler {
 public:
  ClientHandler(std::shared_ptr<ClientHost> host, RequestContext* context, Request& request,
                Site site);

  void log_message(const std::string& message) override;
  // While a secure-vault request runs, answers are recorded in order instead of sent.
  void send(int status, Body body, std::string_view content_type = JSON_TYPE,
            bool attachment = false, const Headers& headers = {}) override;
  // The body read ahead of the server's sync calls (so that their time never counts against the
  // body's), or the failure reading it gave, when there is one; else the reader of the base.
  Json read_json() override;
  void log_failure(const std::exception& failure) override;
  void do_GET() override;
  void do_PUT() override;
  void do_POST() override;
  // The checks of the web handler, and also no request made by a page of another origin of the
  // same site: browsers send the cookies of 127.0.0.1 to every port, so a page of another
  // loopback port could otherwise have an image or a script of this host loaded with its cookie.
  bool trusted() override;

  // The value of the one host cookie of the request ("" when none or several).
  std::string handle_cookie() const;
  // A Remote for the server whose token is the one the request's cookie handle maps to.
  Remote remote();
  // `user` of `remote`; on RemoteError answers its status with {"error", "code"} and returns
  // nullopt.
  std::optional<Json> require_remote_user();
  // Forwards the request to the server and answers what it answered (only "Set-Cookie", with a
  // new handle in place of the token and no "Secure", and "Location" passed on).
  void proxy(const std::optional<Json>& body = std::nullopt,
             const std::optional<std::string>& method = std::nullopt);
  // The server's "Set-Cookie" for the loopback interface: "Secure" (any case) removed, the
  // server's cookie renamed to the host's and its token replaced by a handle (or the request's
  // handle forgotten when the server clears its cookie).
  std::string rewrite_cookie(std::string_view set_cookie);

  const std::shared_ptr<ClientHost> host;
  std::optional<Json> principal;

  // One answer recorded while capturing.
  struct Captured {
    int status;
    Body body;
    std::string content_type;
    bool attachment;
    Headers headers;
  };

 private:
  void _get();
  void _post();
  void _password_form();
  void _mcp_token();
  void _tool();
  void _connection();
  void _secure();
  void _recover(HostMirror& entry, const Remote& through);
  void _push_and_lock();

  std::optional<std::vector<Captured>> capture_;
  std::optional<Json> body_;
  std::exception_ptr body_failure_;
  // Reads the body now for a later read_json.
  void _read_ahead();
};

// The browser sign-in routes of the desktop: true when the request was one of them and is
// answered. Throws RemoteError 400 "Unsupported sign-in request" for one of the three flow routes
// with another method.
bool handle(ClientHandler& handler, std::string_view method);

// The built-in sign-in page, its script and the callback's success page.
std::string desktop_signin_page();
std::string desktop_signin_script();
std::string desktop_success_page();
// The "Server unavailable" page.
std::string server_unavailable_page();
// The connection guide for a server origin (escaped for HTML).
std::string connection_page(std::string_view origin);

// The host: a threaded server on 127.0.0.1 and the port whose handlers are ClientHandlers; no
// access log. Closing it locks every mirror, then closes the socket.
class ClientServer {
 public:
  ClientServer(const std::string& origin, const std::filesystem::path& cache,
               unsigned short port, ServerLimits limits = {});
  ~ClientServer();
  unsigned short port() const;
  const std::shared_ptr<ClientHost>& host() const { return host_; }
  void start();
  void close();

 private:
  std::shared_ptr<ClientHost> host_;
  std::unique_ptr<Server> server_;
  bool closed_ = false;
};

std::unique_ptr<ClientServer> create_client_server(const std::string& origin,
                                                   const std::filesystem::path& cache,
                                                   unsigned short port = 0);

// The `client` command: prints "TSL interface: http://127.0.0.1:" + port, serves until SIGINT or
// SIGTERM, closes. Returns 0.
int run_client(const std::string& origin, const std::filesystem::path& cache,
               unsigned short port);

}  // namespace tessalin
