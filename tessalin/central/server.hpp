#pragma once
// The central server: the multi-user HTTP front over the tenant registry. It serves the public
// site, signs users in and out, issues MCP tokens, and otherwise runs the web interface's routes
// (web.hpp) once per request on the vault of the tenant whom the presented token names.
//
// `CentralHandler` derives from the web handler and replaces its hooks: the host and origin check
// against the public origin, the token (not the local owner cookie) as the signed-in user, the
// cookie "tsl_remote_session", and the JSON reader (the ciphertext blob has a larger bound). Each
// request that reaches a reused route runs inside `run_scoped`: the tenant's context and its home
// as the path scope are set for this thread and restored on every way out, so concurrent requests
// of different tenants never see each other's vault or scope. The handler writes no access log.
//
// Threads: one thread per connection (the web server's), all sharing one `CentralSite` and its
// `Tenants`; a handler and its per-request state (tenant, claims, principal) belong to one thread.
// Failures: every refusal is a JSON {"error": ...} with the status of the route tables; a failure
// that no route expects answers 500 {"error": "Internal server error"} and the server goes on.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tessalin/central/site.hpp"
#include "tessalin/central/tenants.hpp"
#include "tessalin/web/web.hpp"
#include "tessalin/web/web_server.hpp"

namespace tessalin {

// What every request of one central server shares: the registry, the public origin (normalised by
// validate_url) and its host-and-port as written there, the registration flag and the folder of
// the site files. Fixed once the server serves.
struct CentralSite {
  std::shared_ptr<Tenants> tenants;
  std::string public_origin;
  std::string public_host;
  bool registration = false;
  std::filesystem::path public_folder;

  // Sets `public_origin` (validate_url; InvalidRequest on a bad origin) and `public_host`.
  void set_origin(std::string_view origin);
};

// The tenant of the running request on this thread, or nullptr outside `run_scoped`.
TenantContext* current_tenant();

class CentralHandler : public Handler {
 public:
  CentralHandler(std::shared_ptr<CentralSite> central, Request& request, Site site);

  // "Host" must equal the public origin's host-and-port and "Sec-Fetch-Site" must not be
  // "cross-site" (403 "Invalid host or cross-site request"); an "Origin", when present, must equal
  // the public origin (403 "Cross-origin request rejected").
  bool trusted() override;
  // The route's JSON reader; "/api/secure-blob" reads with the ciphertext blob's own bound.
  Json read_json() override;
  // The tenant owner's public view once `require_user` passed; nothing is answered here.
  std::optional<Json> current_user() override;
  // The same, or 401 {"error": "Authentication required", "code": "authentication_required"}.
  std::optional<Json> signed_in() override;
  // "tsl_remote_session=<token>; Path=/; HttpOnly; SameSite=Strict; Max-Age=<2592000, or 0 when
  // clearing>", with "; Secure" when the public origin is https.
  std::string cookie(std::string_view token = "", bool clear = false) override;
  // The central server writes no access log; only a failure no route expected is reported, without
  // the peer's address or the request's target.
  void log_message(const std::string& message) override;
  // A screen tunnel's re-check: the request's token still authenticates with the registry (not
  // revoked, not expired, epoch unchanged). Any failure counts as false.
  bool still_signed_in() override;
  void log_failure(const std::exception& failure) override;

  void do_GET() override;
  void do_PUT() override;
  void do_POST() override;
  // Only the MCP endpoint names DELETE, to answer that it is not offered there.
  void do_DELETE() override;

  // Authenticates the presented token; sets `tenant`, `claims`, `principal` and the request-local
  // context. On a refused token answers 401 and returns false; a database failure passes on.
  bool require_user();

  // Runs a reused route with this tenant's context and path scope (its home) on this thread,
  // restoring the previous ones on every way out.
  void run_scoped(const std::function<void()>& route);

  // read_json with another bound on the declared length (the ciphertext blob's route).
  Json read_json_bounded(std::size_t limit, const char* size_message) {
    return read_json_within(limit, size_message);
  }

  // read_json for a JSON-RPC message: also the text of its "id" as the client wrote it.
  Json read_json_message(std::string& id_text) {
    return read_json_within(MAX_JSON_BODY, "Invalid payload size", &id_text);
  }

  // The token the request presents ("" when none).
  std::string presented_token() const;
  // The kind of the authenticated token ("session" or "mcp").
  std::string token_kind() const;

  const std::shared_ptr<CentralSite> central;
  std::shared_ptr<TenantContext> tenant;
  Json claims;
  std::optional<Json> principal;

 private:
  void _sign_in(std::string_view route);
  void _logout();
  void _tokens_get();
  void _tokens_post();
};

// The answer of a route whose feature this build lacks: 503 {"error": "<feature> is not
// available in this build"}.
void answer_unavailable(Handler& handler, std::string_view feature);

// The central server: a CentralSite over a tenant registry on the data root, and a threaded web
// server bound to host and port whose handlers are CentralHandlers. Without a public origin the
// default is "http://127.0.0.1:" + the port actually bound. Not serving until `start`.
class CentralServer {
 public:
  CentralServer(std::shared_ptr<Tenants> tenants, unsigned short port, const std::string& host,
                const std::optional<std::string>& public_origin, bool allow_registration,
                std::filesystem::path public_folder = PUBLIC(), ServerLimits limits = {});
  ~CentralServer();
  CentralServer(const CentralServer&) = delete;
  CentralServer& operator=(const CentralServer&) = delete;

  unsigned short port() const;
  const std::string& public_origin() const { return central_->public_origin; }
  Tenants& tenants() { return *central_->tenants; }
  const std::shared_ptr<CentralSite>& central() const { return central_; }

  void start();
  // Closes the registry (every tenant's credential vault locked), then the socket and the open
  // connections. Safe to call more than once.
  void close();

 private:
  std::shared_ptr<CentralSite> central_;
  std::unique_ptr<Server> server_;
  bool closed_ = false;
};

// The server of the `server` command: a registry on `data_root` (its accounts in the SQLite file
// there, or, when `registry` names a postgresql:// URL, on that PostgreSQL server), bound to host
// and port, keeping at most `max_tenants_cached` tenant contexts.
std::unique_ptr<CentralServer> create_central_server(
    const std::filesystem::path& data_root, unsigned short port = 8080,
    const std::string& host = "127.0.0.1", const std::optional<std::string>& public_origin = {},
    bool allow_registration = false, const std::string& registry = "",
    std::size_t max_tenants_cached = DEFAULT_MAX_TENANTS_CACHED);

// The `server` command: creates the server, prints "TSL central API: " + the public origin at
// once, serves until SIGINT or SIGTERM and closes the server. Returns the exit status (0).
int run_central(const std::filesystem::path& data_root, unsigned short port,
                const std::string& host, const std::optional<std::string>& public_origin,
                bool allow_registration, const std::string& registry = "",
                std::size_t max_tenants_cached = DEFAULT_MAX_TENANTS_CACHED);

}  // namespace tessalin
