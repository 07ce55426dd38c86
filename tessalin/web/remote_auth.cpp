// The helpers shared by the central server and its clients: token digest, origin check, the token
// a request presents.

#include "tessalin/web/remote_auth.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>

#include "tessalin/errors.hpp"
#include "tessalin/platform/crypto.hpp"

namespace tessalin {

namespace {

const char* const BAD_ORIGIN = "Use a server origin without credentials, paths or query strings";
const char* const NEEDS_HTTPS = "HTTPS is required except for loopback development";

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Header names match without regard to case. The sizes are compared first because std::equal reads
// as many characters of b as a has.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string digest(std::string_view text) { return platform::crypto::sha256_hex(text); }

std::string validate_url(std::string_view origin) {
  auto parsed = boost::urls::parse_uri(origin);
  if (!parsed) throw InvalidRequest(BAD_ORIGIN);
  const boost::urls::url_view& url = *parsed;
  const std::string path(url.encoded_path());
  if (url.has_userinfo() || url.has_query() || url.has_fragment() ||
      (!path.empty() && path != "/") || !url.has_authority() || url.encoded_host().empty())
    throw InvalidRequest(BAD_ORIGIN);
  const std::string scheme = lower(url.scheme());
  if (scheme != "https") {
    // host_address gives an IPv6 literal without its brackets, so a host written "[::1]" compares
    // as "::1". A scheme other than http fails below even for a loopback host.
    const std::string host = lower(std::string(url.host_address()));
    if (scheme != "http" || (host != "127.0.0.1" && host != "localhost" && host != "::1"))
      throw InvalidRequest(NEEDS_HTTPS);
  }
  // The path is at most "/" by now and the host is not empty, so the loop cannot eat into the "//"
  // after the scheme.
  std::string out(origin);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// The bearer header goes first, and an empty token behind "Bearer " is returned as "" without a
// look at the cookies.
std::string request_token(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (!same_name(name, "Authorization")) continue;
    if (value.rfind("Bearer ", 0) == 0) return value.substr(7);
    // Only the first Authorization header counts; with another scheme, such as Basic, the search
    // falls through to the cookies.
    break;
  }
  std::string found;
  int matches = 0;
  for (const auto& [name, value] : headers) {
    if (!same_name(name, "Cookie")) continue;
    std::string_view rest = value;
    // Each pass takes the piece before the next ";". For "a=1; tsl_remote_session=x=y" the second
    // piece loses its leading blank and yields "x=y", since only the first "=" splits.
    while (true) {
      const std::size_t end = rest.find(';');
      const std::string_view piece = trim_blanks(rest.substr(0, end));
      const std::size_t equals = piece.find('=');
      if (equals != std::string_view::npos && piece.substr(0, equals) == COOKIE) {
        ++matches;
        found = std::string(piece.substr(equals + 1));
      }
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    // Later Cookie headers are not read, so duplicates are counted within the first one.
    break;
  }
  return matches == 1 ? found : std::string();
}

bool well_formed_token(std::string_view text) {
  // Plain ranges are used rather than std::isalnum, whose answer depends on the locale.
  return text.size() == TOKEN_CHARS && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
         });
}

}  // namespace tessalin
