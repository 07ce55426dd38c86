// `server-user` and `migrate-user`.

#include "tessalin/cli/cli_central.hpp"

#include <unistd.h>

#include <cstdio>

#include "tessalin/central/registry_pg.hpp"
#include "tessalin/central/tenants.hpp"
#include "tessalin/cli/cli.hpp"
#include "tessalin/platform/json.hpp"

namespace tessalin {

namespace {

// The flush sends the line out before with_registry closes the registry, so the result is already
// written if closing then throws.
void print_line(const Json& value) {
  std::string out = platform::json::line(value);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

// Runs the operation on a registry and closes the registry on every way out.
template <typename Operation>
int with_registry(const std::string& data_root, const std::string& registry,
                  Operation operation) {
  TenantsOptions options;
  options.warm = false;
  // An empty value leaves `options.registry` unset, which selects the SQLite file.
  if (!registry.empty()) options.registry = open_registry(registry);
  Tenants tenants(data_root, std::move(options));
  try {
    // Printing sits inside the try so that a result that cannot be serialised still closes the
    // registry.
    print_line(operation(tenants));
  } catch (...) {
    tenants.close();
    throw;
  }
  // Kept outside the try: a throw from this close must not reach the handler and close twice.
  tenants.close();
  return 0;
}

}  // namespace

int run_server_user(const std::string& data_root, const std::string& registry,
                    const std::string& username, bool password_stdin) {
  return with_registry(data_root, registry, [&](Tenants& tenants) {
    // Runs with the registry already open, so a registry that fails to open is reported before any
    // prompt. Typed abc is wrapped as a JSON string, while standard input must hold "abc" with its
    // quotes.
    const Json password = password_stdin ? read_password_json(STDIN_FILENO)
                                         : Json(prompt_password("Server account password: "));
    return tenants.create_user(username, password);
  });
}

int run_migrate_user(const std::string& source, const std::string& data_root,
                     const std::string& registry, bool include_references) {
  // Capturing by reference is sound because with_registry calls the lambda before it returns.
  return with_registry(data_root, registry, [&](Tenants& tenants) {
    return tenants.import_user(source, include_references);
  });
}

}  // namespace tessalin
