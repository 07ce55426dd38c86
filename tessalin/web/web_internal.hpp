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
  Unavailable,  // DatabaseUnavailable: 503 wherever it is met
  IoFailure,
  TypeFailure,
  Other,
};

FailureKind _kind_of(const std::exception& failure);

// The statuses a family of routes gives our failure kinds; a kind it does not name answers 400.
// `not_found_message`, when set, is said for NotFound instead of the failure's own sentence.
struct FailureStatuses {
  int revision_conflict = 400;
  int not_found = 400;
  int permission_denied = 400;
  const char* not_found_message = nullptr;
};

// A route's answer to one of our failures: the status its kind has in `statuses`, and {"error":
// the failure's sentence}. Nullopt for a failure that is not ours, which the route passes on to
// the handler's last resort. The one switch on the kinds for the web routes, without a default,
// so that a new kind breaks the build until it has its status here.
std::optional<std::pair<int, Json>> _failure_answer(const std::exception& failure,
                                                    const FailureStatuses& statuses);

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
