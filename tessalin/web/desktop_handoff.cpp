// The PKCE challenge and the desktop callback check of the browser sign-in handoff.

#include "tessalin/web/desktop_handoff.hpp"

#include <boost/url/parse.hpp>

#include <cctype>

#include "tessalin/errors.hpp"
#include "tessalin/platform/crypto.hpp"

namespace tessalin {

// Encodes the raw 32 digest bytes, not their hex text; S256 requires that form.
std::string challenge(std::string_view verifier) {
  return platform::crypto::base64url_encode(platform::crypto::sha256(verifier));
}

std::string redirect_uri(std::string_view value) {
  const char* const invalid = "Invalid desktop callback";
  auto parsed = boost::urls::parse_uri(value);
  if (!parsed) throw InvalidRequest(invalid);
  const boost::urls::url_view& url = *parsed;
  // The port must be written as digits and name a real port.
  const std::string port(url.port());
  // At most five digits keep std::stoul below from throwing, as it runs only once digits holds. An
  // empty port fails here, while "65536" passes here and is refused by the range test.
  bool digits = !port.empty() && port.size() <= 5;
  for (char c : port) digits = digits && std::isdigit(static_cast<unsigned char>(c));
  // The encoded host and path are compared as written, so an escaped spelling such as
  // "/auth%2Fcallback" is refused, and so is a bare "?" at the end.
  if (url.scheme() != "http" || !url.has_authority() || url.has_userinfo() ||
      url.host_type() != boost::urls::host_type::ipv4 || url.encoded_host() != "127.0.0.1" ||
      !digits || std::stoul(port) == 0 || std::stoul(port) > 65535 ||
      url.encoded_path() != "/auth/callback" || url.has_query() || url.has_fragment())
    throw InvalidRequest(invalid);
  return std::string(value);
}

bool url_safe_text(std::string_view text, std::size_t size) {
  if (text.size() != size) return false;
  for (char c : text)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  return true;
}

}  // namespace tessalin
