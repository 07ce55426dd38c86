#pragma once
// AgentBroker: lets local agents work with the credential vault without ever seeing a secret.
//
// What it owns (in memory only, nothing of it is written anywhere): the grant, a time-limited
// lease that the owner starts in the browser naming the items, approved actions, management
// scopes and import source files agents may use; the grant's expiry timer; the socket server that
// exists exactly while a grant does; the commands running for agents; the results of the last 50
// runs. Action profiles (fixed commands agents propose and the owner approves) live encrypted in
// the vault data under "actions".
//
// Agents reach the broker only through its socket (`call`, from connection threads); the owner
// reaches `enable`, `profiles`, `approve` and `revoke` through the secure-vault routes. No answer
// of either ever carries a secret, a note, a file or a command's output.
//
// Locks: the vault's re-entrant mutex guards all broker state; every operation takes it, and the
// vault calls status, revoke and grant_active with it held. A run holds it only while it checks
// and starts the command and again while it records the result, so other calls and a revocation
// proceed while a command runs. The timer thread takes the mutex only to expire a grant, never
// while it waits. The destructor must be entered without the mutex held: it stops the timer thread
// and waits for agent calls that are inside the broker.
//
// Failures: the fixed messages of the broker (PermissionDenied for scopes and refusals,
// InvalidRequest for bad arguments, NotFound for missing files), the vault's own failures, and
// the file layer's. Through the socket every failure becomes the one generic answer.

#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "tessalin/platform/json.hpp"
#include "tessalin/secure/broker_socket.hpp"
#include "tessalin/secure/secure_vault.hpp"

namespace tessalin {

class CommandRun;

// Environment variable names an action may never bind; so are all beginning with "LD_" or "DYLD_".
inline constexpr std::array<std::string_view, 25> BLOCKED_ENV = {
    "ENV",           "HOME",          "PATH",          "SHELL",
    "BROWSER",       "RUBYOPT",       "ZDOTDIR",       "BASH_ENV",
    "PERL5OPT",      "CURL_HOME",     "GIT_CONFIG",    "PYTHONHOME",
    "PYTHONPATH",    "SSH_ASKPASS",   "NODE_OPTIONS",  "OPENSSL_CONF",
    "GIT_EXEC_PATH", "PYTHONSTARTUP", "SSLKEYLOGFILE", "GIT_SSH_COMMAND",
    "LD_LIBRARY_PATH", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM", "JAVA_TOOL_OPTIONS",
    "GIT_CONFIG_PARAMETERS"};

// The ten tools agents may call, in registry order.
inline constexpr std::array<std::string_view, 10> AGENT_TOOLS = {
    "secure_agent_status", "secure_items",          "secure_generate", "secure_import_file",
    "secure_update",       "secure_archive",        "secure_propose_action",
    "secure_actions",      "secure_run",            "secure_revoke"};

inline constexpr std::size_t MAX_ACTIONS = 100;
inline constexpr std::size_t AUDIT_RUNS = 50;
inline constexpr std::size_t MAX_RUNNING = 2;
inline constexpr std::size_t MAX_SOURCE_BYTES = 65536;
inline constexpr std::chrono::seconds RUN_LIMIT{30};

// The program fingerprint {"path": as given, "sha256": of the whole content}. The path must be
// absolute and not itself a symbolic link (InvalidRequest "Use an absolute, resolved file path"),
// and name a regular file (InvalidRequest "Expected a regular executable or program file").
Json fingerprint(const std::string& path);

// True when `name` may be bound by an action: [A-Z][A-Z0-9_]{0,99}, not in BLOCKED_ENV, not
// beginning with "LD_" or "DYLD_".
bool bindable_name(std::string_view name);

// The credential value an import source holds, from its text: format "json" (member `key` of the
// top-level object), "env" (the one line that assigns `key`) or "text" (the whole text without
// trailing line ends). Refuses with the import messages; never quotes the source in a message.
std::string _import_value(std::string_view text, const Json& format, const Json& key);

// How an agent's arguments are checked against the tool's input schema. The tool registry sits
// above this layer, so the API registers its check when it is built; until one is registered,
// every agent call is refused.
using AgentToolCheck = std::function<void(const std::string& name, const Json& arguments)>;
void _register_agent_tool_check(AgentToolCheck check);

// The settings of one broker. The product passes nothing; the rest exists for tests.
struct AgentBrokerOptions {
  // The monotonic clock of grant deadlines; empty means the steady clock.
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  // How long a command may run before it is killed.
  std::chrono::milliseconds run_limit = RUN_LIMIT;
  // The length of one of a grant's minutes, so that a test can watch the timer expire a grant.
  std::chrono::milliseconds minute = std::chrono::minutes(1);
  // Where the private socket folder lives (socket_path).
  std::filesystem::path socket_base = "/tmp";
  BrokerServerLimits server;
};

class AgentBroker : public BrokerLink {
 public:
  AgentBroker(SecureVault& vault, AgentBrokerOptions options = {});
  ~AgentBroker() override;
  AgentBroker(const AgentBroker&) = delete;
  AgentBroker& operator=(const AgentBroker&) = delete;

  SecureVault& vault;

  // ---- For the vault (called with its mutex held) ----

  // {"enabled", "remaining_seconds", "item_ids", "action_ids", "import_paths", "manage",
  // "generate", "raw_values": false, "client_scope"}; lists sorted; an inactive grant shows
  // nothing granted.
  Json status() override;
  // Ends the grant and its timer, kills every running command (their runs report "revoked"), stops
  // the socket server and removes the socket: {"enabled": false}.
  Json revoke() override;
  // A grant exists, the vault is unlocked and the deadline has not passed.
  bool grant_active() override;

  // ---- The owner's side (the browser session token first passes the vault's _require) ----

  // Starts a grant of `minutes` (1 to 60) after every check (scopes, item and action lists,
  // import sources, items that exist, approved actions only, every item an action binds); the
  // previous grant is revoked and the socket server started. Returns status().
  Json enable(const Json& token, const Json& item_ids, const Json& action_ids = nullptr,
              const Json& manage = false, const Json& generate = false, const Json& minutes = 15,
              const Json& import_paths = nullptr);

  // {"actions": every action profile in full, "agent_access": status(), "audit": the last runs}.
  Json profiles(const Json& token);

  // Approves (only while the program and every pinned file are unchanged) or withdraws an
  // action; withdrawing while a grant exists ends the grant. {"approved": the flag}.
  Json approve(const Json& token, const Json& action_id, const Json& approve = true);

  // ---- The agents' side ----

  // One of the ten agent tools with its arguments: the tool check, then the scope checks and the
  // tool's work. Every tool but secure_run runs under the mutex.
  Json call(const std::string& name, const Json& arguments);

  // Stores a new action profile, pending the owner's approval: {"id", "status"}.
  Json propose(const Json& title, const Json& executable, const Json& argv, const Json& cwd,
               const Json& env, const Json& pin_files = nullptr);

  // Stores a credential read from an allowlisted source file (never changed) as a new item, or as
  // the new secret of an existing credential; the item joins the grant.
  Json import_file(const Json& path, const Json& title, const Json& format = "env",
                   const Json& key = "", const Json& username = nullptr,
                   const Json& identifier = nullptr, const Json& revision = nullptr);

  // Runs an approved, granted action with its secrets in the environment and returns
  // {"run_id", "action_id", "status", "exit_code", "output_returned": false}.
  Json run(const Json& action_id);

  // The scope check of agent calls: an active grant, the scopes asked for, the item and the
  // action inside the grant. Restarts the vault's idle timer.
  void _check(const std::optional<std::string>& item_id = std::nullopt, bool manage = false,
              bool generate = false, const std::optional<std::string>& action_id = std::nullopt);

  // Locks the whole vault if the grant with this lease is still the current one.
  void _expire(const std::string& lease_id);

  // Runs the expiry timer's check now in the calling thread (for tests with their own clock).
  void _check_timer();

  // The socket path of this vault for this user (socket_path), preparing its private folder.
  std::filesystem::path _socket() const;

 private:
  using Instant = std::chrono::steady_clock::time_point;
  struct Grant {
    std::string lease_id;
    std::set<std::string> item_ids;
    std::set<std::string> action_ids;
    bool manage = false;
    bool generate = false;
    std::set<std::string> import_paths;
    Instant deadline;
  };

  Instant _now() const;
  bool _enabled() const;
  std::string _session() const;  // the vault's own token, for calls on its behalf
  Json _items();
  Json _actions();
  Json _generate(const Json& arguments);
  Json _update(const Json& arguments);
  void _arm(const std::string& lease_id, Instant deadline);
  void _disarm();
  void _timer_loop();

  AgentBrokerOptions options_;
  std::optional<Grant> grant_;
  std::map<std::string, std::shared_ptr<CommandRun>> running_;
  Json audit_ = Json::array();
  std::shared_ptr<CallGate> gate_;
  std::unique_ptr<BrokerServer> server_;

  // The expiry timer's own state, under timer_lock_, which is never held while taking the vault's
  // mutex.
  std::mutex timer_lock_;
  std::condition_variable timer_wake_;
  std::thread timer_thread_;
  bool timer_stop_ = false;
  std::string timer_lease_;  // empty: nothing armed
  Instant timer_deadline_{};
};

// The vault's broker as an AgentBroker (the secure-vault routes use it). Throws IoFailure when the
// vault was built with another broker.
AgentBroker& agent_broker(SecureVault& vault);

}  // namespace tessalin
