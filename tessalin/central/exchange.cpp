// The exchange and ciphertext routes: the blob's compare-and-set, checked chunked and single-shot
// uploads into the inbox, and downloads streamed from the outbox.

#include "tessalin/central/exchange.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tessalin/api/api.hpp"
#include "tessalin/central/server.hpp"
#include "tessalin/errors.hpp"
#include "tessalin/files/files.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/store/filelock.hpp"

namespace tessalin {

namespace fs = platform::fs;
namespace crypto = platform::crypto;
using Path = std::filesystem::path;

namespace {

constexpr std::size_t MAX_BLOB_BODY = 50331648;
constexpr std::size_t MAX_BLOB = 33554432;
constexpr std::size_t MAX_UPLOAD_DATA = 20971520;
constexpr std::uint64_t MAX_TRANSFER = 268435456;
// Room for the partial file's suffix ("." + 32 hex digits + ".upload") within NAME_MAX.
constexpr std::size_t MAX_NAME_COMPONENT = 200;
constexpr std::size_t MAX_NAME = 1024;
// How long one walk of a tenant's exchange folder stands for its usage before the next upload
// start walks it again.
constexpr std::chrono::seconds USAGE_FRESH{10};
constexpr std::size_t STREAM_CHUNK = 1048576;

const char* const BLOB = ".secure-vault.enc";
const char* const BLOB_UPLOAD = ".secure-vault.upload";
const char* const BLOB_PREVIOUS = ".secure-vault.previous";
const char* const BLOB_CONFLICT =
    "Encrypted vault changed on another device; lock and reload before retrying";
const char* const READ_ONLY = "Read-only token";
const char* const BAD_NAME = "Invalid upload name";
const char* const BAD_CHUNK = "Invalid chunk metadata";
const char* const DOWNLOAD_UNAVAILABLE = "Download unavailable";

void answer(CentralHandler& handler, int status, const std::string& message) {
  handler.send(status, Json{{"error", message}});
}

bool hex_text(const Json& value, std::size_t low, std::size_t high) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() < low || text.size() > high) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

const Json& required(const Json& body, const char* name) {
  auto found = body.find(name);
  if (found == body.end()) throw TypeFailure(std::string("Missing required argument: ") + name);
  return *found;
}

std::string decoded(const Json& value) {
  if (!value.is_string()) throw InvalidRequest("Invalid base64 data");
  auto bytes = crypto::base64_decode(value.get_ref<const std::string&>());
  if (!bytes) throw InvalidRequest("Invalid base64 data");
  return std::move(*bytes);
}

// The token's tool scope: the claims keep it as JSON text.
Json scope_of(const Json& claims) {
  auto tools = claims.find("tools");
  if (tools == claims.end()) return Json::array();
  Json scope = *tools;
  if (scope.is_string()) {
    try {
      scope = platform::json::parse(tools->get_ref<const std::string&>());
    } catch (const std::exception&) {
      return Json::array();
    }
  }
  return scope.is_array() ? scope : Json::array();
}

bool in_scope(const Json& claims, std::string_view tool) {
  for (const Json& name : scope_of(claims))
    if (name.is_string() && name.get_ref<const std::string&>() == tool) return true;
  return false;
}

bool writes_anything(const Json& claims) {
  const Json& registry = TOOLS();
  for (const Json& name : scope_of(claims)) {
    if (!name.is_string()) continue;
    auto row = registry.find(name.get_ref<const std::string&>());
    if (row == registry.end()) continue;
    if (!row->value("annotations", Json::object()).value("readOnlyHint", false)) return true;
  }
  return false;
}

// The whole blob, or zero bytes when there is none.
std::string read_blob(const Path& vault) {
  const Path path = vault / BLOB;
  if (!fs::stamp(path)) return {};
  return fs::read_file(path, true, MAX_BLOB);
}

}  // namespace

void _check_envelope(std::string_view bytes) {
  const char* const bad = "Invalid encrypted vault envelope";
  Json parsed;
  try {
    parsed = platform::json::parse(bytes);
  } catch (const std::exception&) {
    throw InvalidRequest(bad);
  }
  if (!parsed.is_object() || parsed.size() != 4) throw InvalidRequest(bad);
  auto version = parsed.find("version");
  if (version == parsed.end() || !version->is_number_integer() || version->get<long long>() != 1)
    throw InvalidRequest(bad);
  struct Rule {
    const char* key;
    std::size_t low, high;
  };
  for (const Rule& rule : {Rule{"salt", 32, 32}, Rule{"nonce", 12, 12},
                           Rule{"ciphertext", 16, static_cast<std::size_t>(-1)}}) {
    auto value = parsed.find(rule.key);
    if (value == parsed.end() || !value->is_string()) throw InvalidRequest(bad);
    auto raw = crypto::base64_decode(value->get_ref<const std::string&>());
    if (!raw || raw->size() < rule.low || raw->size() > rule.high) throw InvalidRequest(bad);
  }
}

namespace {

// Keeps the blob about to be replaced as the one previous generation: a second name for the same
// file, swapped in by rename, so that a crash leaves either the old previous or the new one.
void keep_previous(const Path& vault) {
  const Path blob = vault / BLOB;
  if (!fs::stamp(blob)) return;
  const Path staged = vault / (std::string(BLOB_PREVIOUS) + ".tmp");
  if (fs::stamp(staged)) fs::unlink(staged);
  fs::link(blob, staged);
  try {
    fs::rename(staged, vault / BLOB_PREVIOUS);
  } catch (...) {
    fs::remove_temp(staged);
    throw;
  }
}

// Writes the new blob beside the old one (0600 from creation, synced) and renames it into place
// with the folder synced. Under the write guard, so the fixed temporary name is this call's alone.
std::string replace_blob(const Path& vault, std::string_view bytes) {
  const Path upload = vault / BLOB_UPLOAD;
  if (fs::stamp(upload)) fs::unlink(upload);
  {
    fs::Fd fd = fs::open(upload, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    // Until the rename, a failure leaves the old blob (and its previous generation) as they were
    // and takes the temporary away.
    try {
      if (::fchmod(fd.get(), 0600) != 0) throw_system_error(errno, upload.string());
      fs::write_all(fd.get(), bytes, upload);
      fs::sync(fd.get(), upload);
      fd = fs::Fd();
      keep_previous(vault);
      fs::rename(upload, vault / BLOB);
    } catch (...) {
      fs::remove_temp(upload);
      throw;
    }
  }
  fs::fsync_dir(vault);
  return crypto::sha256_hex(bytes);
}

void blob_get(CentralHandler& handler) {
  std::string bytes = read_blob(handler.tenant->home / "vault");
  std::string revision = crypto::sha256_hex(bytes);
  handler.send(200, Json{{"data_base64", crypto::base64_encode(bytes)}, {"revision", revision}});
}

void blob_put(CentralHandler& handler) {
  if (handler.token_kind() != "session" && !in_scope(handler.claims, "secure_update")) {
    answer(handler, 403, READ_ONLY);
    return;
  }
  const Path vault = handler.tenant->home / "vault";
  try {
    Json body = handler.read_json();
    std::string bytes = decoded(required(body, "data_base64"));
    if (bytes.empty() || bytes.size() > MAX_BLOB)
      throw InvalidRequest("Encrypted vault must be nonempty and at most 32 MiB");
    _check_envelope(bytes);
    FileLock guard(vault, ".write.lock");
    const std::string current = secure_blob_revision(vault);
    auto given = body.find("revision");
    if (given == body.end() || !given->is_string() ||
        given->get_ref<const std::string&>() != current) {
      answer(handler, 409, BLOB_CONFLICT);
      return;
    }
    handler.send(200, Json{{"revision", replace_blob(vault, bytes)}});
  } catch (const Failure& failure) {
    answer(handler, 400, failure.what());
  }
}

// ---- Uploads ----

// The upload name normalised the POSIX way, or InvalidRequest "Invalid upload name".
std::vector<std::string> upload_name(const Json& value) {
  if (!value.is_string()) throw InvalidRequest(BAD_NAME);
  const auto& text = value.get_ref<const std::string&>();
  if (text.empty() || text.size() > MAX_NAME || text.front() == '/') throw InvalidRequest(BAD_NAME);
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f || c == '\\') throw InvalidRequest(BAD_NAME);
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('/', at);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == ".." || part.size() > MAX_NAME_COMPONENT) throw InvalidRequest(BAD_NAME);
    parts.push_back(std::move(part));
  }
  if (parts.empty()) throw InvalidRequest(BAD_NAME);
  return parts;
}

// What one tenant's exchange folder holds, as last walked and counted on since.
struct Usage {
  std::uint64_t bytes = 0;
  std::chrono::steady_clock::time_point walked{};
};
std::mutex usage_mutex;
std::map<std::string, Usage> usage_table;

bool partial_name(std::string_view name) {
  // name + "." + 32 hex digits + ".upload", or a temporary of a single-shot upload.
  if (name.starts_with(".tmp-")) return true;
  if (!name.ends_with(".upload") || name.size() < 40) return false;
  std::string_view id = name.substr(name.size() - 39, 32);
  if (name[name.size() - 40] != '.') return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Sums the sizes below `folder` (links not followed) and removes what is stale: partial uploads
// and temporaries in the inbox, any file in the outbox, older than a day.
std::uint64_t walk(const Path& folder, bool outbox, std::int64_t cutoff_ns, int depth = 0) {
  std::uint64_t total = 0;
  if (depth > 64) return total;
  std::vector<std::string> names;
  try {
    names = fs::list_dir(folder);
  } catch (const Failure&) {
    return total;
  }
  for (const std::string& name : names) {
    const Path path = folder / name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      total += walk(path, outbox, cutoff_ns, depth + 1);
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    const std::int64_t mtime_ns =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if ((outbox || partial_name(name)) && mtime_ns < cutoff_ns && ::unlink(path.c_str()) == 0)
      continue;
    total += static_cast<std::uint64_t>(st.st_size);
  }
  return total;
}

// Called as an upload starts (a single-shot upload or a chunk at offset 0): removes the tenant's
// stale partial files when the last walk is older than USAGE_FRESH, and refuses when `adding`
// more bytes would pass the tenant's exchange bound.
void start_upload(const TenantContext& tenant, std::uint64_t adding) {
  std::lock_guard<std::mutex> guard(usage_mutex);
  Usage& usage = usage_table[tenant.uid];
  const auto now = std::chrono::steady_clock::now();
  if (usage.walked == std::chrono::steady_clock::time_point{} || now - usage.walked > USAGE_FRESH) {
    const auto wall = std::chrono::system_clock::now().time_since_epoch();
    const std::int64_t cutoff =
        std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count() -
        STALE_EXCHANGE_SECONDS * 1000000000LL;
    const Path exchange = tenant.home / "exchange";
    usage.bytes = walk(exchange / "inbox", false, cutoff) + walk(exchange / "outbox", true, cutoff);
    usage.walked = now;
  }
  if (usage.bytes + adding > MAX_EXCHANGE_BYTES)
    throw InvalidRequest("Upload refused: this account's transfer folder is full (4 GiB)");
}

void count_upload(const TenantContext& tenant, std::uint64_t bytes) {
  std::lock_guard<std::mutex> guard(usage_mutex);
  usage_table[tenant.uid].bytes += bytes;
}

std::uint64_t chunk_number(const Json& body, const char* name) {
  auto found = body.find(name);
  if (found == body.end()) throw TypeFailure(std::string("Missing required argument: ") + name);
  if (!found->is_number_integer()) throw InvalidRequest(BAD_CHUNK);
  if (found->is_number_unsigned()) {
    auto value = found->get<std::uint64_t>();
    if (value > MAX_TRANSFER) throw InvalidRequest(BAD_CHUNK);
    return value;
  }
  auto value = found->get<long long>();
  if (value < 0 || static_cast<std::uint64_t>(value) > MAX_TRANSFER)
    throw InvalidRequest(BAD_CHUNK);
  return static_cast<std::uint64_t>(value);
}

std::uint64_t file_size(int fd, const Path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_system_error(errno, path.string());
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

UploadFields _upload_fields(const Json& body) {
  UploadFields fields;
  auto ns = body.find("namespace");
  const Json given = ns != body.end() ? *ns : Json("");
  if (!hex_text(given, 32, 64)) throw InvalidRequest("Invalid upload namespace");
  fields.ns = given.get<std::string>();
  fields.parts = upload_name(required(body, "name"));
  fields.data = decoded(required(body, "data_base64"));
  if (fields.data.size() > MAX_UPLOAD_DATA) throw InvalidRequest("File too large");
  fields.total = fields.data.size();
  return fields;
}

void _upload_chunk_fields(const Json& body, UploadFields& fields) {
  auto id = body.find("upload_id");
  fields.chunked = id != body.end();
  if (!fields.chunked) return;
  if (!hex_text(*id, 32, 32)) throw InvalidRequest(BAD_CHUNK);
  fields.upload_id = id->get<std::string>();
  fields.offset = chunk_number(body, "offset");
  fields.total = chunk_number(body, "total");
  const Json& sha = required(body, "sha256");
  if (!hex_text(sha, 64, 64) || fields.offset > fields.total) throw InvalidRequest(BAD_CHUNK);
  fields.digest = sha.get<std::string>();
  if (fields.offset + fields.data.size() > fields.total)
    throw InvalidRequest("Chunk exceeds declared size");
}

namespace {

void upload(CentralHandler& handler) {
  TenantContext& tenant = *handler.tenant;
  const Json body = handler.read_json();
  UploadFields fields = _upload_fields(body);
  const std::vector<std::string>& parts = fields.parts;
  const std::string& data = fields.data;

  const Path inbox = tenant.home / "exchange" / "inbox";
  const Path root = inbox / fields.ns;
  Path target = root;
  for (const std::string& part : parts) target /= part;
  {
    PathScopeGuard scope(tenant.home);
    _local(target, false, false);
  }

  _upload_chunk_fields(body, fields);
  const bool chunked = fields.chunked;
  const std::uint64_t offset = fields.offset, total = fields.total;
  const std::string& digest = fields.digest;
  // Only the start of an upload makes anything; a later chunk finds its folders or fails.
  const bool starting = !chunked || offset == 0;
  if (starting) start_upload(tenant, total);

  // The folders are made and opened one by one from the inbox down, never through a link, so the
  // file lands where the check above looked whatever changes on the path meanwhile.
  if (starting) fs::make_dirs(inbox, 0700);
  fs::Fd folder = fs::open_folder_strict(inbox);
  Path at = inbox;
  std::vector<std::string> walk_down = {fields.ns};
  walk_down.insert(walk_down.end(), parts.begin(), parts.end() - 1);
  for (const std::string& part : walk_down) {
    at /= part;
    if (starting) fs::make_folder_at(folder, part, 0700, at, true);
    folder = fs::open_folder_at(folder, part, at);
  }
  const std::string& last = parts.back();

  if (chunked) {
    const std::string partial = last + "." + fields.upload_id + ".upload";
    const Path partial_path = at / partial;
    FileLock guard(tenant.home / "vault", ".transfer.lock");
    fs::Fd file;
    if (offset == 0) {
      file = fs::create_file_at(folder, partial, 0600, partial_path);
    } else {
      int fd = ::openat(folder.get(), partial.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) throw_system_error(errno, partial_path.string());
      file = fs::Fd(fd);
      if (file_size(file.get(), partial_path) != offset)
        throw InvalidRequest("Chunk offset mismatch");
      if (::lseek(file.get(), 0, SEEK_END) < 0) throw_system_error(errno, partial_path.string());
    }
    // A chunk that fails to land (a write, the digest's read, the sync or the rename) is taken
    // back: the partial file is cut to the offset it had (or, made by this chunk, removed), so
    // the same chunk can be sent again. A finished upload whose digest is wrong stays as it is.
    bool complete = false, renamed = false;
    try {
      fs::write_all(file.get(), data, partial_path);
      complete = file_size(file.get(), partial_path) == total;
      if (complete) {
        const std::string got = crypto::sha256_hex_of_file(file.get(), partial_path.string());
        if (got == digest) {
          fs::sync(file.get(), partial_path);
          fs::rename_at(folder, partial, last, target);
          renamed = true;
        }
      }
    } catch (...) {
      if (offset == 0) {
        fs::remove_at(folder, partial);
      } else {
        (void)!::ftruncate(file.get(), static_cast<off_t>(offset));
      }
      throw;
    }
    count_upload(tenant, data.size());
    if (complete && !renamed) throw InvalidRequest("Upload integrity check failed");
    if (renamed) fs::sync(folder.get(), at);
  } else {
    // A name of its own for every request, created exclusively: two uploads of one name each
    // write their own whole file, and the later rename wins.
    const std::string temporary = ".tmp-" + crypto::hex(crypto::random_bytes(16));
    const Path temporary_path = at / temporary;
    fs::Fd file = fs::create_file_at(folder, temporary, 0600, temporary_path);
    try {
      fs::write_all(file.get(), data, temporary_path);
      fs::sync(file.get(), temporary_path);
      fs::rename_at(folder, temporary, last, target);
    } catch (...) {
      fs::remove_at(folder, temporary);
      throw;
    }
    fs::sync(folder.get(), at);
    count_upload(tenant, data.size());
  }
  handler.send(200, Json{{"path", target.string()}, {"root", root.string()}});
}

// ---- Downloads ----

void download(CentralHandler& handler) {
  const Path home = handler.tenant->home;
  Path path = handler.request.query("path").value_or("");
  if (path.empty()) throw InvalidRequest(DOWNLOAD_UNAVAILABLE);
  if (path.is_relative()) path = home / "exchange" / path;
  const Path outbox = fs::resolve(home / "exchange" / "outbox");
  const Path resolved = fs::resolve(path);
  auto r = resolved.begin();
  for (auto o = outbox.begin(); o != outbox.end(); ++o, ++r)
    if (r == resolved.end() || *r != *o) throw PermissionDenied(DOWNLOAD_UNAVAILABLE);
  if (r == resolved.end()) throw InvalidRequest(DOWNLOAD_UNAVAILABLE);
  Path checked;
  {
    PathScopeGuard scope(home);
    checked = _local(path, false, true);
  }
  fs::Fd file = fs::open_strict(checked, O_RDONLY | O_NONBLOCK);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > MAX_TRANSFER)
    throw InvalidRequest(DOWNLOAD_UNAVAILABLE);
  handler.send(200, Bytes{}, "application/octet-stream", true);
  for (auto& [name, value] : handler.response.headers)
    if (name == "Content-Length") value = std::to_string(st.st_size);
  handler.response.file = std::make_shared<fs::Fd>(std::move(file));
  handler.response.file_size = static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

std::string secure_blob_revision(const Path& vault) {
  return crypto::sha256_hex(read_blob(vault));
}

std::string restore_previous_blob(const Path& vault) {
  FileLock guard(vault, ".write.lock");
  const Path previous = vault / BLOB_PREVIOUS;
  if (!fs::stamp(previous)) throw NotFound("No previous encrypted vault");
  std::string bytes = fs::read_file(previous, true, MAX_BLOB);
  return replace_blob(vault, bytes);
}

void secure_blob_route(CentralHandler& handler) {
  if (handler.request.method == "PUT") {
    blob_put(handler);
  } else {
    blob_get(handler);
  }
}

void transfer_upload_route(CentralHandler& handler) {
  if (handler.token_kind() != "session" && !writes_anything(handler.claims)) {
    answer(handler, 403, READ_ONLY);
    return;
  }
  try {
    upload(handler);
  } catch (const PermissionDenied& failure) {
    answer(handler, 403, failure.what());
  } catch (const Failure& failure) {
    answer(handler, 400, failure.what());
  }
}

void transfer_download_route(CentralHandler& handler) {
  try {
    download(handler);
  } catch (const Failure&) {
    answer(handler, 400, DOWNLOAD_UNAVAILABLE);
  }
}

Json read_secure_blob_json(CentralHandler& handler) {
  return handler.read_json_bounded(MAX_BLOB_BODY, "Invalid encrypted payload size");
}

}  // namespace tessalin
