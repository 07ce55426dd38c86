// One input line through the whole MCP stdio server, after an initialize line. Every line the
// server writes must be one JSON value on its own line (its id may be one that only the message
// parser reads), the answer to a request echoes its id exactly as written, and the server never
// throws.

#include <cstddef>
#include <cstdint>
#include <optional>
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

  // The id of a well-formed request, as written.
  std::optional<std::string> request_id;
  try {
    std::string id_text;
    const Json request = platform::json::parse_message(line, id_text);
    if (request.is_object() && request.contains("id") && request.value("jsonrpc", "") == "2.0" &&
        request.contains("method") && request["method"].is_string())
      request_id = id_text;
  } catch (const Failure&) {
  }

  std::istringstream answers(out.str());
  int count = 0;
  for (std::string answer; std::getline(answers, answer); ++count) {
    try {
      std::string id_text;
      const Json value = platform::json::parse_message(answer, id_text);
      fuzz::require(value.is_object() && value.value("jsonrpc", "") == "2.0",
                    "every answer is a JSON-RPC 2.0 object");
      if (count == 1 && request_id)
        fuzz::require(id_text == *request_id, "the answer echoes the id as it was written");
    } catch (const Failure&) {
      fuzz::require(false, "every answer line is JSON");
    }
  }
  fuzz::require(count >= 1, "the initialize request is answered");
  return 0;
}
