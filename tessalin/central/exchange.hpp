#pragma once
// The tenant's file exchange and its credential vault as ciphertext: GET and PUT
// "/api/secure-blob", POST "/api/transfer/upload", GET "/api/transfer/download".
//
// The server never reads what moves here: uploads land in the tenant's inbox under a namespace the
// desktop chose, downloads come only from the outbox, and the blob is stored exactly as received
// once its envelope has the shape of a credential vault file. Every write is a whole file that
// appears by rename; nothing a refused request touches changes.
//
// Threads: any connection thread. Chunk appends of one tenant take turns on the vault's
// ".transfer.lock", blob replacements on its ".write.lock"; the exchange usage table below is
// shared by all threads under its own mutex.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tessalin/platform/json.hpp"

namespace tessalin {

class CentralHandler;

// A tenant's exchange folder (inbox and outbox together) holds at most this many bytes; an upload
// beyond it is refused.
inline constexpr std::uint64_t MAX_EXCHANGE_BYTES = 4ULL << 30;
// Partial uploads (and temporaries) older than this are removed when the tenant's next upload
// starts; so are outbox files, which exist only until the desktop fetched them.
inline constexpr std::int64_t STALE_EXCHANGE_SECONDS = 24 * 3600;

// GET and PUT "/api/secure-blob", after `require_user` (any token kind; the route applies its own
// scope rule).
void secure_blob_route(CentralHandler& handler);

// POST "/api/transfer/upload", after `require_user` (any token kind).
void transfer_upload_route(CentralHandler& handler);

// GET "/api/transfer/download", after `require_user` (any token kind).
void transfer_download_route(CentralHandler& handler);

// The JSON body of a "/api/secure-blob" request (the central handler's read_json for that path).
Json read_secure_blob_json(CentralHandler& handler);

// The blob's revision: the SHA-256 hex of its bytes, or of zero bytes when there is none.
std::string secure_blob_revision(const std::filesystem::path& vault);

// Puts the blob replaced last ("vault/.secure-vault.previous") back in place, keeping the one it
// replaces as the new previous one, under the vault's write guard. The owner's way back when a
// device pushed a blob it should not have. NotFound "No previous encrypted vault" when there is
// none. Returns the restored blob's revision. The previous generation is kept (by a link and a
// rename) just before the new blob is renamed into place, so a replacement cut off between the
// two leaves the previous generation equal to the current blob; it is never newer.
std::string restore_previous_blob(const std::filesystem::path& vault);

// Test seams for the fuzz targets: the checks an upload's JSON body and a blob's bytes pass before
// the routes touch anything, in the order the routes apply them.
struct UploadFields {
  std::string ns;                  // 32 to 64 lower-case hex digits
  std::vector<std::string> parts;  // the name's components: none empty, ".", ".." or over 200 bytes
  std::string data;                // the decoded bytes, at most 20 MiB
  bool chunked = false;            // an "upload_id" was given; the fields below then hold
  std::string upload_id;           // 32 lower-case hex digits
  std::uint64_t offset = 0, total = 0;
  std::string digest;  // the whole file's SHA-256, 64 lower-case hex digits
};
// The namespace, the name and the data. InvalidRequest "Invalid upload namespace", "Invalid upload
// name", "Invalid base64 data", "File too large"; TypeFailure "Missing required argument: name"
// (or data_base64).
UploadFields _upload_fields(const Json& body);
// The chunk fields when the body has an "upload_id". InvalidRequest "Invalid chunk metadata",
// "Chunk exceeds declared size"; TypeFailure for a missing offset, total or sha256.
void _upload_chunk_fields(const Json& body, UploadFields& fields);
// A blob's bytes have the shape of a credential vault file (a JSON object of exactly "version" 1,
// "salt" of 32 bytes, "nonce" of 12 and "ciphertext" of at least 16, each Base64). InvalidRequest
// "Invalid encrypted vault envelope" otherwise.
void _check_envelope(std::string_view bytes);

}  // namespace tessalin
