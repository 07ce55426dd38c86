#pragma once
// Helpers the route files share: the failure kinds as a closed set for the status tables, and the
// named arguments of a JSON body.

#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessalin/platform/json.hpp"

namespace tessalin {

// The failure kinds of errors.hpp, most specific first. `Other` is anything that is not one of
// ours (a library's exception): routes never answer it; the handler turns it into a 500.
enum class FailureKind {
  RevisionConflict,
  InvalidRequest,
  NotFound,
  AlreadyExists,
  PermissionDenied,
  IoFailure,
  TypeFailure,
  Other,
};

FailureKind _kind_of(const std::exception& failure);

// Refuses a body member outside `allowed` with TypeFailure "Unexpected argument: <name>".
void _only(const Json& body, std::initializer_list<std::string_view> allowed);

// The named argument, or `fallback` when the body does not give it.
Json _take(const Json& body, const char* name, const Json& fallback = nullptr);

// The named arguments the operation cannot do without, checked in the order given: TypeFailure
// "Missing required argument: <name>" for the first one absent.
void _needs(const Json& body, std::initializer_list<const char*> names);

// A named argument that _needs has checked.
Json _need(const Json& body, const char* name);

// The fields of a query string or URL-encoded form, in order, percent-decoded with "+" as a
// space; a field written without "=" has no value. Broken percent-encoding throws InvalidRequest
// "Invalid URL encoding".
std::vector<std::pair<std::string, std::optional<std::string>>> _url_fields(std::string_view text);

// The sign-in form's two fields {username, password}, each exactly once and UTF-8, from a body of
// at most three fields; anything else throws InvalidRequest with the sign-in's own message.
std::pair<Json, Json> _login_fields(std::string_view form);

}  // namespace tessalin
