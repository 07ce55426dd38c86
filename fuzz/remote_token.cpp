// The token a request presents, from raw bytes: Beast's parser reads the head, the request is built
// as the server builds it, and request_token picks the bearer credential or the one session
// cookie. The answer is compared with a second reading written here from the rule: the value after
// "Bearer " of the first "Authorization" header, else the value of the single "tsl_remote_session"
// piece of the first "Cookie" header. A token that passes well_formed_token is 43 characters of
// the URL-safe alphabet, and its digest is 64 lower-case hex digits that differ for any other text.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "fuzz/fuzz_support.hpp"
#include "tessalin/web/remote_auth.hpp"
#include "tessalin/web/web_server_internal.hpp"

using namespace tessalin;
namespace http = boost::beast::http;

namespace {

bool same(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view blanks_off(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string expected_token(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (!same(name, "Authorization")) continue;
    if (value.size() >= 7 && value.compare(0, 7, "Bearer ") == 0) return value.substr(7);
    break;
  }
  for (const auto& [name, value] : headers) {
    if (!same(name, "Cookie")) continue;
    int count = 0;
    std::string found;
    std::size_t start = 0;
    while (start <= value.size()) {
      std::size_t end = value.find(';', start);
      if (end == std::string::npos) end = value.size();
      const std::string_view piece = blanks_off(std::string_view(value).substr(start, end - start));
      const std::string prefix = std::string(COOKIE) + "=";
      if (piece.size() >= prefix.size() && piece.substr(0, prefix.size()) == prefix) {
        ++count;
        found = std::string(piece.substr(prefix.size()));
      }
      start = end + 1;
    }
    return count == 1 ? found : std::string();
  }
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  http::request_parser<http::empty_body> parser;
  parser.header_limit(16384);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  boost::system::error_code ec;
  std::size_t used = 0;
  while (!parser.is_header_done() && !ec)
    used += parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
  if (ec || _check_head(parser) != HeadProblem::None) return 0;
  const Request request = _request_from_head(parser, "127.0.0.1");

  const std::string token = request_token(request.headers);
  fuzz::require(token == expected_token(request.headers), "the token the rule names");
  const std::string hashed = digest(token);
  fuzz::require(hashed.size() == 64 && hashed.find_first_not_of("0123456789abcdef") ==
                                           std::string::npos,
                "a digest is 64 lower-case hex digits");
  fuzz::require(digest(token + "x") != hashed, "another text has another digest");
  if (well_formed_token(token)) {
    fuzz::require(token.size() == TOKEN_CHARS, "a token is 43 characters");
    fuzz::require(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789_-") == std::string::npos,
                  "a token is URL-safe Base64");
  }
  return 0;
}
