// JSON parse and write: whatever parses comes back equal through every written form (vault, one
// line, one line in ASCII, canonical), and the canonical form is stable. The message parser agrees
// with parse() on every text parse() accepts, and the id text it gives reads back as the id.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "tessalin/errors.hpp"
#include "tessalin/platform/json.hpp"

using namespace tessalin;
namespace json = platform::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Json value;
  bool parsed = true;
  try {
    value = json::parse(text);
  } catch (const InvalidRequest&) {
    parsed = false;
  }
  std::string id_text;
  try {
    const Json message = json::parse_message(text, id_text);
    if (parsed) {
      fuzz::require(message == value, "a message parses as parse() reads it");
      if (value.is_object() && value.contains("id"))
        fuzz::require(json::parse(id_text) == value["id"], "the id text reads back as the id");
      else
        fuzz::require(id_text.empty(), "no id, no id text");
    } else {
      // Only an id that a value cannot hold lets the message parser accept more.
      fuzz::require(message.is_object() && message.contains("id") && !id_text.empty(),
                    "the message parser accepts more only for an id");
    }
  } catch (const InvalidRequest&) {
    fuzz::require(!parsed, "the message parser accepts whatever parse() accepts");
  }
  if (!parsed) return 0;
  fuzz::require(json::parse(json::vault(value)) == value, "vault form reads back");
  fuzz::require(json::parse(json::line(value)) == value, "one-line form reads back");
  const std::string ascii = json::line(value, true);
  for (const unsigned char c : ascii) fuzz::require(c >= 0x20 && c < 0x7f, "ASCII form is ASCII");
  fuzz::require(json::parse(ascii) == value, "ASCII one-line form reads back");
  const std::string canonical = json::canonical(value);
  fuzz::require(json::parse(canonical) == json::sorted(value), "canonical form reads back sorted");
  fuzz::require(json::canonical(json::parse(canonical)) == canonical, "canonical form is stable");
  return 0;
}
