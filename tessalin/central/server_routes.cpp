// The central server's GET, PUT and POST tables, in their order: what is answered without a
// token, what needs one, the token-kind gates, the refusals of the secure-vault routes, and the
// web interface's own routes run on the tenant's vault.

#include "tessalin/central/bot_model.hpp"
#include "tessalin/central/exchange.hpp"
#include "tessalin/central/mcp_http.hpp"
#include "tessalin/central/server.hpp"
#include "tessalin/central/site.hpp"
#include "tessalin/central/site_auth.hpp"
#include "tessalin/errors.hpp"

namespace tessalin {

namespace {

const char* const SITE_FILE_MISSING = "Site file not found";

}  // namespace

void CentralHandler::do_GET() {
  if (!trusted()) return;
  const std::string_view path = request.path();

  if (auto name = site_page_name(path)) {
    try {
      send(200, Bytes{page(*name, central->public_folder)}, HTML_TYPE);
    } catch (const NotFound&) {
      send(404, Json{{"error", SITE_FILE_MISSING}});
    }
    return;
  }
  if (const SiteAsset* asset = site_asset(path)) {
    try {
      send(200, Bytes{site_file(*asset, central->public_folder)}, asset->content_type);
    } catch (const NotFound&) {
      send(404, Json{{"error", SITE_FILE_MISSING}});
    }
    return;
  }
  if (path == "/mcp") {
    mcp_not_allowed(*this);
    return;
  }
  if (path == "/healthz") {
    // Not ready while the account database cannot be reached: a load balancer sends no one here.
    const bool ready = central->tenants->db().available();
    send(ready ? 200 : 503, Json{{"service", "tessalin"}, {"mode", "central-api"}, {"ready", ready}});
    return;
  }
  if (path == "/api/auth/status") {
    std::optional<Json> user;
    const std::string token = presented_token();
    if (!token.empty()) {
      try {
        user = central->tenants->authenticate(token).user;
      } catch (const PermissionDenied&) {
        // A refused token is simply nobody.
      }
    }
    send(200, Json{{"configured", true},
                   {"authenticated", user.has_value()},
                   {"user", user ? *user : Json(nullptr)},
                   {"mode", "remote-multiuser"},
                   {"registration", central->registration}});
    return;
  }
  if (!path.starts_with("/api/")) {
    send(404, Json{{"error", "API-only server. Open the desktop app."}});
    return;
  }
  if (!require_user()) return;
  if (token_kind() != "session" && path != "/api/transfer/download" &&
      path != "/api/secure-blob") {
    send(403, Json{{"error", "MCP tokens are restricted to the MCP endpoint and scoped transfers"}});
    return;
  }
  if (path == "/api/auth/tokens") {
    _tokens_get();
    return;
  }
  if (path == "/api/secure-blob") {
    secure_blob_route(*this);
    return;
  }
  if (path == "/api/transfer/download") {
    transfer_download_route(*this);
    return;
  }
  if (path.starts_with("/api/secure/")) {
    send(409, Json{{"error", "Use the desktop secure vault; the server stores ciphertext only"}});
    return;
  }
  run_scoped([this] { Handler::do_GET(); });
}

void CentralHandler::do_DELETE() {
  if (!trusted()) return;
  if (request.path() == "/mcp") {
    mcp_not_allowed(*this);
    return;
  }
  Handler::do_DELETE();
}

void CentralHandler::do_PUT() {
  if (!trusted()) return;
  if (!require_user()) return;
  if (request.path() == "/api/secure-blob") {
    secure_blob_route(*this);
    return;
  }
  if (token_kind() != "session") {
    send(403, Json{{"error", "Use MCP"}});
    return;
  }
  run_scoped([this] { Handler::do_PUT(); });
}

void CentralHandler::do_POST() {
  const std::string_view path = request.path();
  // The runtime's own credential stands in for the host check: the runtime is no browser.
  if (handle_model(*this)) return;
  if (!trusted()) return;
  // Exact routes compare the raw target, as the web interface's do: a query matches none.
  const std::string_view target = request.target;
  if (target == "/api/auth/desktop/exchange") {
    desktop_exchange_route(*this);
    return;
  }
  if (target == "/api/auth/login" || target == "/auth/login" || target == "/api/auth/register") {
    _sign_in(target);
    return;
  }
  if (!require_user()) return;
  if (target == "/mcp") {
    mcp_route(*this);
    return;
  }
  if (token_kind() != "session" && target != "/api/transfer/upload") {
    send(403, Json{{"error", "Use MCP"}});
    return;
  }
  if (target == "/api/auth/desktop/authorize") {
    desktop_authorize_route(*this);
    return;
  }
  if (target == "/api/auth/logout") {
    _logout();
    return;
  }
  if (target == "/api/auth/tokens") {
    _tokens_post();
    return;
  }
  if (target == "/api/transfer/upload") {
    transfer_upload_route(*this);
    return;
  }
  if (path.starts_with("/api/secure/")) {
    send(409, Json{{"error", "Secure vault operations belong to the desktop agent"}});
    return;
  }
  run_scoped([this] { Handler::do_POST(); });
}

}  // namespace tessalin
