// The sign-in form on any body: the URL-encoded field reader either refuses with "Invalid URL
// encoding" or gives fields whose re-encoding reads back the same, and the sign-in's own reader
// either refuses with one of its messages or gives exactly the username and password, both
// UTF-8, each once.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "tessalin/errors.hpp"
#include "tessalin/platform/text.hpp"
#include "tessalin/web/web_internal.hpp"

using namespace tessalin;

namespace {

using Fields = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Percent-encodes every byte outside the unreserved set, so that "+", "&", "=" and "%" survive.
std::string encode(std::string_view text) {
  static const char* const HEX = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

const std::set<std::string> LOGIN_REFUSALS = {
    "Sign-in form is not UTF-8", "Too many sign-in form fields", "Unexpected sign-in form field",
    "Missing sign-in form field", "Invalid URL encoding"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A std::string as the server hands over, ending in a NUL like every body and target it reads:
  // Boost.URL 1.81's parse_query measures its buffer with strlen.
  const std::string body(reinterpret_cast<const char*>(data), size);
  const std::string_view form = body;

  std::optional<Fields> fields;
  try {
    fields = _url_fields(form);
  } catch (const InvalidRequest& failure) {
    fuzz::require(std::string(failure.what()) == "Invalid URL encoding",
                  "the field reader refuses only broken encoding");
  }
  if (fields) {
    std::string again;
    for (std::size_t i = 0; i < fields->size(); ++i) {
      const auto& [key, value] = (*fields)[i];
      if (i > 0) again += '&';
      again += encode(key);
      if (value) again += "=" + encode(*value);
    }
    fuzz::require(_url_fields(again) == *fields, "re-encoded fields read back the same");
  }

  try {
    const auto [username, password] = _login_fields(form);
    fuzz::require(fields.has_value(), "a sign-in form is sound URL encoding");
    fuzz::require(username.is_string() && password.is_string(), "both fields are text");
    fuzz::require(platform::text::valid_utf8(username.get_ref<const std::string&>()) &&
                      platform::text::valid_utf8(password.get_ref<const std::string&>()),
                  "both fields are UTF-8");
    std::size_t named = 0;
    for (const auto& [key, value] : *fields) {
      fuzz::require(key == "username" || key == "password", "only the two fields are taken");
      const Json& slot = key == "username" ? username : password;
      fuzz::require(slot == Json(value.value_or("")), "each field holds its decoded value");
      ++named;
    }
    fuzz::require(named == 2, "each field appears exactly once");
  } catch (const InvalidRequest& failure) {
    fuzz::require(LOGIN_REFUSALS.count(failure.what()) == 1,
                  "the sign-in refuses with one of its own messages");
  }
  return 0;
}
