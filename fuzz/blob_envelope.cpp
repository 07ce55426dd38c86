// The encrypted vault's envelope as the central server checks a blob before it stores it, beside
// the desktop's own vault file reader. The input is the blob's bytes.
//
// The server refuses with exactly "Invalid encrypted vault envelope" or accepts a JSON object of
// exactly the keys version (the integer 1), salt, nonce and ciphertext, Base64 of 32, 12 and at
// least 16 bytes. Every vault file the desktop reads whose ciphertext holds at least a tag is
// accepted, and so is that file as the desktop writes it back: a device's own vault is never
// refused by the server it synchronises with.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "tessalin/central/exchange.hpp"
#include "tessalin/errors.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/json.hpp"
#include "tessalin/secure/secure_vault.hpp"

using namespace tessalin;

namespace {

const std::string REFUSED = "Invalid encrypted vault envelope";

// The server's check: true when it accepts, false for its one refusal.
bool server_accepts(std::string_view bytes) {
  try {
    _check_envelope(bytes);
    return true;
  } catch (const InvalidRequest& refused) {
    fuzz::require(refused.what() == REFUSED, "the server refuses with its one message");
    return false;
  }
}

std::size_t decoded_size(const Json& value) {
  auto raw = platform::crypto::base64_decode(value.get<std::string>());
  fuzz::require(raw.has_value(), "an accepted member is Base64");
  return raw->size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const bool accepted = server_accepts(bytes);
  if (accepted) {
    const Json parsed = platform::json::parse(bytes);
    fuzz::require(parsed.is_object() && parsed.size() == 4, "an envelope has four members");
    fuzz::require(parsed.contains("version") && parsed["version"].is_number_integer() &&
                      parsed["version"].get<long long>() == 1,
                  "an envelope is of version 1");
    for (const char* key : {"salt", "nonce", "ciphertext"})
      fuzz::require(parsed.contains(key) && parsed[key].is_string(), "each part is a string");
    fuzz::require(decoded_size(parsed["salt"]) == 32, "the salt has 32 bytes");
    fuzz::require(decoded_size(parsed["nonce"]) == 12, "the nonce has 12 bytes");
    fuzz::require(decoded_size(parsed["ciphertext"]) >= 16, "the ciphertext holds a tag");
  }

  Envelope envelope;
  try {
    envelope = parse_envelope(bytes);
  } catch (const InvalidRequest&) {
    return 0;
  }
  if (envelope.ciphertext.size() < 16) return 0;
  fuzz::require(accepted, "a vault file the desktop reads is accepted by the server");
  fuzz::require(server_accepts(envelope_text(envelope.salt, envelope.nonce, envelope.ciphertext)),
                "a vault file as the desktop writes it is accepted by the server");
  return 0;
}
