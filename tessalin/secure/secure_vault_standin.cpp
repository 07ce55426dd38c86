// The vault's broker until the agent broker is built: it never holds a grant, so agents can reach
// nothing, and its status says so. The broker module defines make_agent_broker itself and takes
// this file out of the build.

#include "tessalin/secure/secure_vault.hpp"

namespace tessalin {

namespace {

class NoBroker : public BrokerLink {
 public:
  Json status() override {
    return Json{{"enabled", false},
                {"remaining_seconds", 0},
                {"item_ids", Json::array()},
                {"action_ids", Json::array()},
                {"import_paths", Json::array()},
                {"manage", false},
                {"generate", false},
                {"raw_values", false},
                {"client_scope", "local processes of this OS user using this TSL vault"},
                {"broker", "not built yet"}};
  }
  Json revoke() override { return Json{{"enabled", false}}; }
  bool grant_active() override { return false; }
};

}  // namespace

std::unique_ptr<BrokerLink> make_agent_broker(SecureVault&) {
  return std::make_unique<NoBroker>();
}

}  // namespace tessalin
