#pragma once
// Files: attachments with integrity checks, the safe-path rules and size limits for every local
// file a caller names, two-step imports of Markdown, JSON and CSV, and verified ZIP backups.
//
// The module-level pieces here (limits, the request-local path scope, _local, _bytes, _atomic,
// _hash) are the one implementation every other service calls for caller-named files.
//
// Locks: attachment additions take `.attachments.lock` before `.write.lock` (through
// Store::update); imports take `.imports.lock` before `.write.lock`; backups hold `.write.lock` for
// a stable view. Failures: InvalidRequest for broken rules, PermissionDenied for paths outside the
// scope, NotFound/AlreadyExists/IoFailure from the file layer.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tessalin/store/filelock.hpp"
#include "tessalin/platform/json.hpp"

namespace tessalin {

class Store;

inline constexpr std::size_t MAX_ATTACHMENT = 20971520;    // 20 MiB
inline constexpr std::size_t MAX_IMPORT_FILE = 4194304;    // 4 MiB
inline constexpr std::size_t MAX_IMPORT_TOTAL = 67108864;  // 64 MiB
inline constexpr std::size_t MAX_BACKUP = 268435456;       // 256 MiB
inline constexpr std::size_t MAX_FILES = 5000;

// The request-local path scope: empty by default; the central server sets it to a tenant's home
// folder for exactly one request with PathScopeGuard. Per thread.
const std::optional<std::filesystem::path>& PATH_SCOPE();

// Sets the path scope for the life of the guard and restores the earlier value on every way out.
class PathScopeGuard {
 public:
  explicit PathScopeGuard(std::optional<std::filesystem::path> scope);
  ~PathScopeGuard();
  PathScopeGuard(const PathScopeGuard&) = delete;
  PathScopeGuard& operator=(const PathScopeGuard&) = delete;

 private:
  std::optional<std::filesystem::path> previous_;
};

// SHA-256 of bytes as 64 lower-case hex digits.
std::string _hash(std::string_view data);

// The checked absolute path of a caller-named local file or folder: no NUL character in it, scope
// check on the resolved path, the /var and /tmp rule, no symbolic link on the path or any
// ancestor, and (when `exists`) the right type.
std::filesystem::path _local(const std::filesystem::path& path, bool directory = false,
                             bool exists = true);

// The whole content of a regular file of at most `limit` bytes: no-follow open, never waiting on a
// special file, never reading more than limit + 1 bytes.
std::string _bytes(const std::filesystem::path& path, std::size_t limit);

// Replaces the file at `path` with `value` in the vault's JSON layout, atomically, owner-only.
void _atomic(const std::filesystem::path& path, const Json& value);

// True when the value is an attachment identifier: text matching (att|ref)-[a-f0-9]{64}.
bool _attachment_id(const Json& attachment_id);

// The parsed metadata object of an attachment of the vault at `root` (Files::_metadata without a
// Files, for the store's own profile-image check, which holds only a const Store). Refuses a
// malformed identifier with "Invalid attachment ID" and a missing file with "Expected a local
// file".
Json _attachment_metadata(const std::filesystem::path& root, const Json& attachment_id);

// The check that bytes are a photo (they must render as a thumbnail). The photo service above the
// file layer registers it as the program starts; a program built without that service refuses
// every photo as invalid.
using PhotoCheck = void (*)(std::string_view content);
void set_photo_check(PhotoCheck check);

// Test seam: called by export_backup after the vault is read and before the archive is made, and
// by restore_backup after the archive is verified and before the destination is made, so that a
// test can change the file system at that moment. Empty by default; not for concurrent use.
void set_backup_hook(std::function<void()> hook);

class Files {
 public:
  explicit Files(Store& store);

  // ---- Attachments (files_attachments.cpp) ----
  Json attachment_add(const Json& identifier, const Json& revision, const Json& path = nullptr,
                      const Json& data_base64 = nullptr, const Json& name = nullptr,
                      const Json& mode = "copy", const Json& source = "", const Json& license = "",
                      bool as_photo = false);
  Json attachment_remove(const Json& identifier, const Json& revision, const Json& attachment_id);
  // The verified path of an attachment's bytes and its metadata. Never a tool.
  std::pair<std::filesystem::path, Json> resolve_attachment(const Json& attachment_id);
  Json attachment_read(const Json& attachment_id);
  Json attachment_list(const Json& identifier = nullptr);

  // ---- Import (files_import_sources.cpp, files_import_plan.cpp, files_import_apply.cpp) ----
  Json import_preview(const Json& path, const Json& collection = nullptr);
  Json sync_preview(const Json& path, const Json& collection = nullptr);
  Json import_apply(const Json& plan_id);

  // ---- Backups (files_backup.cpp) ----
  Json export_backup(const Json& path);
  Json restore_backup(const Json& path, const Json& destination);

  // Helpers other services use.
  std::filesystem::path _dir(const std::string& relative);
  FileLock _lock(const std::string& name);
  Json _metadata(const Json& attachment_id);

  Store& store;
  const std::filesystem::path root;
};

}  // namespace tessalin
