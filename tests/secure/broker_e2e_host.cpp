// The owner's side of the broker for the end-to-end tests: a process that holds a credential vault
// unlocked with its broker, as the web server does, driven by one JSON command per line on
// standard input and answering one JSON line each on standard output. It never writes a secret.
//
//   tsl_broker_host VAULT
//
// Commands: {"op": "item", "title", "secret"} stores a credential: {"id"}; {"op": "grant",
// "item_ids", "action_ids", "manage", "generate", "minutes"} starts a grant: the broker's status;
// {"op": "approve", "action_id"}; {"op": "revoke"}; {"op": "status"}. A failure answers
// {"error": message}. At the end of input the vault is locked (which revokes) and the host ends.

#include <iostream>
#include <string>

#include "tessalin/api/api.hpp"
#include "tessalin/errors.hpp"
#include "tessalin/platform/json.hpp"
#include "tessalin/secure/agent_broker.hpp"
#include "tessalin/secure/secure_vault.hpp"
#include "tessalin/store/store.hpp"

namespace tessalin {
namespace {

// The master passphrase of the test vault; it guards nothing but test data.
const char* const PASSPHRASE = "end to end passphrase";

Json answer(SecureVault& vault, const std::string& token, const Json& command) {
  AgentBroker& broker = agent_broker(vault);
  const std::string op = command.value("op", std::string());
  if (op == "item") {
    Json secret = command.at("secret");
    const Json stored = vault.put_item(token, command.at("title"), "", secret);
    wipe_secret(secret);
    return Json{{"id", stored.at("id")}};
  }
  if (op == "grant")
    return broker.enable(token, command.value("item_ids", Json::array()),
                         command.value("action_ids", Json::array()),
                         command.value("manage", false), command.value("generate", false),
                         command.value("minutes", 15));
  if (op == "approve") return broker.approve(token, command.at("action_id"));
  if (op == "revoke") return broker.revoke();
  if (op == "status") return broker.status();
  throw InvalidRequest("Unknown host command");
}

int run(const std::string& root) {
  Store store(root);
  // The API registers the argument check of the agent tools, as in the web server.
  API api(store);
  SecureVault vault(store);
  const std::string token =
      vault.unlock(PASSPHRASE, true).at("session").get<std::string>();
  std::cout << platform::json::line(Json{{"ready", true}}) << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    Json command = platform::json::parse(line);
    Json result;
    try {
      result = answer(vault, token, command);
    } catch (const Failure& failure) {
      result = Json{{"error", failure.what()}};
    }
    wipe_secret(command);
    wipe_secret(line);
    std::cout << platform::json::line(result) << std::endl;
  }
  vault.lock();
  return 0;
}

}  // namespace
}  // namespace tessalin

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: tsl_broker_host VAULT" << std::endl;
    return 2;
  }
  return tessalin::run(argv[1]);
}
