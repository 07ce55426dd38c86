/*
 * Checks a profile object in two passes: the first refuses a value that is not an object or holds
 * an unknown key, the second checks each value's type and size. An unknown key is therefore
 * reported ahead of an oversized value, whatever their order in the object. An empty object
 * passes, since neither loop finds anything to refuse.
 */
#include "tessalin/accounts.hpp"

#include <algorithm>
#include <cstddef>

#include "tessalin/errors.hpp"
#include "tessalin/platform/text.hpp"

namespace tessalin {

namespace {

constexpr std::size_t MAX_LIST_ITEMS = 40;
constexpr std::size_t MAX_LIST_ITEM = 500;
constexpr std::size_t MAX_PROFILE_TEXT = 8000;

bool profile_field(const std::string& key) {
  return std::find(PROFILE_FIELDS.begin(), PROFILE_FIELDS.end(), key) != PROFILE_FIELDS.end();
}

// The type test must come first, because get_ref throws on a value that is not a string.
bool bounded_text(const Json& value, std::size_t limit) {
  return value.is_string() && platform::text::length(value.get_ref<const std::string&>()) <= limit;
}

}  // namespace

void validate_profile(const Json& value) {
  if (!value.is_object()) throw InvalidRequest("Unsupported profile fields");
  for (const auto& [key, member] : value.items()) {
    if (!profile_field(key)) throw InvalidRequest("Unsupported profile fields");
  }
  for (const auto& [key, member] : value.items()) {
    if (key == "interests" || key == "goals") {
      bool bounded = member.is_array() && member.size() <= MAX_LIST_ITEMS &&
                     std::all_of(member.begin(), member.end(), [](const Json& item) {
                       return bounded_text(item, MAX_LIST_ITEM);
                     });
      if (!bounded) throw InvalidRequest("Interests and goals must be bounded text lists");
    } else if (!bounded_text(member, MAX_PROFILE_TEXT)) {
      throw InvalidRequest("Profile fields must be bounded text");
    }
  }
}

}  // namespace tessalin
