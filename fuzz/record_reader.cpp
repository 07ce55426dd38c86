// The record file reader: the bytes of a record file through parse_record_text and through
// Store::read of a file holding them. Anything but a failure kind is a fault.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "tessalin/errors.hpp"
#include "tessalin/platform/text.hpp"
#include "tessalin/store/store.hpp"

using namespace tessalin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Store store(fuzz::scratch_folder() / "vault");
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    parse_record_text(platform::text::to_lf(text));
  } catch (const Failure&) {
  }

  const auto file = store.root() / "records" / "fuzzed.md";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    fuzz::require(out.good(), "record file written");
  }
  try {
    const Json record = store.read("fuzzed");
    fuzz::require(record.contains("revision") && record.contains("body"),
                  "a record read has its revision and body");
  } catch (const Failure&) {
  }
  return 0;
}
