// The folding rule on any bytes: the result is valid UTF-8 with no space at either end and no two
// spaces in a row.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "tessalin/platform/text.hpp"

using namespace tessalin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string folded =
      platform::text::normalize(std::string_view(reinterpret_cast<const char*>(data), size));
  fuzz::require(platform::text::valid_utf8(folded), "the folded text is UTF-8");
  fuzz::require(folded.empty() || (folded.front() != ' ' && folded.back() != ' '),
                "no space at either end");
  fuzz::require(folded.find("  ") == std::string::npos, "no run of spaces");
  return 0;
}
