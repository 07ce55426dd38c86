// Argument validation against every tool's input schema: the first byte picks the tool, the rest
// is the arguments' JSON text. validate either accepts or throws InvalidRequest.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tessalin/api/api.hpp"
#include "tessalin/errors.hpp"
#include "tessalin/platform/json.hpp"

using namespace tessalin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Json& tools = TOOLS();
  auto row = tools.begin();
  std::advance(row, data[0] % tools.size());
  Json arguments;
  try {
    arguments =
        platform::json::parse(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  } catch (const InvalidRequest&) {
    return 0;
  }
  try {
    validate(arguments, (*row)["inputSchema"]);
  } catch (const InvalidRequest&) {
  }
  return 0;
}
