#pragma once
// Store: one vault folder on disk.
//
// The vault is a folder of Markdown record files with JSON front matter. Store owns its layout
// (records/, proposals/, archive/ and the dotted entries other services add), the identifier and
// path rules, reading and validating record files, creating a record file without ever replacing
// one, the revision rule every compare-and-set depends on, and a small search with a cache keyed by
// file stamps.
//
// Threads: one Store may be shared by every thread of a server. Reads take no lock; the search
// cache is guarded by the store's own mutex (one search at a time per Store). Writers of one vault,
// in any thread or process, take turns through the lock files of FileLock: `.review.lock`,
// `.model.lock`,
// `.account.lock`, `.attachments.lock` and `.imports.lock` before `.write.lock`, `.write.lock`
// before `.secure.lock`, and never `.write.lock` twice in one call chain.
//
// Failures: InvalidRequest for broken rules and unreadable record files, NotFound for a missing
// record, AlreadyExists when write_new meets an existing file, IoFailure for other system errors.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tessalin/filelock.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/platform/json.hpp"

namespace tessalin {

// The folding rule used for search and matching (see platform::text::normalize).
std::string normalize(std::string_view text);

// The current time in UTC as YYYY-MM-DDTHH:MM:SS.ffffff+00:00; the fraction is left out when the
// microseconds are exactly zero.
std::string now();

// True when the text is a record identifier: 1 to 100 of [a-zA-Z0-9_-].
bool valid_identifier(std::string_view identifier);

// The record file text for a record: "---\n" + front matter in the vault layout + "\n---\n" + body.
// The front matter is every member except `body` and `revision`, in the record's order.
std::string record_text(const Json& record);

// Parses record file text already turned to LF. Checks the separator and JSON only; the field
// rules are Store::read's. Throws InvalidRequest.
Json parse_record_text(std::string_view text);

class Store {
 public:
  // Opens a vault: the root is made absolute with every link resolved, and records/, proposals/
  // and archive/ are created where absent. A link in place of one of them refuses with
  // "Store folders cannot be symlinks".
  explicit Store(const std::filesystem::path& root);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::filesystem::path& root() const { return root_; }

  // The validated path of a record file. `folder` is "records", "proposals" or "archive".
  std::filesystem::path path(std::string_view folder, const Json& identifier) const;

  // The validated record: front-matter members in file order, then `body` and `revision`.
  Json read(const Json& identifier, std::string_view folder = "records") const;

  // Creates the file of a record that has at least `id` and `body`; never replaces a file.
  // Returns the record as read back.
  Json write_new(std::string_view folder, const Json& record);

  // Up to `limit` whole records of records/ that contain every folded query term, best first.
  // `query` must be text and `limit` an integer from 1 to 50.
  Json search(const Json& query = "", const Json& limit = 10);

  // Every record of records/ in identifier order.
  std::vector<Json> all_records();

  // Scoped lock guards on lock files under the root.
  FileLock _file_lock(const std::string& name) const;
  FileLock _write_guard() const;
  FileLock _model_lock() const;

  // Number of record files read and folded into the search cache since construction.
  std::size_t cache_loads() const;

  // Set by the central server for a tenant's vault.
  bool remote_user = false;

 private:
  struct CacheEntry {
    platform::fs::Stamp stamp;
    Json record;
    std::string title, aliases, tags, body;  // folded
  };

  // Lists records/ and refreshes the cache from file stamps; returns the identifiers in order.
  // Caller holds search_mutex_.
  std::vector<std::string> _refresh_cache();

  std::filesystem::path root_;
  std::mutex search_mutex_;
  std::map<std::string, CacheEntry> cache_;
  std::atomic<std::size_t> cache_loads_{0};
};

}  // namespace tessalin
