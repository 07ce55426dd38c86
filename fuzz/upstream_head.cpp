// The next hop's answer to the WebSocket tunnel's opening handshake, as the tunnel judges it. The
// first input byte sets where the answer is cut into the pieces the tunnel reads (1 to 256 bytes);
// the rest is the answer's bytes.
//
// Whatever arrives, the tunnel reads on only while no blank line ended the head and the head is
// within its bound; it switches only for a head whose status line says 101 and that carries the
// expected accept value, handing on exactly the bytes behind the head; the outcome of the first
// piece that ends the head stands, the bytes of later pieces only join the tail.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "tessalin/web/socket_proxy.hpp"

using namespace tessalin;

namespace {

// The accept value of the key "dGhlIHNhbXBsZSBub25jZQ==".
const std::string ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
constexpr std::size_t MAX_HEAD = 20000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = static_cast<std::size_t>(data[0]) + 1;
  const std::string_view answer(reinterpret_cast<const char*>(data) + 1, size - 1);

  const UpstreamHead whole = _judge_upstream_head(answer, ACCEPT);
  const std::size_t end = answer.find("\r\n\r\n");
  if (whole.outcome == UpstreamHead::more) {
    fuzz::require(end == std::string_view::npos && answer.size() <= MAX_HEAD,
                  "the tunnel reads on only for an unfinished head within its bound");
  }
  if (whole.outcome == UpstreamHead::switched) {
    fuzz::require(end != std::string_view::npos && end <= MAX_HEAD, "a switch has a whole head");
    fuzz::require(whole.tail == answer.substr(end + 4), "the tail is what follows the head");
    const std::string_view head = answer.substr(0, end);
    fuzz::require(head.substr(0, head.find("\r\n")).find("101") != std::string_view::npos,
                  "a switch answers 101");
    fuzz::require(head.find(ACCEPT) != std::string_view::npos, "a switch carries the accept value");
  }

  // As the tunnel reads it: piece by piece until the outcome is known.
  std::size_t taken = 0;
  UpstreamHead step;
  do {
    taken = std::min(answer.size(), taken + piece);
    step = _judge_upstream_head(answer.substr(0, taken), ACCEPT);
  } while (step.outcome == UpstreamHead::more && taken < answer.size());
  if (answer.substr(0, taken).find("\r\n\r\n") != std::string_view::npos) {
    fuzz::require(step.outcome == whole.outcome, "the piece that ends the head decides");
    if (step.outcome == UpstreamHead::switched)
      fuzz::require(step.tail + std::string(answer.substr(taken)) == whole.tail,
                    "later bytes join the tail");
  }
  return 0;
}
