/*
 * Pins down which profiles validate_profile accepts and which it refuses, and with what message.
 * Two small builders make text and lists of an exact size, so the cases can sit right on a limit
 * or one past it. One test feeds profiles that must pass without throwing; the other pairs each
 * bad profile with the InvalidRequest message expected for it.
 */
#include "tessalin/accounts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support.hpp"

namespace tessalin {
namespace {

// The count is in pieces, not bytes: 500 copies of a two-byte UTF-8 letter give 1000 bytes.
std::string repeat(const std::string& piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

Json strings(std::size_t count, const std::string& value) {
  Json list = Json::array();
  for (std::size_t i = 0; i < count; ++i) list.push_back(value);
  return list;
}

TEST(ValidateProfile, AcceptsEveryFieldAtItsBounds) {
  // The non-ASCII values show that limits count characters: 8000 Arabic letters take 16000 bytes
  // in UTF-8 and must still pass. Empty objects, lists and text are valid too.
  std::vector<Json> valid = {
      Json::object(),
      Json{{"goals", Json::array()}, {"interests", strings(40, repeat("é", 500))}},
      Json{{"biography", repeat("ش", 8000)},
           {"language", "fa"},
           {"location", ""},
           {"timezone", "Asia/Tehran"},
           {"preferences", "short answers"}},
  };
  for (const auto& profile : valid) {
    // Cut to 120 bytes so a failure does not print the whole biography; substr accepts shorter
    // text such as an empty object.
    SCOPED_TRACE(platform::json::line(profile).substr(0, 120));
    EXPECT_NO_THROW(validate_profile(profile));
  }
}

TEST(ValidateProfile, RefusesWithTheFirstBrokenRule) {
  struct Case {
    std::string name;
    Json profile;
    std::string message;
  };
  const std::string lists = "Interests and goals must be bounded text lists";
  const std::string texts = "Profile fields must be bounded text";
  // The last two cases need Json to keep insertion order; sorted keys would put interests first in
  // both and yield the list message twice.
  std::vector<Case> cases = {
      {"not an object", Json::array(), "Unsupported profile fields"},
      {"unknown member", Json{{"biography", "x"}, {"age", 40}}, "Unsupported profile fields"},
      // The key check comes before any value check.
      {"unknown after bad value", Json{{"goals", 3}, {"age", 40}}, "Unsupported profile fields"},
      {"41 interests", Json{{"interests", strings(41, "x")}}, lists},
      {"interest of 501", Json{{"interests", Json::array({repeat("a", 501)})}}, lists},
      {"goal not text", Json{{"goals", Json::array({"ok", 7})}}, lists},
      {"goals as text", Json{{"goals", "travel"}}, lists},
      {"biography of 8001", Json{{"biography", repeat("a", 8001)}}, texts},
      {"language as list", Json{{"language", Json::array({"en"})}}, texts},
      {"timezone null", Json{{"timezone", nullptr}}, texts},
      // Members are checked in the object's order.
      {"text first", Json{{"location", 1}, {"interests", 2}}, texts},
      {"list first", Json{{"interests", 2}, {"location", 1}}, lists},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW_KIND(validate_profile(c.profile), InvalidRequest, c.message);
  }
}

}  // namespace
}  // namespace tessalin
