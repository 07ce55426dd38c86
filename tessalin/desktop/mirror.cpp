// The ciphertext mirror: the local copy of the server's encrypted credential vault, its sync state,
// and the compare-and-set push and pull of whole files.

#include "tessalin/desktop/mirror.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tessalin/errors.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/store/filelock.hpp"
#include "tessalin/store/store.hpp"

namespace tessalin {

namespace fs = platform::fs;
namespace crypto = platform::crypto;
using Path = std::filesystem::path;

namespace {

constexpr std::size_t MAX_CIPHERTEXT = 33554432;
const char* const UNLOCKED_CONFLICT = MIRROR_UNLOCKED_CONFLICT;

Path mirror_folder(const Remote& remote, const Path& cache, const Json& user) {
  const std::string id = text_member(user, "id");
  if (id.empty()) throw InvalidRequest("Sign in to the server first");
  std::string key = remote.origin();
  key.append("\n").append(id);
  return cache / "secure-cache" / crypto::sha256_hex(key);
}

Path made(const Path& folder) {
  fs::make_dirs(folder, 0700);
  return folder;
}

}  // namespace

Mirror::Mirror(Remote remote_, const Path& cache, const Json& user)
    : remote(std::move(remote_)),
      folder(made(mirror_folder(remote, cache, user))),
      path(folder / ".secure-vault.enc"),
      state(folder / ".remote-state.json"),
      store_(std::make_unique<Store>(folder)) {
  if (::chmod(folder.c_str(), 0700) != 0) throw_system_error(errno, folder.string());
}

Mirror::~Mirror() = default;

Mirror::Transaction::Transaction(Mirror& mirror) : mirror_(mirror), lock_(mirror.mutex_) {
  if (mirror_.depth_ == 0) {
    const Path lock = mirror_.folder / ".sync.lock";
    fs::Fd fd = fs::open(lock, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
    if (::fchmod(fd.get(), 0600) != 0) throw_system_error(errno, lock.string());
    flock(fd.get(), LOCK_EXCLUSIVE);
    mirror_.lock_fd_ = fd.release();
  }
  ++mirror_.depth_;
}

Mirror::Transaction::~Transaction() {
  if (--mirror_.depth_ == 0 && mirror_.lock_fd_ >= 0) {
    // Closing the descriptor releases the lock.
    ::close(mirror_.lock_fd_);
    mirror_.lock_fd_ = -1;
  }
}

std::string Mirror::revision() const {
  if (!fs::stamp(state)) return crypto::sha256_hex("");
  Json saved = platform::json::parse(fs::read_file(state, true, 65536));
  auto found = saved.is_object() ? saved.find("revision") : saved.end();
  if (found == saved.end() || !found->is_string())
    throw InvalidRequest("Invalid sync state of the encrypted vault mirror");
  return found->get<std::string>();
}

std::optional<std::string> Mirror::local_bytes() const {
  if (!fs::stamp(path)) return std::nullopt;
  return fs::read_file(path, true, MAX_CIPHERTEXT);
}

void Mirror::write_state(const std::string& revision) {
  atomic_json(state, Json{{"revision", revision}});
}

void Mirror::take(const std::string& data) {
  if (auto old = local_bytes()) {
    // Already these bytes (a retry after the state write failed): the copy kept aside is the one
    // replaced before, and setting this one aside instead would lose it.
    if (!data.empty() && *old == data) return;
    // The only local copy is never lost: the one replaced stays beside it.
    fs::replace_atomic(folder / ".secure-vault.enc.previous", *old, 0600);
    if (data.empty()) {
      fs::unlink(path);
      fs::fsync_dir(folder);
      return;
    }
  }
  if (!data.empty()) fs::replace_atomic(path, data, 0600);
}

void Mirror::push(const Remote& through, const std::string& bytes, const std::string& over) {
  Json answer = through.json(
      "/api/secure-blob",
      Json{{"revision", over}, {"data_base64", crypto::base64_encode(bytes)}}, "PUT");
  write_state(text_member(answer, "revision", crypto::sha256_hex(bytes)));
}

std::string Mirror::push_pending(const Remote& through, const std::string& bytes) {
  const std::string hash = crypto::sha256_hex(bytes);
  const std::string last = revision();
  if (hash == last) return hash;
  try {
    push(through, bytes, last);
  } catch (const RemoteError& refused) {
    if (refused.status != 409) throw;
    // A push that reached the server but whose state was never written: both hold these bytes.
    Json blob = through.json("/api/secure-blob");
    if (text_member(blob, "revision") != hash) throw;
    write_state(hash);
  }
  return hash;
}

void Mirror::out(const Remote& through) {
  Transaction guard(*this);
  if (auto bytes = local_bytes()) push_pending(through, *bytes);
}

void Mirror::incoming(const Remote& through, bool locked) {
  Transaction guard(*this);
  // The local copy is read and hashed once for the push and the comparison.
  auto local = local_bytes();
  std::optional<std::string> hash;
  if (local) hash = push_pending(through, *local);
  Json blob = through.json("/api/secure-blob");
  const std::string server = text_member(blob, "revision");
  // The data is looked at in place (up to 43 MB of Base64), not copied.
  static const std::string none;
  const auto found = blob.find("data_base64");
  const std::string& encoded =
      found != blob.end() && found->is_string() ? found->get_ref<const std::string&>() : none;
  const std::string last = revision();
  if (server == last && (local || encoded.empty())) return;
  if (hash && *hash == server) {
    write_state(server);
    return;
  }
  if (!locked) throw RemoteError(409, UNLOCKED_CONFLICT);
  auto data = crypto::base64_decode(encoded);
  if (!data) throw RemoteError(502, "Server sent an invalid encrypted vault");
  take(*data);
  write_state(server);
}

bool Mirror::both_changed(const Remote& through) {
  Transaction guard(*this);
  auto bytes = local_bytes();
  if (!bytes) return false;
  const std::string hash = crypto::sha256_hex(*bytes);
  const std::string last = revision();
  if (hash == last) return false;
  Json blob = through.json("/api/secure-blob");
  const std::string server = text_member(blob, "revision");
  return server != last && server != hash;
}

void Mirror::keep_server(const Remote& through) {
  Transaction guard(*this);
  Json blob = through.json("/api/secure-blob");
  auto data = crypto::base64_decode(text_member(blob, "data_base64"));
  if (!data) throw RemoteError(502, "Server sent an invalid encrypted vault");
  take(*data);
  write_state(text_member(blob, "revision"));
}

void Mirror::keep_local(const Remote& through) {
  Transaction guard(*this);
  auto bytes = local_bytes();
  if (!bytes) throw NotFound("No local encrypted vault to keep");
  Json blob = through.json("/api/secure-blob");
  const std::string server = text_member(blob, "revision");
  if (crypto::sha256_hex(*bytes) == server) {
    write_state(server);
    return;
  }
  // The server's copy, which the push replaces, stays on this desktop too.
  auto data = crypto::base64_decode(text_member(blob, "data_base64"));
  if (!data) throw RemoteError(502, "Server sent an invalid encrypted vault");
  if (!data->empty()) fs::replace_atomic(folder / ".secure-vault.enc.previous", *data, 0600);
  push(through, *bytes, server);
}

}  // namespace tessalin
