#pragma once
// Every JSON text form Tessalin writes, and the one parser. Values are nlohmann::ordered_json,
// which keeps member order and remembers whether a number was written as an integer. Nothing
// outside this module calls dump(): the vault's file layout, the one-line protocol form and the
// canonical form are all produced here so that byte-exact output has one owner.

#include <nlohmann/json.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessalin {
using Json = nlohmann::ordered_json;
}

namespace tessalin::platform::json {

// Parses one JSON text. Member order is kept; for a repeated key the last value wins at the first
// key's place. Integers stay integers and fractions stay doubles. Throws InvalidRequest
// ("Invalid JSON: " + the parser's reason) for malformed text, invalid UTF-8 included, and for
// nesting deeper than 1000 levels (the writers are recursive). Time grows linearly with the text,
// however many members an object has.
Json parse(std::string_view text);

// parse() for a JSON-RPC message, which also gives the text of the top-level member `id` exactly
// as it was written (the last one when the member is repeated; empty when there is none), so that
// an answer can echo it unchanged. An id that the grammar allows but a value cannot hold, a number
// beyond the range of a double or a string with an unpaired surrogate escape, is kept only as text
// and stands as null in the value. Throws as parse(); a failure further on in a text that held
// such an id is described as in the text with null in the id's place.
Json parse_message(std::string_view text, std::string& id_text);

// An index over the members of one object, for code that adds many members to an object or looks
// many up: each step costs constant time instead of a search through the members before it. A
// repeated key keeps its first place and takes the last value, as parse() does. While the index is
// in use the object is changed only through it.
class ObjectIndex {
 public:
  explicit ObjectIndex(Json& object);
  ObjectIndex(ObjectIndex&&) = default;
  ObjectIndex(const ObjectIndex&) = delete;
  ObjectIndex& operator=(const ObjectIndex&) = delete;

  // The member's value, or nullptr.
  Json* find(std::string_view key);
  // Sets the member: in its place when the key is there already, else as the last member.
  Json& set(std::string key, Json value);

 private:
  // Small objects are searched member by member; the table is made at this size.
  static constexpr std::size_t HASHED_FROM = 16;

  // One place of an open-addressing table: a member's position plus one (0 when free) and the
  // hash of its key, which places it and is compared before any key is.
  struct Slot {
    std::uint32_t position = 0;
    std::uint32_t hash = 0;
  };

  static std::uint32_t _hash(std::string_view key);
  std::string_view key_at(std::size_t position) const;
  Slot* lookup(std::string_view key, std::uint32_t hash);
  void index(std::size_t position, std::uint32_t hash);
  void grow();

  Json::object_t* members_;
  std::vector<Slot> slots_;  // empty until the object reaches HASHED_FROM members
};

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
