// One input line through the whole MCP stdio server, after an initialize line. Every line the
// server writes must be one JSON value on its own line; the server never throws.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "tessalin/errors.hpp"
#include "tessalin/cli/mcp_stdio.hpp"
#include "tessalin/platform/json.hpp"
#include "tessalin/store/store.hpp"

using namespace tessalin;

namespace {

const std::string INITIALIZE =
    R"({"jsonrpc": "2.0", "id": 0, "method": "initialize", "params": {"protocolVersion": )"
    R"("2025-06-18", "capabilities": {}, "clientInfo": {"name": "fuzz", "version": "1"}}})"
    "\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Store store(fuzz::scratch_folder() / "vault");
  std::string line(reinterpret_cast<const char*>(data), size);
  // One line: the rest of the input after a line feed would be further requests.
  if (line.find('\n') != std::string::npos) return -1;
  std::istringstream in(INITIALIZE + line + "\n");
  std::ostringstream out;
  serve(store, in, out, std::size_t{1} << 20);

  std::istringstream answers(out.str());
  int count = 0;
  for (std::string answer; std::getline(answers, answer); ++count) {
    try {
      const Json value = platform::json::parse(answer);
      fuzz::require(value.is_object() && value.value("jsonrpc", "") == "2.0",
                    "every answer is a JSON-RPC 2.0 object");
    } catch (const Failure&) {
      fuzz::require(false, "every answer line is JSON");
    }
  }
  fuzz::require(count >= 1, "the initialize request is answered");
  return 0;
}
