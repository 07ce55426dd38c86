// ISO 8601 instants: parse_instant never fails other than by refusing, and an instant it gives
// within years 1..9999 comes back unchanged through the system timestamp form.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "tessalin/platform/dates.hpp"

using namespace tessalin;

namespace {

constexpr std::int64_t FIRST = -62135596800LL * 1000000;          // 0001-01-01T00:00:00Z
constexpr std::int64_t LAST = 253402300799LL * 1000000 + 999999;  // 9999-12-31T23:59:59.999999Z

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto instant = platform::dates::parse_instant(text);
  if (!instant || *instant < FIRST || *instant > LAST) return 0;
  const auto again = platform::dates::parse_instant(platform::dates::format_instant(*instant));
  fuzz::require(again == instant, "the timestamp form reads back to the same instant");
  return 0;
}
