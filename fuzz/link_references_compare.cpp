// The link index's hand scanner against the PCRE2 pattern matcher it replaced, on small bodies:
// both must find the same references in the same order. Inputs are capped at 4 KiB, since the old
// matcher is quadratic on unclosed link syntax and would only slow the search down.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "tessalin/store/index.hpp"
#include "tests/store/references_pcre.hpp"

using namespace tessalin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> scanned = references(body);
  fuzz::require(scanned == testing::pcre_references(body),
                "the scanner finds what the pattern matcher found, in the same order");
  return 0;
}
