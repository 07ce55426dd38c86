#include "tessalin/platform/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <climits>
#include <cstdint>

#include "tessalin/errors.hpp"

namespace tessalin::platform::crypto {
namespace {

constexpr char STANDARD[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char URL_SAFE[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// OpenSSL may refuse a null pointer even for zero bytes; an empty view can carry one.
const unsigned char* _bytes(std::string_view data) {
  static const unsigned char NOTHING = 0;
  return data.empty() ? &NOTHING : reinterpret_cast<const unsigned char*>(data.data());
}

// The SHA-256 implementation, looked up once: naming it with EVP_sha256() makes every digest look
// it up again, under a lock that the threads hashing record files side by side would share.
const EVP_MD* _sha256() {
  static const EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched != nullptr ? fetched : EVP_sha256();
}

std::string _digest(const EVP_MD* type, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(_bytes(data), data.size(), out, &length, type, nullptr) != 1) {
    throw IoFailure("Digest unavailable");
  }
  return std::string(reinterpret_cast<const char*>(out), length);
}

// Both forms write into a buffer sized once, a group of three bytes at a time: the vault decodes
// and encodes envelopes of up to 32 MiB on every operation.
std::string _encode(std::string_view bytes, const char* alphabet, bool pad) {
  const std::size_t whole = bytes.size() / 3, rest = bytes.size() % 3;
  std::string out(whole * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1), '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* to = out.data();
  for (std::size_t i = 0; i < whole; ++i, in += 3, to += 4) {
    const std::uint32_t group = std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2];
    to[0] = alphabet[group >> 18];
    to[1] = alphabet[(group >> 12) & 0x3F];
    to[2] = alphabet[(group >> 6) & 0x3F];
    to[3] = alphabet[group & 0x3F];
  }
  if (rest == 0) return out;
  std::uint32_t group = std::uint32_t{in[0]} << 16;
  if (rest == 2) group |= std::uint32_t{in[1]} << 8;
  *to++ = alphabet[group >> 18];
  *to++ = alphabet[(group >> 12) & 0x3F];
  if (rest == 2) *to++ = alphabet[(group >> 6) & 0x3F];
  if (pad)
    for (std::size_t i = rest; i < 3; ++i) *to++ = '=';
  return out;
}

// Decodes unpadded text in `alphabet`. Refuses any other character, a length that leaves one
// character over (it cannot hold a whole byte) and set bits that no output byte uses, so that
// every byte string has exactly one accepted text.
std::optional<std::string> _decode(std::string_view text, const char* alphabet) {
  std::array<std::uint8_t, 256> value;
  value.fill(0xFF);
  for (std::uint8_t i = 0; i < 64; ++i) value[static_cast<unsigned char>(alphabet[i])] = i;

  const std::size_t whole = text.size() / 4, rest = text.size() % 4;
  if (rest == 1) return std::nullopt;
  std::string out(whole * 3 + (rest == 0 ? 0 : rest - 1), '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  auto* to = reinterpret_cast<unsigned char*>(out.data());
  auto refuse = [&out]() -> std::optional<std::string> {
    OPENSSL_cleanse(out.data(), out.size());  // the part decoded so far may be secret
    return std::nullopt;
  };
  for (std::size_t i = 0; i < whole; ++i, in += 4, to += 3) {
    const std::uint32_t a = value[in[0]], b = value[in[1]], c = value[in[2]], d = value[in[3]];
    if (((a | b | c | d) & 0x80) != 0) return refuse();
    const std::uint32_t group = a << 18 | b << 12 | c << 6 | d;
    to[0] = static_cast<unsigned char>(group >> 16);
    to[1] = static_cast<unsigned char>(group >> 8);
    to[2] = static_cast<unsigned char>(group);
  }
  if (rest == 0) return out;
  const std::uint32_t a = value[in[0]], b = value[in[1]], c = rest == 3 ? value[in[2]] : 0;
  if (((a | b | c) & 0x80) != 0) return refuse();
  // The bits after the last whole byte: four of the second character, or two of the third.
  if ((rest == 2 ? b & 0x0F : c & 0x03) != 0) return refuse();
  const std::uint32_t group = a << 18 | b << 12 | c << 6;
  to[0] = static_cast<unsigned char>(group >> 16);
  if (rest == 3) to[1] = static_cast<unsigned char>(group >> 8);
  return out;
}

}  // namespace

std::string sha256(std::string_view data) { return _digest(_sha256(), data); }

std::string sha256_hex(std::string_view data) { return hex(sha256(data)); }

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr ||
      EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), _sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
    throw IoFailure("Digest unavailable");
  }
}

std::string sha256_hex_of_file(int fd, const std::string& path) {
  Sha256 hash;
  std::string buffer(1048576, '\0');
  off_t at = 0;
  while (true) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_system_error(errno, path);
    }
    if (n == 0) break;
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    at += n;
  }
  return hash.hex_digest();
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void Sha256::update(std::string_view data) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), data.data(), data.size()) != 1)
    throw IoFailure("Digest unavailable");
}

std::string Sha256::hex_digest() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), out, &length) != 1)
    throw IoFailure("Digest unavailable");
  return hex(std::string_view(reinterpret_cast<const char*>(out), length));
}

std::string sha1(std::string_view data) { return _digest(EVP_sha1(), data); }

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t length = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, _bytes(key), key.size(), _bytes(data),
                data.size(), out, sizeof out, &length) == nullptr) {
    throw IoFailure("Message authentication unavailable");
  }
  return std::string(reinterpret_cast<const char*>(out), length);
}

std::string hex(std::string_view bytes) {
  std::string out;
  hex_append(out, bytes);
  return out;
}

void hex_append(std::string& out, std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  const std::size_t at = out.size();
  out.resize(at + 2 * bytes.size());
  char* digits = out.data() + at;
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    *digits++ = DIGITS[byte >> 4];
    *digits++ = DIGITS[byte & 0xF];
  }
}

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  std::size_t at = 0;
  while (at < count) {
    const int chunk = static_cast<int>(std::min<std::size_t>(count - at, INT_MAX));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + at), chunk) != 1) {
      throw IoFailure("Random source unavailable");
    }
    at += static_cast<std::size_t>(chunk);
  }
  return out;
}

std::string token() { return base64url_encode(random_bytes(32)); }

std::string uuid4() {
  std::string bytes = random_bytes(16);
  bytes[6] = static_cast<char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  const std::string digits = hex(bytes);
  return digits.substr(0, 8) + '-' + digits.substr(8, 4) + '-' + digits.substr(12, 4) + '-' +
         digits.substr(16, 4) + '-' + digits.substr(20);
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  // With unequal lengths the content is still walked, so the time tells only the lengths.
  if (a.size() != b.size()) {
    CRYPTO_memcmp(_bytes(b), _bytes(b), b.size());
    return false;
  }
  return CRYPTO_memcmp(_bytes(a), _bytes(b), a.size()) == 0;
}

std::string base64_encode(std::string_view bytes) { return _encode(bytes, STANDARD, true); }

std::string base64url_encode(std::string_view bytes) { return _encode(bytes, URL_SAFE, false); }

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // Padding may only close the last group: "xx==" or "xxx=".
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  return _decode(text.substr(0, text.size() - padding), STANDARD);
}

std::optional<std::string> base64url_decode(std::string_view text) {
  return _decode(text, URL_SAFE);
}

}  // namespace tessalin::platform::crypto
