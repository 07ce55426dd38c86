#pragma once
// The agent broker's client: how MCP front ends reach the credential vault of the local process
// that holds it unlocked, over a private Unix socket, without ever seeing a secret.
//
// The broker and the client meet at a socket path that both derive from the vault folder alone.
// The exchange is one line each way: the request {"name": …, "arguments": …} and the answer
// {"result": …} or {"error": …}, each one JSON object ending in a line feed.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

#include "tessalin/platform/json.hpp"

namespace tessalin {

class Store;

// The largest request or answer line in bytes, its line feed included.
inline constexpr std::size_t MAX_MESSAGE = 256000;

// What a client without a broker answers: the status tool's disabled status, and the one
// permission-denied text of every other secure tool.
inline constexpr const char* AGENT_ACTION_HINT =
    "Unlock TSL and enable scoped Agent access in the secure vault.";
inline constexpr const char* AGENT_UNAVAILABLE =
    "Secure operation unavailable or denied. Unlock TSL, enable the required scope and check item "
    "revisions/action approval.";

// The broker socket of the vault at `root`: the folder "tsl-agents-<uid>" inside the resolved
// `base` (normally "/tmp"), then the first 32 hex digits of the SHA-256 of the resolved root
// path, then ".sock". The folder is prepared on the way: created with mode 0700 when missing, and
// then it must be a real folder (a symbolic link or any other entry: PermissionDenied "Unsafe
// agent broker directory") owned by this user with exactly mode 0700 (else PermissionDenied
// "Agent broker directory must be private (0700)"). A failure of the file system itself comes out
// as its system error. `base` is a parameter only so that tests can stay out of "/tmp".
std::filesystem::path socket_path(const std::filesystem::path& root,
                                  const std::filesystem::path& base = "/tmp");

// Calls the broker of the store's vault. Holds no connection between calls and no state besides
// its settings, so one client may serve several threads. Access control is the file system's:
// the client talks only to a socket of this user with mode 0600 inside the private folder.
class AgentClient {
 public:
  explicit AgentClient(Store& store);

  // Runs one credential tool through the broker and returns its result. When there is no broker,
  // or the socket is unsafe, or the connection fails or times out, or either line is too large
  // or malformed, or the broker answers with its error, the outcome is the same: for
  // "secure_agent_status" the disabled status {"enabled": false, "raw_values": false, "action":
  // AGENT_ACTION_HINT}, for every other tool PermissionDenied AGENT_UNAVAILABLE.
  Json call(const std::string& name, const Json& arguments);

  Store& store;

  // Limit on each socket operation (connect, every send, every receive). It must outlast the
  // broker's 30-second limit on a run, so that a run that times out still returns its result.
  std::chrono::milliseconds timeout{40000};

  // Where the private socket folder lives; tests point it at a temporary folder.
  std::filesystem::path socket_base = "/tmp";
};

}  // namespace tessalin
