#pragma once
// Hashes, message authentication, random values and the strict Base64 forms, over OpenSSL's EVP
// interfaces. Digests are returned as raw bytes in std::string unless the name says hex.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tessalin::platform::crypto {

std::string sha256(std::string_view data);  // 32 raw bytes

// SHA-256 of data given in pieces, for texts too long to hold whole.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  std::string hex_digest();  // 64 lower-case hex digits; the object is spent afterwards

 private:
  void* context_;  // EVP_MD_CTX
};
std::string sha256_hex(std::string_view data);  // 64 lower-case hex digits
// The SHA-256 hex of an open file's whole content, read from its start in 1 MiB pieces without
// moving its offset; a read error fails with the system's message naming `path`.
std::string sha256_hex_of_file(int fd, const std::string& path);
std::string sha1(std::string_view data);        // 20 raw bytes (WebSocket accept value only)
std::string hmac_sha256(std::string_view key, std::string_view data);  // 32 raw bytes
std::string hex(std::string_view bytes);  // lower-case hex of raw bytes
void hex_append(std::string& out, std::string_view bytes);  // the same, appended to `out`

// Bytes from the operating system's cryptographic source. Throws IoFailure if none can be had.
std::string random_bytes(std::size_t count);

// 32 random bytes as URL-safe Base64 without padding: 43 characters.
std::string token();

// A random version-4 UUID in its 36-character lower-case form.
std::string uuid4();

// Compares two byte strings in time that depends only on their lengths.
bool equal_constant_time(std::string_view a, std::string_view b);

// Standard alphabet with padding.
std::string base64_encode(std::string_view bytes);
// URL-safe alphabet ("-", "_") without padding.
std::string base64url_encode(std::string_view bytes);

// Strict decoders: the whole input must be in the alphabet, padding only where the standard form
// puts it (standard: required, length a multiple of 4; URL-safe: absent), and the unused low bits
// of the last character must be zero. No white space. Anything else gives nullopt.
std::optional<std::string> base64_decode(std::string_view text);
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace tessalin::platform::crypto
