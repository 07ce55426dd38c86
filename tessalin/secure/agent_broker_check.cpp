// The argument check of the agent tools, registered by the API. It lives apart from the broker so
// that registering it brings nothing else of the broker into a program.

#include <mutex>

#include "tessalin/secure/agent_broker.hpp"
#include "tessalin/secure/agent_broker_internal.hpp"

namespace tessalin {

namespace {

std::mutex check_lock;
AgentToolCheck registered;

}  // namespace

void _register_agent_tool_check(AgentToolCheck check) {
  std::lock_guard<std::mutex> hold(check_lock);
  registered = std::move(check);
}

AgentToolCheck _agent_tool_check() {
  std::lock_guard<std::mutex> hold(check_lock);
  return registered;
}

}  // namespace tessalin
