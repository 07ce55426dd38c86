#pragma once
// Helpers shared by the broker's source files; not part of its interface.

#include <filesystem>
#include <string>

#include "tessalin/platform/json.hpp"
#include "tessalin/secure/agent_broker.hpp"
#include "tessalin/secure/secure_vault.hpp"

namespace tessalin {

inline constexpr const char* NO_GRANT = "Unlock the vault and enable Agent access in the app";

// The check the API registered with _register_agent_tool_check; empty until then.
AgentToolCheck _agent_tool_check();

// A member of an argument object, or `fallback` when it is absent (or the arguments are no object).
Json _member(const Json& arguments, const char* name, const Json& fallback = nullptr);

// The text of an identifier an agent named; anything else refuses with `refusal`
// (PermissionDenied), since it cannot be inside any grant.
std::string _id_of(const Json& value, const char* refusal);

// A path with a leading "~" (alone or before "/") replaced by the home folder.
std::filesystem::path _expand_home(const std::string& path);

// The 32 hex digits of a fresh random UUID.
std::string _uuid_hex();

// A new credential value: 32 random bytes in unpadded base64url. The caller wipes it.
Json _new_secret();

// The action profiles of the vault data (an empty list when none was ever stored).
const Json& _actions_of(const Json& data);

// The profile with this ID, or null.
const Json* _find_action(const Json& profiles, const std::string& id);

// Wipes a text or JSON value holding secrets on every way out of a scope.
template <class Secret>
struct WipeOnExit {
  Secret& value;
  ~WipeOnExit() { wipe_secret(value); }
};

}  // namespace tessalin
