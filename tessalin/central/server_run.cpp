// The central server object: its site state, the web server with central handlers, closing in
// the right order, and the `server` command's run.

#include "tessalin/central/server.hpp"

#include <cstdio>

#include "tessalin/central/registry_pg.hpp"

namespace tessalin {

CentralServer::CentralServer(std::shared_ptr<Tenants> tenants, unsigned short port,
                             const std::string& host,
                             const std::optional<std::string>& public_origin,
                             bool allow_registration, std::filesystem::path public_folder,
                             ServerLimits limits)
    : central_(std::make_shared<CentralSite>()) {
  central_->tenants = std::move(tenants);
  central_->registration = allow_registration;
  central_->public_folder = std::move(public_folder);
  // A bad origin fails before anything is bound.
  if (public_origin && !public_origin->empty()) central_->set_origin(*public_origin);
  limits.access_log = false;
  std::shared_ptr<CentralSite> central = central_;
  HandlerFactory factory = [central](RequestContext*, Request& request, Site site) {
    return std::make_unique<CentralHandler>(central, request, std::move(site));
  };
  server_ = std::make_unique<Server>(nullptr, port, limits, std::move(factory), STATIC(), host);
  if (central_->public_origin.empty())
    central_->set_origin("http://127.0.0.1:" + std::to_string(server_->port()));
}

CentralServer::~CentralServer() { close(); }

unsigned short CentralServer::port() const { return server_->port(); }

void CentralServer::start() { server_->start(); }

void CentralServer::close() {
  if (closed_) return;
  closed_ = true;
  // Every tenant's credential vault is locked first, whatever happens to the sockets after.
  try {
    central_->tenants->close();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "TSL central: locking the credential vaults failed: %s\n",
                 failure.what());
  }
  server_->close();
}

std::unique_ptr<CentralServer> create_central_server(const std::filesystem::path& data_root,
                                                     unsigned short port, const std::string& host,
                                                     const std::optional<std::string>& public_origin,
                                                     bool allow_registration,
                                                     const std::string& registry,
                                                     std::size_t max_tenants_cached) {
  TenantsOptions options;
  options.max_cached = max_tenants_cached;
  if (!registry.empty()) options.registry = open_registry(registry);
  return std::make_unique<CentralServer>(std::make_shared<Tenants>(data_root, std::move(options)),
                                         port, host, public_origin, allow_registration);
}

int run_central(const std::filesystem::path& data_root, unsigned short port,
                const std::string& host, const std::optional<std::string>& public_origin,
                bool allow_registration, const std::string& registry,
                std::size_t max_tenants_cached) {
  _prepare_serving();
  auto server = create_central_server(data_root, port, host, public_origin, allow_registration,
                                      registry, max_tenants_cached);
  // Before serving: homes and account rows that a crash left apart, one line each on stderr.
  // Nothing is deleted; a home whose row was written is moved into place. A registry that cannot
  // be reached now does not stop the start (the server answers 503 until it is back).
  try {
    for (const StorageFinding& finding : server->tenants().check_storage()) {
      const std::string report = "TSL central: " + finding.describe() + "\n";
      std::fwrite(report.data(), 1, report.size(), stderr);
    }
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "TSL central: the homes were not checked against the account rows: %s\n",
                 failure.what());
  }
  std::fflush(stderr);
  const std::string line = "TSL central API: " + server->public_origin() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  server->start();
  _wait_for_stop();
  server->close();
  return 0;
}

}  // namespace tessalin
