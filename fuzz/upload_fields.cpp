// An upload's JSON body as the central server checks it before it touches the tenant's folders:
// the namespace, the name, the data and, for a chunk, its metadata. The input is the body's text.
//
// A body is refused with one of the route's messages, or its fields hold: a namespace of 32 to 64
// lower-case hex digits; a name split into components that are none of "", "." and "..", hold no
// "/", control character or backslash and at most 200 bytes each, and are exactly the name's
// components other than "" and "."; so the file's place stays below the inbox's namespace folder.
// The data is the Base64's bytes, at most 20 MiB; a chunk's id has 32 hex digits and its digest
// 64, and its offset, its length and the declared total fit in 256 MiB in that order.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "tessalin/central/exchange.hpp"
#include "tessalin/errors.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/json.hpp"

using namespace tessalin;

namespace {

const std::set<std::string> REFUSALS = {"Invalid upload namespace",
                                        "Invalid upload name",
                                        "Invalid base64 data",
                                        "File too large",
                                        "Invalid chunk metadata",
                                        "Chunk exceeds declared size",
                                        "Missing required argument: name",
                                        "Missing required argument: data_base64",
                                        "Missing required argument: offset",
                                        "Missing required argument: total",
                                        "Missing required argument: sha256"};

bool lower_hex(const std::string& text, std::size_t low, std::size_t high) {
  if (text.size() < low || text.size() > high) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::vector<std::string> components(const std::string& name) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= name.size()) {
    std::size_t end = name.find('/', at);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(at, end - at);
    at = end + 1;
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  return parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Json body;
  try {
    body = platform::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const InvalidRequest&) {
    return 0;
  }
  UploadFields fields;
  try {
    fields = _upload_fields(body);
    _upload_chunk_fields(body, fields);
  } catch (const Failure& refused) {
    fuzz::require(REFUSALS.count(refused.what()) == 1, "a refusal is one of the route's");
    return 0;
  }
  fuzz::require(body.is_object(), "only an object is an upload");
  fuzz::require(lower_hex(fields.ns, 32, 64), "the namespace is hex");
  const std::string name = body["name"].get<std::string>();
  fuzz::require(!name.empty() && name.size() <= 1024 && name.front() != '/',
                "the name is relative and bounded");
  fuzz::require(!fields.parts.empty() && fields.parts == components(name),
                "the parts are the name's components");
  const std::filesystem::path base = std::filesystem::path("/inbox") / fields.ns;
  std::filesystem::path target = base;
  for (const std::string& part : fields.parts) {
    fuzz::require(part != ".." && part.size() <= 200, "no part climbs or overflows");
    for (unsigned char c : part)
      fuzz::require(c >= 0x20 && c != 0x7f && c != '\\' && c != '/', "no part holds a separator");
    target /= part;
  }
  const std::string normal = target.lexically_normal().string();
  fuzz::require(normal.starts_with(base.string() + "/"), "the file stays in its namespace");

  auto decoded = platform::crypto::base64_decode(body["data_base64"].get<std::string>());
  fuzz::require(decoded && *decoded == fields.data, "the data is the Base64's bytes");
  fuzz::require(fields.data.size() <= 20971520, "the data is at most 20 MiB");
  fuzz::require(fields.chunked == body.contains("upload_id"), "a chunk is named by its id");
  if (!fields.chunked) {
    fuzz::require(fields.offset == 0 && fields.total == fields.data.size(),
                  "a single upload is its data");
    return 0;
  }
  fuzz::require(lower_hex(fields.upload_id, 32, 32) && lower_hex(fields.digest, 64, 64),
                "a chunk's id and digest are hex");
  fuzz::require(fields.offset <= fields.total && fields.total <= 268435456 &&
                    fields.offset + fields.data.size() <= fields.total,
                "a chunk lies inside its declared total");
  return 0;
}
