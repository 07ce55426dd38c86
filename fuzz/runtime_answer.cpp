// A bot runtime's answer as the adapter's request takes it. The first two input bytes make the
// status (0 to 65535), the third the transfer's flags (failed, over the limit), the rest the body.
// The adapter gives the body's JSON object only for a 2xx status of a whole transfer whose body is
// a JSON object; everything else is RuntimeUnavailable with one of its sentences, the status judged
// first.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "tessalin/bots/bots.hpp"
#include "tessalin/bots/bots_internal.hpp"
#include "tessalin/platform/json.hpp"

using namespace tessalin;

namespace {

const std::string UNAVAILABLE = "Runtime is unavailable; the task may still be running";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  platform::http::Response answer;
  answer.status = (static_cast<long>(data[0]) << 8) | data[1];
  answer.failed = (data[2] & 1) != 0;
  answer.over = (data[2] & 2) != 0;
  answer.body.assign(reinterpret_cast<const char*>(data) + 3, size - 3);

  std::string refusal;
  try {
    const Json parsed = _runtime_answer(answer);
    fuzz::require(parsed.is_object(), "an answer is an object");
    fuzz::require(parsed == platform::json::parse(answer.body), "the answer is the body's JSON");
  } catch (const RuntimeUnavailable& refused) {
    refusal = refused.what();
  }
  if (answer.status == 0) {
    fuzz::require(refusal == UNAVAILABLE, "no status is an unavailable runtime");
  } else if (answer.status < 200 || answer.status > 299) {
    fuzz::require(refusal == "Runtime refused request (HTTP " + std::to_string(answer.status) + ")",
                  "a refusal names its status");
  } else if (answer.failed) {
    fuzz::require(refusal == UNAVAILABLE, "a broken transfer is an unavailable runtime");
  } else if (answer.over) {
    fuzz::require(refusal == "Runtime response exceeds limit", "an oversized answer says so");
  } else if (!refusal.empty()) {
    fuzz::require(refusal == UNAVAILABLE || refusal == "Runtime returned an invalid response",
                  "a body that is not an object says so");
  }
  return 0;
}
