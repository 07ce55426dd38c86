// The central handler's hooks: the host and origin check against the public origin, the token as
// the signed-in user, the server's own cookie, the JSON reader, and the per-request tenant scope.

#include <unistd.h>

#include <boost/url/parse.hpp>

#include "tessalin/central/exchange.hpp"
#include "tessalin/central/server.hpp"
#include "tessalin/errors.hpp"
#include "tessalin/files/files.hpp"
#include "tessalin/web/remote_auth.hpp"

namespace tessalin {

namespace {

constexpr const char* SESSION_MAX_AGE = "2592000";

// The tenant of the request this thread runs, set only inside run_scoped.
thread_local TenantContext* _current_tenant = nullptr;

// Sets this thread's tenant and path scope for its life; restores both on every way out.
class TenantScope {
 public:
  explicit TenantScope(TenantContext& tenant)
      : previous_(_current_tenant), path_scope_(tenant.home) {
    _current_tenant = &tenant;
  }
  ~TenantScope() { _current_tenant = previous_; }
  TenantScope(const TenantScope&) = delete;
  TenantScope& operator=(const TenantScope&) = delete;

 private:
  TenantContext* previous_;
  PathScopeGuard path_scope_;
};

}  // namespace

TenantContext* current_tenant() { return _current_tenant; }

void CentralSite::set_origin(std::string_view origin) {
  std::string checked = validate_url(origin);
  auto parsed = boost::urls::parse_uri(checked);
  if (!parsed) throw InvalidRequest("Use a server origin without credentials, paths or query strings");
  public_host = std::string(parsed->encoded_authority());
  public_origin = std::move(checked);
}

void answer_unavailable(Handler& handler, std::string_view feature) {
  handler.send(503, Json{{"error", std::string(feature) + " is not available in this build"}});
}

CentralHandler::CentralHandler(std::shared_ptr<CentralSite> central, Request& request, Site site)
    : Handler(nullptr, request, std::move(site)), central(std::move(central)) {}

bool CentralHandler::trusted() {
  auto host = request.header("Host");
  auto fetch_site = request.header("Sec-Fetch-Site");
  if (!host || *host != central->public_host || (fetch_site && *fetch_site == "cross-site")) {
    send(403, Json{{"error", "Invalid host or cross-site request"}});
    return false;
  }
  auto origin = request.header("Origin");
  if (origin && *origin != central->public_origin) {
    send(403, Json{{"error", "Cross-origin request rejected"}});
    return false;
  }
  return true;
}

Json CentralHandler::read_json() {
  if (request.path() == "/api/secure-blob") return read_secure_blob_json(*this);
  return Handler::read_json();
}

std::optional<Json> CentralHandler::current_user() { return principal; }

std::optional<Json> CentralHandler::signed_in() {
  if (!principal) {
    send(401, Json{{"error", "Authentication required"}, {"code", "authentication_required"}});
  }
  return principal;
}

std::string CentralHandler::cookie(std::string_view token, bool clear) {
  std::string value = std::string(COOKIE) + "=" + (clear ? std::string() : std::string(token)) +
                      "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
                      (clear ? "0" : SESSION_MAX_AGE);
  if (central->public_origin.starts_with("https:")) value += "; Secure";
  return value;
}

void CentralHandler::log_message(const std::string& message) {
  // No access log: who asked for what is nobody's business on a shared server.
}

void CentralHandler::log_failure(const std::exception& failure) {
  std::string line = "TSL central: unhandled failure in a " + request.method.substr(0, 16) +
                     " request: " + failure.what() + "\n";
  for (char& c : line) {
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f) c = '?';
  }
  if (::write(STDERR_FILENO, line.data(), line.size()) < 0) {
    // Nowhere else to say it.
  }
}

bool CentralHandler::still_signed_in() {
  try {
    central->tenants->authenticate(presented_token());
    return true;
  } catch (...) {
    return false;
  }
}

std::string CentralHandler::presented_token() const { return request_token(request.headers); }

std::string CentralHandler::token_kind() const {
  auto kind = claims.find("kind");
  return kind != claims.end() && kind->is_string() ? kind->get<std::string>() : std::string();
}

bool CentralHandler::require_user() {
  try {
    Authenticated found = central->tenants->authenticate(presented_token());
    tenant = std::move(found.tenant);
    claims = std::move(found.claims);
    principal = std::move(found.user);
    context = &tenant->context();
    return true;
  } catch (const PermissionDenied&) {
    send(401, Json{{"error", "Authentication required"}, {"code", "authentication_required"}});
    return false;
  }
}

void CentralHandler::run_scoped(const std::function<void()>& route) {
  // Only a handler whose token passed require_user gets here.
  if (!tenant) throw IoFailure("No tenant for this request");
  TenantScope scope(*tenant);
  context = &tenant->context();
  route();
}

}  // namespace tessalin
