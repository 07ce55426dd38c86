#pragma once
// The agent's tool loop: one chat turn as a bounded conversation between the language model and
// the vault's tool API. Read tools run at once through an API made for the turn; every write is
// frozen into a pending action that only the signed-in owner's approval (confirm) runs.
//
// Bounds of a turn: 12 provider requests, 12 tool calls per request, 40 tool calls, 4 images,
// 32,000 characters per tool message; at most 100 pending actions, each living 30 minutes.
//
// Threads: one AgentMixin serves every request thread. Its mutex guards the pending actions (and,
// in Chat, the run-time keys and models); it is taken only to read or change them, never while a
// tool or the provider runs, so turns run in parallel.
// Failures: a provider failure, an empty final answer or a malformed tool-call list ends the turn
// with InvalidRequest; failures of single tool calls become error results the model reads.

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "tessalin/platform/json.hpp"

namespace tessalin {

class Store;

// The tools the model may run directly, and those that wait for the owner's approval.
extern const std::array<std::string_view, 20> READ_TOOLS;
extern const std::array<std::string_view, 19> WRITE_TOOLS;

// The eight panels the model may offer the owner a button for.
extern const std::array<std::string_view, 8> PANELS;

inline constexpr int MAX_STEPS = 12;
inline constexpr std::size_t MAX_CALLS_PER_STEP = 12;
inline constexpr int MAX_CALLS_PER_TURN = 40;
inline constexpr int MAX_IMAGES_PER_TURN = 4;
inline constexpr std::size_t MAX_TOOL_MESSAGE = 32000;  // characters
inline constexpr std::size_t TOOL_EXCERPT = 28000;      // characters
inline constexpr std::size_t MAX_PENDING = 100;
inline constexpr std::size_t MAX_SOURCES = 100;
inline constexpr std::chrono::seconds ACTION_LIFETIME{1800};

// Shown to the owner when the turn used all its steps.
extern const char* const STEP_LIMIT_REPLY;

// The function tools offered to the model: every read and write tool in code-point order of the
// names (descriptions cut to 700 characters; writes say they need approval), then
// open_workspace_panel and read_attachment_content.
const Json& agent_tools();

// What the `capabilities` tool answers inside the chat.
Json chat_capabilities();

// The monotonic clock of action expiry; tests pass their own.
using ChatClock = std::function<std::chrono::steady_clock::time_point()>;

class AgentMixin {
 public:
  virtual ~AgentMixin() = default;
  AgentMixin(const AgentMixin&) = delete;
  AgentMixin& operator=(const AgentMixin&) = delete;

  // Runs the loop for one turn and returns the answer {content, sources, provider, model,
  // activity, actions, ui_actions}. `messages` are the provider messages so far; `sources` the
  // context sources, to which the records cited by read tools are added.
  Json run_agent(Json messages, const std::string& provider, const std::string& model,
                 const std::string& key, const std::string& user_id, Json sources);

  // Freezes a write request into a pending action bound to `user` and returns its preview
  // {id, tool, arguments, status "pending"}. The arguments are validated against the tool's
  // schema and, where the tool has an `actor`, it becomes "human:chat:" + user.
  Json _prepare(const std::string& name, const Json& arguments, const std::string& user);

  // The owner's decision on a pending action: {id, decision "approve" | "reject"}. An action is
  // decided once, only by the owner who prepared it and only before it expires; approval runs the
  // frozen call through a new API, so a record changed since the preview fails with its revision
  // conflict instead of being overwritten.
  Json confirm(const Json& fields, const std::string& user_id = "local");

  // Number of pending actions, expired ones included until the next preparation drops them.
  std::size_t pending_count();

 protected:
  AgentMixin(Store& store, ChatClock clock);

  // One provider request; Chat sends it over HTTPS.
  virtual Json _request(const std::string& provider, const std::string& key,
                        const Json& payload) = 0;

  std::chrono::steady_clock::time_point _now() const;

  struct Pending {
    std::string name;
    Json arguments;
    std::string user;
    std::chrono::steady_clock::time_point expires;
  };

  Store& store_;
  ChatClock clock_;
  std::mutex lock_;
  std::map<std::string, Pending> pending_;  // guarded by lock_
};

}  // namespace tessalin
