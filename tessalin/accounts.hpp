#pragma once
// The local owner account: the personal profile the owner edits about themselves.
//
// validate_profile is a pure check of the shape of a profile object; it touches no vault. The store
// runs it on every record that carries a `user_profile`, and the account operations run it on the
// owner's edits.

#include <array>
#include <string_view>

#include "tessalin/platform/json.hpp"

namespace tessalin {

// The editable profile keys. `interests` and `goals` are lists of text; the others are text.
inline constexpr std::array<std::string_view, 7> PROFILE_FIELDS = {
    "goals", "language", "location", "timezone", "biography", "interests", "preferences"};

// Accepts an object holding any subset of PROFILE_FIELDS: lists of at most 40 texts of at most 500
// characters for `interests` and `goals`, texts of at most 8000 characters for the others. Throws
// InvalidRequest with the first broken rule's message.
void validate_profile(const Json& value);

}  // namespace tessalin
