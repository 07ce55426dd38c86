#pragma once
// Wiring between the dispatcher and the services: each service module adds the handlers of its
// tools (name → handler) in its own api_<service>.cpp, so that a service lands with its tools.

#include <map>
#include <string>

#include "tessalin/api/api.hpp"

namespace tessalin {

using Handlers = std::map<std::string, API::Handler>;

// The named argument `name`, or `fallback` when the call did not give it.
Json arg(const Json& arguments, const char* name, const Json& fallback = nullptr);

// Inside a request-local path scope (files.hpp), rewrites each of the arguments `path` and
// `destination` that holds a relative path as text into the scope's "exchange" folder; absolute
// paths, other values and calls without a scope are left alone. API::call runs it before
// validation.
void _scope_paths(Json& arguments);

void add_store_tools(API& api, Handlers& handlers);      // api_store.cpp
void add_retrieval_tools(API& api, Handlers& handlers);  // api_retrieval.cpp
void add_files_tools(API& api, Handlers& handlers);      // api_files.cpp
void add_accounts_tools(API& api, Handlers& handlers);   // api_accounts.cpp
void add_contacts_tools(API& api, Handlers& handlers);   // api_contacts.cpp

}  // namespace tessalin
