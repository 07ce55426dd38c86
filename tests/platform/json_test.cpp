/*
 * Builds Json values, runs them through the writers and parsers of platform::json, and compares
 * the exact text or error message that comes back. The writers covered are vault() with its
 * indented layout, line() on one line with optional ASCII escapes, canonical() with sorted keys
 * and no spaces, and number() for doubles. Many parser tests write the parsed value with line(),
 * because its text shows member order and tells 1 from 1.0, so those tests also depend on line()
 * being right. The rest cover sorted(), the in-place ObjectIndex, and parse_message(), which also
 * hands back the raw text of a message's id.
 */
#include "tessalin/platform/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/support.hpp"

namespace tessalin {
namespace {

namespace json = platform::json;

// One value and the exact text expected for it. The name goes only into SCOPED_TRACE, so that a
// failure inside a loop says which row it came from.
struct WriteCase {
  std::string name;
  Json value;
  std::string expected;
};

// The layout indents by two spaces per level, puts each member or element on its own line and ends
// without a line feed. Empty containers stay closed up as {} or [] at any depth, as "c": [] three
// levels down shows.
TEST(JsonVault, WritesTheVaultLayout) {
  const std::vector<WriteCase> cases = {
      {"empty object", Json::object(), "{}"},
      {"empty array", Json::array(), "[]"},
      {"scalars", Json::parse(R"({"n": null, "t": true, "f": false, "i": -5, "x": 1.5})"),
       "{\n  \"n\": null,\n  \"t\": true,\n  \"f\": false,\n  \"i\": -5,\n  \"x\": 1.5\n}"},
      {"nested with empty containers", Json::parse(R"({"id": "a", "tags": ["x", "y"], "e": {}})"),
       "{\n  \"id\": \"a\",\n  \"tags\": [\n    \"x\",\n    \"y\"\n  ],\n  \"e\": {}\n}"},
      {"three levels", Json::parse(R"({"a": {"b": [1, {"c": []}]}})"),
       "{\n  \"a\": {\n    \"b\": [\n      1,\n      {\n        \"c\": []\n      }\n    ]\n  }\n}"},
      {"member order kept, not sorted", Json::parse(R"({"z": 1, "a": 2, "m": 3})"),
       "{\n  \"z\": 1,\n  \"a\": 2,\n  \"m\": 3\n}"},
      {"non-ASCII as itself", Json{{"title", "سلام دنیا 😀"}}, "{\n  \"title\": \"سلام دنیا 😀\"\n}"},
      {"scalar at top", Json("plain"), "\"plain\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::vault(c.value), c.expected);
  }
}

TEST(JsonStrings, EscapesOnlyQuotesBackslashesAndControls) {
  const std::vector<WriteCase> cases = {
      {"quote and backslash", Json("say \"hi\" \\ bye"), R"("say \"hi\" \\ bye")"},
      {"short escapes", Json("a\nb\rc\td\be\ff"), R"("a\nb\rc\td\be\ff")"},
      {"other controls in lower-case hex", Json(std::string("\x01\x1f\x0b\x00", 4)),
       R"("\u0001\u001f\u000b\u0000")"},
      {"solidus as itself", Json("a/b"), "\"a/b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::line(c.value), c.expected);
    // These inputs hold nothing from DEL upwards, so the ASCII flag must leave the output as it
    // was.
    EXPECT_EQ(json::line(c.value, true), c.expected);
    EXPECT_EQ(json::canonical(c.value), c.expected);
  }
  // DEL stays itself except in the escaped form (see JsonLine).
  EXPECT_EQ(json::vault(Json("a\x7f")), "\"a\x7f\"");
  EXPECT_EQ(json::canonical(Json("a\x7f")), "\"a\x7f\"");
  // Keys pass through the same escaping as values. The two writers then differ only in the space
  // after the colon.
  EXPECT_EQ(json::line(Json{{"k\"\n\x02", 1}}), R"({"k\"\n\u0002": 1})");
  EXPECT_EQ(json::canonical(Json{{"k\"\n\x02", 1}}), R"({"k\"\n\u0002":1})");
}

TEST(JsonLine, WritesOneLineWithOptionalAsciiEscapes) {
  struct Case {
    std::string name;
    Json value;
    std::string plain;
    std::string ascii;
  };
  const std::vector<Case> cases = {
      {"members and elements", Json::parse(R"({"b": [1, 2.5, "x"], "a": {"c": null}, "d": []})"),
       R"({"b": [1, 2.5, "x"], "a": {"c": null}, "d": []})",
       R"({"b": [1, 2.5, "x"], "a": {"c": null}, "d": []})"},
      {"Persian text", Json{{"متن", "سلام"}}, R"({"متن": "سلام"})",
       R"({"\u0645\u062a\u0646": "\u0633\u0644\u0627\u0645"})"},
      {"emoji beyond the basic plane", Json("ok 😀"), R"("ok 😀")", R"("ok \ud83d\ude00")"},
      {"highest code point", Json("\xf4\x8f\xbf\xbf"), "\"\xf4\x8f\xbf\xbf\"", R"("\udbff\udfff")"},
      {"two-byte and three-byte", Json("é€"), R"("é€")", R"("\u00e9\u20ac")"},
      {"DEL", Json("a\x7f"), "\"a\x7f\"", R"("a\u007f")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::line(c.value), c.plain);
    EXPECT_EQ(json::line(c.value, true), c.ascii);
  }
}

TEST(JsonCanonical, SortsKeysAtEveryLevelWithoutWhiteSpace) {
  const Json value = Json::parse(
      R"({"b": {"z": 1, "a": [{"y": 2, "x": 3}]}, "a": "é", "é": 0, "Z": 1.0, "e": 4})");
  // Upper case sorts before lower case ("Z" is 0x5A, "a" is 0x61) and "é" (U+00E9) comes after all
  // ASCII keys. Objects inside arrays are sorted too, and 1.0 keeps its fraction instead of
  // shrinking to 1.
  EXPECT_EQ(json::canonical(value),
            R"({"Z":1.0,"a":"é","b":{"a":[{"x":3,"y":2}],"z":1},"e":4,"é":0})");
}

TEST(JsonCanonical, SortsByCodePointNotByUtf16Unit) {
  // U+FF21 sorts before U+1F600 by code point, though its UTF-16 unit is the larger.
  const Json value = Json{{"😀", 1}, {"Ａ", 2}};
  // Comparing UTF-8 bytes gives the same order: U+FF21 starts with 0xEF and U+1F600 with 0xF0. In
  // UTF-16 the emoji starts with 0xD83D, below 0xFF21, which would reverse the two.
  EXPECT_EQ(json::canonical(value), R"({"Ａ":2,"😀":1})");
}

TEST(JsonSorted, SortsMembersAtEveryLevelAndKeepsArrayOrder) {
  const Json value = Json::parse(
      R"({"b": [{"z": 1, "a": 2}, 3, 1], "😀": {"y": null, "x": {"d": 1, "c": 2}}, "Ａ": 1.0})");
  // Taken before the call, so that the later comparison shows sorted() returned a new value and
  // left its argument alone.
  const Json copy = value;
  EXPECT_EQ(
      json::line(json::sorted(value)),
      R"({"b": [{"a": 2, "z": 1}, 3, 1], "Ａ": 1.0, "😀": {"x": {"c": 2, "d": 1}, "y": null}})");
  EXPECT_EQ(value, copy);
  // A value with no members comes back as it is.
  EXPECT_EQ(json::line(json::sorted(Json("x"))), R"("x")");
}

TEST(JsonCanonical, RefusesNanAndInfinities) {
  for (double bad :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    // number() has a spelling for these three values, so it can label the trace; canonical() must
    // throw instead. The braces below build {"a": [1, bad]}, which puts the bad number two levels
    // down.
    SCOPED_TRACE(json::number(bad));
    EXPECT_THROW_KIND(json::canonical(Json{{"a", {1, bad}}}), InvalidRequest,
                      "Out of range float values are not JSON compliant");
  }
}

// Values whose decimal exponent lies from -4 to 15 are written in full, with ".0" added to whole
// numbers; others use an exponent with a sign and at least two digits. So 1e-4 gives 0.0001 but
// 0.00001 gives 1e-05, and 9999999999999998.0 stays in full while 1e16 becomes 1e+16.
TEST(JsonNumber, WritesTheShortestRoundTripForm) {
  struct Case {
    double value;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {2.0, "2.0"},
      {100.0, "100.0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {-2.25, "-2.25"},
      {1e-4, "0.0001"},
      {1.5e-4, "0.00015"},
      {0.00001, "1e-05"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {-1e16, "-1e+16"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123.456, "123.456"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(json::number(c.value), c.expected);
    // NaN and the infinities stop at number(): canonical() refuses them, and NaN would not equal
    // itself after strtod.
    if (std::isfinite(c.value)) {
      EXPECT_EQ(json::canonical(Json(c.value)), c.expected);
      // Reading the text back must give the very same double, so no digit needed was dropped.
      // Since -0.0 equals 0.0 here, only the text comparison above checks the sign of zero.
      EXPECT_EQ(std::strtod(c.expected.c_str(), nullptr), c.value);
    }
  }
}

TEST(JsonNumber, WritesIntegersInDecimal) {
  // This value is above 2^53. Passed through a double it would come out as 123456789012345680, so
  // the exact digits show that integers stay integers.
  EXPECT_EQ(json::line(Json(std::int64_t{123456789012345678})), "123456789012345678");
  EXPECT_EQ(json::line(Json(-5)), "-5");
  EXPECT_EQ(json::line(Json(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  // Twice the int64 range and more, so it has to be held and written as unsigned.
  EXPECT_EQ(json::line(Json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
}

TEST(JsonParse, KeepsIntegersApartFromFractions) {
  const std::vector<std::string> texts = {
      "1",
      "-5",
      "0",
      "1.0",
      "-0.0",
      "2.5",
      "123456789012345678",
      "18446744073709551615",
      "1e+16",
      "1e-05",
      "0.0001",
      R"([1, 1.0, {"a": 100, "b": 100.0}])",
  };
  // Each text is already in the form line() writes, so getting it back unchanged proves both the
  // value and its kind.
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(json::line(json::parse(text)), text);
  }
  EXPECT_TRUE(json::parse("1").is_number_integer());
  EXPECT_TRUE(json::parse("1.0").is_number_float());
  // An exponent alone makes a number a fraction, even when its value is whole. A minus sign does
  // not: -0 is the integer 0 and loses its sign, while -0.0 in the list above keeps it.
  EXPECT_EQ(json::line(json::parse("1E2")), "100.0");
  EXPECT_EQ(json::line(json::parse("-0")), "0");
}

TEST(JsonParse, KeepsMemberOrderAndTheLastOfARepeatedKeyInTheFirstPlace) {
  // "b" keeps its first place but takes the later value 3. The inner "x" shows that the same holds
  // in nested objects and when the new value has another type.
  const Json value = json::parse(R"({"b": 1, "a": 2, "b": 3, "c": {"x": 1, "x": [2]}})");
  EXPECT_EQ(json::line(value), R"({"b": 3, "a": 2, "c": {"x": [2]}})");
}

TEST(JsonParse, ObjectsOfManyMembersKeepOrderAndRepeatedKeysAsSmallOnesDo) {
  // 20,000 distinct keys, then the first half of them again with new values, nested one level.
  constexpr int COUNT = 20000;
  std::string text = R"({"outer": {)";
  for (int i = 0; i < COUNT; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  for (int i = 0; i < COUNT / 2; ++i)
    text += "\"k" + std::to_string(i) + "\": {\"again\": " + std::to_string(i) + "}, ";
  // "last" closes the list without a trailing comma. "after" shows that parsing carries on
  // correctly in the outer object once the large one ends.
  text += R"("last": true}, "after": 1})";
  const Json value = json::parse(text);
  // Inside namespace tessalin, testing:: means the project's own test helpers, so GoogleTest's
  // must be written ::testing. The extra parentheses keep the macro from splitting its argument at
  // the comma within the braces.
  ASSERT_EQ(testing::keys(value), (std::vector<std::string>{"outer", "after"}));
  const Json& outer = value["outer"];
  // The 10,000 repeated keys add no members: 20,000 distinct keys and "last" make 20,001.
  ASSERT_EQ(outer.size(), static_cast<std::size_t>(COUNT + 1));
  std::size_t at = 0;
  for (const auto& [key, member] : outer.items()) {
    SCOPED_TRACE(key);
    // Positions 0 to 9,999 hold the replaced values, 10,000 to 19,999 the original numbers, and
    // position 20,000 holds "last". Checking key and value against the position shows that
    // replacing a value moved nothing.
    if (at < COUNT / 2) {
      EXPECT_EQ(member, (Json{{"again", at}}));
    } else if (at < COUNT) {
      EXPECT_EQ(member, at);
    }
    EXPECT_EQ(key, at < COUNT ? "k" + std::to_string(at) : "last");
    ++at;
  }
}

TEST(JsonObjectIndex, SetsInPlaceOrAppendsAcrossTheSizeWhereItStartsHashing) {
  Json object = Json::parse(R"({"a": 1, "b": 2})");
  // The index works on this object itself: set() writes into it, and find() returns a pointer to a
  // member's value, or null when the key is absent.
  json::ObjectIndex index(object);
  for (int i = 0; i < 40; ++i) index.set("n" + std::to_string(i), i);
  // Replaces one member that was there before the index and one that the index appended. Neither
  // may add to the 42 members (2 at the start and 40 new).
  index.set("a", "again");
  index.set("n20", "twenty");
  EXPECT_EQ(object.size(), 42u);
  EXPECT_EQ(object.begin().key(), "a");
  EXPECT_EQ(object["a"], "again");
  EXPECT_EQ(object["n20"], "twenty");
  // "a" and "b" come first, so n20 sits at 2 + 20 = 22, where it was first appended.
  EXPECT_EQ(testing::keys(object)[22], "n20");
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    // Asserted rather than expected, because the next line dereferences the pointer.
    ASSERT_NE(index.find("n" + std::to_string(i)), nullptr);
    EXPECT_EQ(*index.find("n" + std::to_string(i)), i == 20 ? Json("twenty") : Json(i));
  }
  EXPECT_EQ(index.find("n40"), nullptr);
  // The key is "a" followed by a NUL byte. It must not match "a", so keys are compared over their
  // whole length.
  EXPECT_EQ(index.find(std::string("a\0", 2)), nullptr);

  // An index over an object that is already large finds every member.
  json::ObjectIndex again(object);
  EXPECT_EQ(*again.find("b"), 2);
  again.set("b", 3);
  EXPECT_EQ(object["b"], 3);
  EXPECT_EQ(object.size(), 42u);
}

TEST(JsonMessage, GivesTheIdExactlyAsWritten) {
  struct Case {
    std::string line;
    std::string id_text;
    Json id;  // the value in the parsed message
  };
  // The raw text survives even where the value cannot. 18446744073709551616 is 2^64, one past the
  // largest uint64, and becomes a double; 1e400 and strings with a lone surrogate become null;
  // -1.5E-400000 shrinks to -0.0. When the id is repeated the last one counts, and an id inside
  // params or an array gives no text.
  const std::vector<Case> cases = {
      {R"({"id": 7, "method": "ping"})", "7", 7},
      {R"({"id":18446744073709551616,"method":"ping"})", "18446744073709551616",
       18446744073709551616.0},
      {R"({"id": 1e400, "method": "ping"})", "1e400", nullptr},
      {R"({"id": -1.5E-400000, "method": "ping"})", "-1.5E-400000", -0.0},
      {R"({"id": "\ud800", "method": "ping"})", R"("\ud800")", nullptr},
      {R"({"id": "x\udc00y\ud83d\ude00", "method": "ping"})", R"("x\udc00y\ud83d\ude00")",
       nullptr},
      {R"({"id": "a\u00e9\/", "method": "ping"})", R"("a\u00e9\/")", "a\u00e9/"},
      {R"({"id":-0,"method":"ping"})", "-0", 0},
      {R"({"id" :	1.0 , "method": "ping"})", "1.0", 1.0},
      {R"({"id": 1E2})", "1E2", 100.0},
      {R"({"id": null})", "null", nullptr},
      {R"({"id": {"n": [1,2.5]}, "m": 1})", R"({"n": [1,2.5]})", Json{{"n", {1, 2.5}}}},
      {R"({"id": 1, "params": {"id": 2}, "id": "last"})", R"("last")", "last"},
      {R"({"id": 1e400, "id": 2e400})", "2e400", nullptr},
      {R"({"method": "ping", "params": {"id": 3}})", "", Json()},
      {R"([{"id": 1}])", "", Json()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A leftover value, so that the rows without a top-level id show that parse_message() clears
    // the output.
    std::string id_text = "stale";
    const Json message = json::parse_message(c.line, id_text);
    EXPECT_EQ(id_text, c.id_text);
    // The last two rows have no top-level id to look up. The ids are compared as text because Json
    // equality treats 1 and 1.0, or 0 and -0.0, as equal.
    if (message.is_object() && message.contains("id")) {
      EXPECT_EQ(json::line(message["id"]), json::line(c.id));
    }
  }
}

TEST(JsonMessage, RefusesWhatParseRefusesOutsideTheId) {
  struct Case {
    std::string line;
    std::string message;
  };
  // Only a number or string that is itself the top-level id is let through. The same 1e400 fails
  // in another member, in an id inside params and within an array used as the id, and an id string
  // that never closes fails as well.
  const std::vector<Case> cases = {
      {R"({"id": 1, "x": 1e400})", "Invalid JSON: number overflow parsing '1e400'"},
      {R"({"x": "\ud800", "id": 1})",
       "Invalid JSON: parse error at line 1, column 14: syntax error while parsing value - invalid "
       "string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
      {R"({"params": {"id": 1e400}})", "Invalid JSON: number overflow parsing '1e400'"},
      {R"({"id": [1e400]})", "Invalid JSON: number overflow parsing '1e400'"},
      {R"({"id" 1})",
       "Invalid JSON: parse error at line 1, column 7: syntax error while parsing object separator "
       "- unexpected number literal; expected ':'"},
      {R"({"id": 1e400 x})",
       "Invalid JSON: parse error at line 1, column 13: syntax error while parsing object - "
       "invalid literal"},
      {R"({"id": "\ud800)",
       "Invalid JSON: parse error at line 1, column 15: syntax error while parsing value - "
       "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
      {"", "Invalid JSON: parse error at line 1, column 1: syntax error while parsing value - "
           "unexpected end of input; expected '[', '{', or a literal"},
      {"\xff", "Invalid JSON: text is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string id_text;
    EXPECT_THROW_KIND(json::parse_message(c.line, id_text), InvalidRequest, c.message);
  }
  // parse() itself accepts neither form anywhere.
  EXPECT_THROW_KIND(json::parse(R"({"id": 1e400})"), InvalidRequest,
                    "Invalid JSON: number overflow parsing '1e400'");
}

TEST(JsonParse, ReadsEscapesAndSurroundingWhiteSpace) {
  // The doubled backslashes reach the parser as JSON escapes, and the surrogate pair must join
  // into one emoji. The single ones are real white space around the value, which is skipped.
  const Json value = json::parse(" \n{\"a\": \"\\ud83d\\ude00\\u00e9\\/\\n\"}\t\r\n");
  EXPECT_EQ(value.at("a").get<std::string>(), "😀é/\n");
}

TEST(JsonParse, RefusesMalformedText) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Columns start at 1 and point at the offending character: in "1 2" the second number is at
  // column 3. The 1001 brackets are never closed either, yet the error reported is the depth.
  const std::vector<Case> cases = {
      {"",
       "Invalid JSON: parse error at line 1, column 1: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal"},
      {"1 2",
       "Invalid JSON: parse error at line 1, column 3: syntax error while parsing value - "
       "unexpected number literal; expected end of input"},
      {R"({"a": 1} x)",
       "Invalid JSON: parse error at line 1, column 10: syntax error while "
       "parsing value - invalid literal"},
      {"[1,]",
       "Invalid JSON: parse error at line 1, column 4: syntax error while parsing value "
       "- unexpected ']'; expected '[', '{', or a literal"},
      {R"({"a" 1})",
       "Invalid JSON: parse error at line 1, column 6: syntax error while parsing "
       "object separator - unexpected number literal; expected ':'"},
      {"tru\xe2\x82\xac",
       "Invalid JSON: parse error at line 1, column 4: syntax error while "
       "parsing value - invalid literal"},
      {"\"a\x01\"",
       "Invalid JSON: parse error at line 1, column 3: syntax error while parsing "
       "value - invalid string: control character U+0001 (SOH) must be escaped to "
       "\\u0001"},
      {R"("\ud800")",
       "Invalid JSON: parse error at line 1, column 8: syntax error while parsing "
       "value - invalid string: surrogate U+D800..U+DBFF must be followed by "
       "U+DC00..U+DFFF"},
      {"NaN",
       "Invalid JSON: parse error at line 1, column 1: syntax error while parsing value - "
       "invalid literal"},
      {"1e500", "Invalid JSON: number overflow parsing '1e500'"},
      {std::string(1001, '['), "Invalid JSON: nesting too deep"},
  };
  for (const auto& c : cases) {
    // Cut to 20 characters so that the row of 1001 brackets does not flood the failure output.
    SCOPED_TRACE(c.text.substr(0, 20));
    EXPECT_THROW_KIND(json::parse(c.text), InvalidRequest, c.message);
  }
}

TEST(JsonParse, AcceptsNestingUpToTheLimitAndCountsOnlyOutsideStrings) {
  // 1000 levels pass and 1001 are refused above, which fixes the limit exactly.
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_EQ(json::line(json::parse(deep)), deep);
  const std::string brackets = "\"" + std::string(2000, '[') + "\"";
  EXPECT_EQ(json::parse(brackets).get<std::string>(), std::string(2000, '['));
  // An escaped quote must not end its string, or the bracket after it would count as nesting. An
  // escaped backslash must not hide the closing quote that follows it.
  EXPECT_EQ(json::parse(R"(["\"[", "\\"])").size(), 2u);
}

TEST(JsonUtf8, RefusesInvalidUtf8) {
  const std::vector<std::string> bad = {
      "\xff",              // never a UTF-8 byte
      "\x80",              // continuation without a lead
      "\xc3",              // truncated
      "\xc0\xaf",          // overlong "/"
      "\xe0\x80\xaf",      // overlong three-byte form
      "\xed\xa0\x80",      // a surrogate
      "\xf4\x90\x80\x80",  // past U+10FFFF
      "\xe2\x82",          // truncated three-byte form
  };
  for (const auto& bytes : bad) {
    SCOPED_TRACE(::testing::PrintToString(bytes));
    EXPECT_THROW_KIND(json::parse("\"" + bytes + "\""), InvalidRequest,
                      "Invalid JSON: text is not valid UTF-8");
    // Outside a string these bytes would be a syntax error anyway; the message shows that the
    // encoding is checked first.
    EXPECT_THROW_KIND(json::parse("[1, " + bytes + "]"), InvalidRequest,
                      "Invalid JSON: text is not valid UTF-8");
    // The writers check as well, since a Json built in code can hold any bytes. Between them the
    // three calls cover a member's value, a key with ASCII escapes on, and an array element.
    EXPECT_THROW_KIND(json::vault(Json{{"a", "x" + bytes}}), InvalidRequest,
                      "Invalid JSON: text is not valid UTF-8");
    EXPECT_THROW_KIND(json::line(Json{{bytes, 1}}, true), InvalidRequest,
                      "Invalid JSON: text is not valid UTF-8");
    EXPECT_THROW_KIND(json::canonical(Json::array({bytes})), InvalidRequest,
                      "Invalid JSON: text is not valid UTF-8");
  }
}

TEST(JsonRoundTrip, VaultTextParsesBackToTheSameValue) {
  const std::string text =
      R"({"id": "a", "n": [1, -2, 0.5, 1e+16, null, true], "s": "tab\there \"q\" \u0007 é 😀", "o": {"e": {}, "l": []}})";
  const Json value = json::parse(text);
  const std::string layout = json::vault(value);
  EXPECT_EQ(json::parse(layout), value);
  // Comparing the written text also catches a number that changed kind, such as 1e+16 coming back
  // as an integer, which value equality would let pass.
  EXPECT_EQ(json::line(json::parse(layout)), json::line(value));
  // Writing the parsed layout again gives the same bytes, so loading and saving a value unchanged
  // leaves its text as it was.
  EXPECT_EQ(json::vault(json::parse(layout)), layout);
}

}  // namespace
}  // namespace tessalin
