// File transfers around a tool call: local files and folders uploaded in checked chunks, backup
// paths moved to the server's outbox and restores folder, and an exported backup brought back to
// the caller's path without ever leaving a partial file under that name.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <cerrno>
#include <string_view>
#include <vector>

#include "tessalin/desktop/mirror.hpp"
#include "tessalin/errors.hpp"
#include "tessalin/files/files.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/fs.hpp"

namespace tessalin {

namespace fs = platform::fs;
namespace crypto = platform::crypto;
using Path = std::filesystem::path;

namespace {

const char* const DOWNLOAD_FAILED = "Backup download failed; no local file was overwritten";

// Sends one file in chunks from offset 0; the last answer.
Json send_file(const Remote& remote, const std::string& ns, const std::string& name,
               const Path& path, std::uint64_t size) {
  // The hash and the chunks are read through this one descriptor, so replacing the name during the
  // upload cannot mix two files.
  fs::Fd fd = fs::open_strict(path, O_RDONLY | O_NONBLOCK);
  const std::string sha = crypto::sha256_hex_of_file(fd.get(), path.string());
  // One random id, 32 hex digits, is repeated in every chunk of this file.
  const std::string id = crypto::hex(crypto::random_bytes(16));
  std::string chunk(UPLOAD_CHUNK, '\0');
  std::uint64_t offset = 0;
  Json answer;
  // The body runs at least once, so an empty file is sent too: size 0 reads 0 bytes, posts one
  // chunk with total 0 and empty data, and the loop ends with an answer in hand.
  do {
    ssize_t n;
    do {
      // Each read is capped at what remains of size, so bytes appended meanwhile are not sent. A
      // file of UPLOAD_CHUNK + 10 bytes takes a full chunk and then one of 10, unless a read comes
      // back short.
      n = ::pread(fd.get(), chunk.data(),
                  static_cast<std::size_t>(std::min<std::uint64_t>(UPLOAD_CHUNK, size - offset)),
                  static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw_system_error(errno, path.string());
    // The file shrank below the size measured earlier. Without this check offset would stop
    // growing and the loop would not end.
    if (n == 0 && offset < size) throw InvalidRequest("File changed during upload");
    answer = remote.json(
        "/api/transfer/upload",
        Json{{"namespace", ns},
             {"name", name},
             {"upload_id", id},
             {"offset", offset},
             {"total", size},
             {"sha256", sha},
             {"data_base64",
              crypto::base64_encode(std::string_view(chunk.data(), static_cast<std::size_t>(n)))}});
    // Advances by the bytes actually read, so a short read is continued from the right place.
    offset += static_cast<std::uint64_t>(n);
  } while (offset < size);
  return answer;
}

// Expects an object; Transfers::arguments makes sure of that before calling.
bool nonempty_text(const Json& arguments, const char* name) {
  auto found = arguments.find(name);
  return found != arguments.end() && found->is_string() &&
         !found->get_ref<const std::string&>().empty();
}

// The last component of a restore destination, read the POSIX way (empty and "." components
// dropped, ".." kept).
std::string last_component(const std::string& text) {
  // "a/b/./" yields "b", "a/.." yields ".." and "/" yields an empty string. At the last part find
  // gives npos, min turns it into the text's size, and at then passes the end and stops the loop.
  std::string last;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = std::min(text.find('/', at), text.size());
    std::string part = text.substr(at, end - at);
    if (!part.empty() && part != ".") last = part;
    at = end + 1;
  }
  return last;
}

}  // namespace

// Sends one file, or each regular file below a folder, and returns the server-side location from
// the last answer: "root" for a folder, "path" for a file.
std::string Transfers::upload(const std::string& local, std::size_t limit) {
  // The type is not known yet, so this first pass checks the name without requiring it to exist.
  // The second pass, after stat, requires the right type; a missing path ends there as "Expected a
  // local file".
  const Path named = _local(local, false, false);
  struct stat st {};
  const bool folder = ::stat(named.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  const Path checked = _local(named, folder, true);
  // The same checked path gives the same namespace at every upload, and the server receives its
  // hash in place of the local path.
  const std::string ns = crypto::sha256_hex(checked.string());

  std::vector<Path> entries;
  if (folder) {
    // The iterator does not descend into linked folders but does list the links themselves, which
    // the loop below refuses.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(checked))
      entries.push_back(entry.path());
    std::sort(entries.begin(), entries.end());
  } else {
    entries.push_back(checked);
  }
  // A folder is held to the import limits whatever the caller passed; limit applies to a single
  // file.
  const std::size_t per_file = folder ? MAX_IMPORT_FILE : limit;
  const std::size_t all = folder ? MAX_IMPORT_TOTAL : limit;
  std::uint64_t total = 0;
  Json last;
  bool sent = false;
  for (const Path& entry : entries) {
    struct stat es {};
    if (::lstat(entry.c_str(), &es) != 0) throw_system_error(errno, entry.string());
    if (S_ISLNK(es.st_mode)) throw InvalidRequest("Symlinks cannot be uploaded");
    // Folders and special files are skipped, so a tree without regular files ends in "No files to
    // upload".
    if (!S_ISREG(es.st_mode)) continue;
    const Path file = _local(entry, false, true);
    const auto size = static_cast<std::uint64_t>(es.st_size);
    if (size > per_file) throw InvalidRequest("File exceeds the transfer limit");
    total += size;
    // Sixteen files of 4 MiB make exactly 64 MiB and pass; one more byte is refused.
    if (total > all) throw InvalidRequest("Upload exceeds the import limit");
    // A file in a folder keeps its path below that folder, such as notes/a.md; a single file is
    // sent under its bare name.
    const std::string name =
        folder ? std::filesystem::relative(file, checked).generic_string() : file.filename().string();
    last = send_file(remote, ns, name, file, size);
    sent = true;
  }
  if (!sent) throw InvalidRequest("No files to upload");
  return text_member(last, folder ? "root" : "path");
}

// Works on a copy and swaps local paths for server ones. A value that is not an object becomes an
// empty object.
Json Transfers::arguments(const std::string& tool, const Json& original) {
  Json arguments = original.is_object() ? original : Json::object();
  if (tool == "restore_backup" && arguments.contains("destination")) {
    // Checked before anything is sent: a refused destination must not cost a 256 MiB upload.
    const Json& destination = arguments["destination"];
    if (destination.is_string()) {
      const std::string text = destination.get<std::string>();
      const std::string last = last_component(text);
      if (last.empty() || last == "." || last == "..")
        throw InvalidRequest("Choose a new restore destination name");
      // The whole text is hashed, not just its last component, so /a/x and /b/x get different
      // folders while the same text gets the same one again.
      arguments["destination"] = "restores/" + crypto::sha256_hex(text);
    }
  }
  // For attachment_add and photo_add an absent or empty path means there is no file to send, so
  // the arguments go through as they are.
  const bool uploads = tool == "import_preview" || tool == "sync_preview" ||
                       tool == "restore_backup" ||
                       ((tool == "attachment_add" || tool == "photo_add") &&
                        nonempty_text(arguments, "path"));
  if (uploads && arguments.contains("path") && arguments["path"].is_string()) {
    arguments["path"] = upload(arguments["path"].get<std::string>(),
                               tool == "restore_backup" ? MAX_BACKUP : MAX_ATTACHMENT);
  }
  if (tool == "export_backup" && arguments.contains("path") && arguments["path"].is_string()) {
    const Path local = _local(arguments["path"].get<std::string>(), false, false);
    struct stat st {};
    if (::lstat(local.c_str(), &st) == 0) throw AlreadyExists("Backup destination already exists");
    // Called for its checks alone: the parent must be an existing folder, and finding that out now
    // spares the server a backup that could not be stored here.
    _local(local.parent_path(), true, true);
    // A fresh random name of 64 hex digits, which tells the server nothing of the local
    // destination.
    arguments["path"] = "outbox/" + crypto::sha256_hex(crypto::random_bytes(32)) + ".zip";
  }
  return arguments;
}

// Acts only on export_backup with a string path on both sides; other results are returned
// unchanged.
Json Transfers::finish(const std::string& tool, const Json& original, const Json& result) {
  if (tool != "export_backup" || !result.is_object() || !result.contains("path") ||
      !result["path"].is_string() || !original.is_object() || !original.contains("path") ||
      !original["path"].is_string())
    return result;
  const std::string server_path = result["path"].get<std::string>();
  const Path local = _local(original["path"].get<std::string>(), false, false);
  struct stat st {};
  // Checked again because the name may have been taken while the server was making the backup.
  if (::lstat(local.c_str(), &st) == 0) throw AlreadyExists("Backup destination already exists");
  // The backup goes straight into a private temporary beside the destination as it arrives, and
  // only a whole, synced file is linked to the caller's name: a cut or refused download leaves
  // nothing there, and a file that appeared meanwhile is never replaced.
  fs::NewFile file(local, 0600);
  Remote::Answer answer;
  try {
    // The slash is not an unreserved character, so outbox/ab.zip is sent as outbox%2Fab.zip and
    // stays a single query value.
    answer = remote.download("/api/transfer/download?path=" +
                                 boost::urls::encode(server_path, boost::urls::unreserved_chars),
                             [&file](std::string_view piece) { file.write(piece); });
  } catch (const RemoteError& failed) {
    throw RemoteError(failed.status, DOWNLOAD_FAILED);
  }
  // Any other status leaves before publish, so whatever was written does not get the caller's
  // name.
  if (answer.status != 200) throw RemoteError(static_cast<int>(answer.status), DOWNLOAD_FAILED);
  try {
    // Covers a file that appeared during the download, and reports it with the same sentence as
    // the earlier checks.
    file.publish();
  } catch (const AlreadyExists&) {
    throw AlreadyExists("Backup destination already exists");
  }
  Json finished = result;
  // The caller asked for a local file, so the outbox path is replaced by the checked local one;
  // the other members stay as the server sent them.
  finished["path"] = local.string();
  return finished;
}

}  // namespace tessalin
