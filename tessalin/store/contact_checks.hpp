#pragma once
// The shape checks of contact and profile data: pure functions that touch no vault. The store runs
// them on every record it writes (a `contact` on person nodes, a `user_profile` on the owner's
// profile record); the people and account operations run them on their own input. Both throw
// InvalidRequest with the first broken rule's message.

#include <array>
#include <string_view>

#include "tessalin/platform/json.hpp"

namespace tessalin {

// Accepts an object holding any of `emails`, `phones` (lists of at most 20 short texts in e-mail
// or phone form) and `company`, `role`, `website`, `address` (texts of at most 1000 characters; a
// non-empty website must be an http(s) URL with a host and no user name or password). An empty
// object is valid. Throws InvalidRequest with the first broken rule's message.
void validate_contact(const Json& contact);

// The editable profile keys. `interests` and `goals` are lists of text; the others are text.
inline constexpr std::array<std::string_view, 7> PROFILE_FIELDS = {
    "goals", "language", "location", "timezone", "biography", "interests", "preferences"};

// Accepts an object holding any subset of PROFILE_FIELDS: lists of at most 40 texts of at most 500
// characters for `interests` and `goals`, texts of at most 8000 characters for the others. Throws
// InvalidRequest with the first broken rule's message.
void validate_profile(const Json& value);

}  // namespace tessalin
