// Cursors: a page's position signed with the key of this Retrieval, for one query and one
// snapshot version.

#include <algorithm>
#include <cstdint>

#include "tessalin/errors.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/json.hpp"
#include "tessalin/platform/text.hpp"
#include "tessalin/retrieval/retrieval.hpp"
#include "tessalin/retrieval/retrieval_internal.hpp"

namespace tessalin {

namespace text = platform::text;
namespace crypto = platform::crypto;

using namespace retrieval;

namespace {

constexpr const char* CURSOR_REFUSED = "Invalid cursor; start a new search";
constexpr const char* CURSOR_INVALID =
    "Invalid cursor or changed query; restart search from the first page";
constexpr const char* CURSOR_STALE =
    "Stale cursor: vault changed; restart search from the first page";
constexpr std::size_t SIGNATURE_BYTES = 32;

bool is_integer(const Json& value) { return value.is_number_integer(); }

// True when the value is this text. (Comparing through a Json made of the text, as `!=` does, is
// the same, but GCC 12 then warns of a bound it misreads.)
bool is_text(const Json& value, const std::string& text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

}  // namespace

// The result is the base64url text of 32 raw HMAC bytes followed directly by the JSON they sign.
// The fixed signature length lets _offset split the two without a separator. The offset is not
// range-checked here; _offset refuses a negative one.
std::string Retrieval::_cursor(std::int64_t offset, const std::string& fingerprint,
                               const std::string& version) const {
  Json payload = Json::object();
  payload["offset"] = offset;
  payload["query"] = fingerprint;
  payload["version"] = version;
  const std::string bytes = _json(payload);
  return crypto::base64url_encode(crypto::hmac_sha256(state_->key(), bytes) + bytes);
}

// The checks run from cheap to specific, and their order decides the message. The query is
// compared before the version, so a cursor for another query is reported as invalid even when the
// vault has changed too; stale is reported only for a correctly signed cursor of this same query.
std::int64_t Retrieval::_offset(const Json& cursor, const std::string& fingerprint,
                                const std::string& version) const {
  if (cursor.is_null()) return 0;
  if (!cursor.is_string() || text::length(cursor.get_ref<const std::string&>()) > MAX_CURSOR)
    throw InvalidRequest(CURSOR_REFUSED);
  std::string given = cursor.get<std::string>();
  // The URL-safe alphabet only; padding is added here, so the standard decoder can judge it.
  if (given.find_first_of("+/") != std::string::npos) throw InvalidRequest(CURSOR_INVALID);
  std::replace(given.begin(), given.end(), '-', '+');
  std::replace(given.begin(), given.end(), '_', '/');
  // Pads to a multiple of four: 43 characters give 4 - 3 = 1 sign, while 44 give 4, which the
  // outer remainder turns into 0.
  given.append((4 - given.size() % 4) % 4, '=');
  const auto decoded = crypto::base64_decode(given);
  // Without this size check, substr below would throw std::out_of_range on a shorter text.
  if (!decoded || decoded->size() < SIGNATURE_BYTES) throw InvalidRequest(CURSOR_INVALID);
  const std::string_view signature = std::string_view(*decoded).substr(0, SIGNATURE_BYTES);
  const std::string_view payload = std::string_view(*decoded).substr(SIGNATURE_BYTES);
  // The HMAC is taken over the decoded bytes as they came, before they are parsed. A cursor from
  // another Retrieval fails here, since each has its own random key.
  if (!crypto::equal_constant_time(signature, crypto::hmac_sha256(state_->key(), payload)))
    throw InvalidRequest(CURSOR_INVALID);
  Json parsed;
  try {
    parsed = platform::json::parse(payload);
  } catch (const InvalidRequest&) {
    throw InvalidRequest(CURSOR_INVALID);
  }
  if (!parsed.is_object()) throw InvalidRequest(CURSOR_INVALID);
  auto query = parsed.find("query");
  if (query == parsed.end() || !is_text(*query, fingerprint)) throw InvalidRequest(CURSOR_INVALID);
  auto at = parsed.find("version");
  if (at == parsed.end()) throw InvalidRequest(CURSOR_INVALID);
  if (!is_text(*at, version)) throw InvalidRequest(CURSOR_STALE);
  auto offset = parsed.find("offset");
  if (offset == parsed.end() || !is_integer(*offset)) throw InvalidRequest(CURSOR_INVALID);
  // An unsigned value is compared before the cast, because one such as 2^63 does not fit in
  // int64_t and would turn negative.
  if (offset->is_number_unsigned()) {
    const auto value = offset->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(INT64_MAX)) throw InvalidRequest(CURSOR_INVALID);
    return static_cast<std::int64_t>(value);
  }
  if (offset->get<std::int64_t>() < 0) throw InvalidRequest(CURSOR_INVALID);
  return offset->get<std::int64_t>();
}

}  // namespace tessalin
