// The link index's reading of a record body on any bytes: every reference is non-empty UTF-8
// text with no space at either end, no "#fragment", no scheme-less "//" address, found once, and
// the same body always gives the same references.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "tessalin/platform/text.hpp"
#include "tessalin/store/index.hpp"

using namespace tessalin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> found = references(body);
  std::set<std::string> seen;
  for (const std::string& target : found) {
    fuzz::require(!target.empty(), "a reference is never empty");
    fuzz::require(platform::text::valid_utf8(target), "a reference is UTF-8");
    fuzz::require(platform::text::trim(target) == target, "a reference is trimmed");
    fuzz::require(target.find('#') == std::string::npos, "a reference has no fragment");
    fuzz::require(!target.starts_with("//"), "a reference is never a network path");
    fuzz::require(seen.insert(target).second, "each reference is listed once");
  }
  // Each match takes at least four characters of the body.
  fuzz::require(found.size() <= size / 4, "no more references than the body has room for");
  fuzz::require(references(body) == found, "the same body gives the same references");
  return 0;
}
