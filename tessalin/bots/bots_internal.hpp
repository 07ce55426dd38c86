#pragma once
// Helpers the adapter's files share.

#include <openssl/crypto.h>

#include <cstddef>
#include <string>

#include "tessalin/platform/http.hpp"
#include "tessalin/platform/json.hpp"

namespace tessalin {

// Wipes a string holding a key when it goes out of scope.
class _Wipe {
 public:
  explicit _Wipe(std::string& value) : value_(value) {}
  ~_Wipe() { OPENSSL_cleanse(value_.data(), value_.size()); }
  _Wipe(const _Wipe&) = delete;
  _Wipe& operator=(const _Wipe&) = delete;

 private:
  std::string& value_;
};

// Text of 1 to `longest` characters from [A-Za-z0-9_-].
bool _token_text(const Json& value, std::size_t longest);

// A runtime's answer as `Bots::request` takes it: its JSON object, or RuntimeUnavailable (the
// status judged first, then a failed or oversized transfer, then the body).
Json _runtime_answer(const platform::http::Response& answer);

// The operator file's reading of an opt-in: anything but absent, false, null, 0 or empty.
bool _truthy(const Json& value);

}  // namespace tessalin
