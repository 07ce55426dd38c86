// JSON parse and write: whatever parses comes back equal through every written form (vault, one
// line, one line in ASCII, canonical), and the canonical form is stable.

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
  Json value;
  try {
    value = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const InvalidRequest&) {
    return 0;
  }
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
