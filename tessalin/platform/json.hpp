#pragma once
// Every JSON text form Tessalin writes, and the one parser. Values are nlohmann::ordered_json,
// which keeps member order and remembers whether a number was written as an integer. Nothing
// outside this module calls dump(): the vault's file layout, the one-line protocol form and the
// canonical form are all produced here so that byte-exact output has one owner.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tessalin {
using Json = nlohmann::ordered_json;
}

namespace tessalin::platform::json {

// Parses one JSON text. Member order is kept; for a repeated key the last value wins at the first
// key's place. Integers stay integers and fractions stay doubles. Throws InvalidRequest
// ("Invalid JSON: " + the parser's reason) for malformed text, invalid UTF-8 included, and for
// nesting deeper than 1000 levels (the writers are recursive).
Json parse(std::string_view text);

// The vault layout: two-space indentation, each member and array element on its own line,
// ": " after keys, "{}" and "[]" for empty containers, non-ASCII written as itself, only '"', '\\'
// and U+0000..U+001F escaped, no trailing line feed.
std::string vault(const Json& value);

// One line: members separated by ", ", keys followed by ": ". With ascii_only every character
// outside printable ASCII (DEL included) is written as a \u escape (surrogate pairs beyond the
// Basic Multilingual Plane); otherwise it is written as itself.
std::string line(const Json& value, bool ascii_only = false);

// Canonical form for sizes, digests and cursors: object keys sorted by code point at every level,
// no white space, non-ASCII as itself. Throws InvalidRequest for NaN or an infinity.
std::string canonical(const Json& value);

// A copy with the members of every object, at every level, sorted by key in code-point order;
// written with line() it gives the one-line sorted form that content fingerprints and schema
// revisions are digested from.
Json sorted(const Json& value);

// The number rule: integers in decimal; other doubles as the shortest text that reads back to the
// same double, positional for 1e-4 <= |x| < 1e16 (a whole number keeps ".0", as in "2.0"), else in
// exponent form ("1e+16", "1e-05", "1.5e+300"). NaN and infinities are written "NaN", "Infinity"
// and "-Infinity" (callers that must refuse them use canonical()).
std::string number(double value);

}  // namespace tessalin::platform::json
