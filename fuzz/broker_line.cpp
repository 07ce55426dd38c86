// One request line on the broker's socket, any bytes, answered by the real broker of an unlocked
// vault under an agent grant (one credential, manage and generate scopes). The connection gets
// exactly one answer line: {"result": …} or the one generic refusal, never anything else, and the
// granted credential's secret never appears in it.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "tessalin/api/api.hpp"
#include "tessalin/errors.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/platform/json.hpp"
#include "tessalin/secure/agent_broker.hpp"
#include "tessalin/secure/broker_socket.hpp"
#include "tessalin/secure/secure_vault.hpp"
#include "tessalin/store/store.hpp"

using namespace tessalin;

namespace {

const std::string PASSPHRASE = "fuzzing passphrase, long enough";
const std::string SECRET = "canary-Zq7vX2pL9sK4";

struct Broker {
  Broker() : store(fuzz::scratch_folder() / "vault"), api(store, false) {
    std::filesystem::create_directories(fuzz::scratch_folder() / "sockets");
    SecureVaultOptions options;
    options.scrypt_n = 1024;  // a light key derivation: the broker's line is under test
    options.idle = std::chrono::hours(24);
    options.broker = [](SecureVault& owner) {
      AgentBrokerOptions settings;
      settings.socket_base = fuzz::scratch_folder() / "sockets";
      settings.run_limit = std::chrono::seconds(2);
      return std::make_unique<AgentBroker>(owner, settings);
    };
    vault = std::make_unique<SecureVault>(store, options);
    token = vault->unlock(PASSPHRASE, true).at("session").get<std::string>();
    item = vault->put_item(token, "Service", "user", SECRET, "a note")
               .at("id")
               .get<std::string>();
    broker = &agent_broker(*vault);
    gate = std::make_shared<CallGate>(
        [this](const std::string& name, const Json& arguments) {
          return broker->call(name, arguments);
        });
  }

  // A grant over the one credential, renewed when an agent revoked it or its vault locked.
  void ensure_grant() {
    const Json status = vault->status();
    if (status.at("agent_access").value("enabled", false)) return;
    if (status.value("locked", true))
      token = vault->unlock(PASSPHRASE).at("session").get<std::string>();
    broker->enable(token, Json::array({item}), Json::array(), true, true, 60);
  }

  Store store;
  API api;  // registers the agent tools' argument check
  std::unique_ptr<SecureVault> vault;
  AgentBroker* broker = nullptr;
  std::string token;
  std::string item;
  std::shared_ptr<CallGate> gate;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Broker broker;
  broker.ensure_grant();

  int ends[2];
  fuzz::require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends) == 0, "socket pair");
  platform::fs::Fd agent(ends[0]);
  // The whole input is sent before the broker reads; the socket's buffer holds far more than the
  // fuzzer's inputs.
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(agent.get(), data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;  // larger than the buffer: not an input for this target
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(agent.get(), SHUT_WR);
  _serve_connection(platform::fs::Fd(ends[1]), broker.gate, std::chrono::milliseconds(1000));

  std::string answer;
  char chunk[65536];
  while (true) {
    const ssize_t n = ::recv(agent.get(), chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(chunk, static_cast<std::size_t>(n));
  }
  fuzz::require(!answer.empty() && answer.back() == '\n' &&
                    answer.find('\n') == answer.size() - 1,
                "exactly one answer line");
  fuzz::require(answer.find(SECRET) == std::string::npos, "no answer carries the secret");
  Json value;
  try {
    value = platform::json::parse(answer);
  } catch (const Failure&) {
    fuzz::require(false, "the answer is JSON");
  }
  fuzz::require(value.is_object() && value.size() == 1, "the answer is one member");
  if (value.contains("error"))
    fuzz::require(value["error"] == AGENT_DENIED, "every refusal is the one generic answer");
  else
    fuzz::require(value.contains("result"), "an answer that is not a refusal is a result");
  return 0;
}
