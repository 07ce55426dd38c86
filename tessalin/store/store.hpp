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

#include "tessalin/store/filelock.hpp"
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

// The largest record file that search indexes; it leaves a larger one out as unreadable. Ingest,
// update, proposals and imports refuse to write a record that would be larger.
inline constexpr std::size_t MAX_RECORD_FILE = 8'000'000;

// Throws InvalidRequest "Record exceeds 8,000,000 bytes, the largest that search indexes" when a
// record file of `bytes` would be larger than MAX_RECORD_FILE.
void check_record_size(std::size_t bytes);

// Parses record file text already turned to LF. Checks the separator and JSON only; the field
// rules are Store::read's. Throws InvalidRequest.
Json parse_record_text(std::string_view text);

// The record held by the raw bytes of the file <identifier>.md of a folder: the checks and the
// result of Store::read, for bytes read by other means. Throws InvalidRequest.
Json record_from_bytes(std::string bytes, const std::string& identifier, std::string_view folder);

// The same checks without building the record: turns `bytes` into the file text with LF line
// ends (whose SHA-256 is the revision) and gives its front matter and where the body begins.
Json record_front_matter(std::string& bytes, const std::string& identifier, std::string_view folder,
                         std::size_t& body_at);
// The same for bytes held elsewhere, checking the UTF-8 of the front matter only: the caller
// checks the body's, which it reads anyway (folding it, say). `text` is left on the file text,
// which is put in `scratch` when its line ends had to change.
Json record_front_matter(std::string_view& text, std::string& scratch,
                         const std::string& identifier, std::string_view folder,
                         std::size_t& body_at);

// The store's check of a profile image reads the attachment's metadata, which the files service
// above the store owns; that service registers its reader as the program starts. A program built
// without it refuses every profile image as not an attached photo.
using AttachmentMetadataReader = Json (*)(const std::filesystem::path& root,
                                          const Json& attachment_id);
void set_attachment_metadata_reader(AttachmentMetadataReader reader);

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

  // ---- Ingest (store_ingest.cpp) ----

  // Creates a record from content the caller states, deduplicated by a content fingerprint; returns
  // the new record or the one already holding the same content. Holds `.write.lock` throughout.
  Json ingest(const Json& title, const Json& body, const Json& source,
              const Json& kind = "research", const Json& tags = nullptr,
              const Json& links = nullptr, const Json& certainty = "reported",
              const Json& collection = nullptr, const Json& properties = nullptr,
              const Json& status = "active", const Json& evidence = nullptr,
              const Json& relations = nullptr, const Json& actor = "local",
              const Json& contact = nullptr);

  // ---- Updates, proposals and archive (store_update.cpp) ----

  // The single writer of existing records: compare-and-set on `revision`, previous bytes kept in
  // .history/, new text written to a temporary, re-checked and renamed into place. `metadata` is an
  // object of members to set (it may carry `updated_by`). Pass already_locked when the caller
  // holds `.write.lock`.
  Json update(const Json& identifier, const Json& revision, const Json& title, const Json& body,
              const Json& metadata = nullptr, bool _already_locked = false);
  // Changes metadata only, through update.
  Json organize(const Json& identifier, const Json& revision, const Json& tags = nullptr,
                const Json& kind = nullptr, const Json& collection = nullptr,
                const Json& properties = nullptr, const Json& status = nullptr,
                const Json& evidence = nullptr, const Json& relations = nullptr,
                const Json& actor = "local", const Json& contact = nullptr);
  Json propose_update(const Json& target_id, const Json& body, const Json& reason,
                      const Json& source, const Json& actor = "local");
  Json list_proposals();
  // Takes `.review.lock` then `.write.lock`; approval is safe to repeat.
  Json review_proposal(const Json& identifier, const Json& revision, const Json& decision,
                       const Json& actor = "local");
  Json archive(const Json& identifier, const Json& revision);
  Json restore(const Json& identifier, const Json& revision);
  Json list_archived();

  // ---- Model metadata and schema (model.cpp) ----

  Json schema_get() const;
  // Takes `.model.lock` then `.write.lock`.
  Json schema_define(const Json& kind, const Json& fields, const Json& revision = nullptr,
                     const Json& actor = "local");
  Json collections_list() const;
  // Takes `.model.lock` only.
  Json collection_create(const Json& name, const Json& description = "",
                         const Json& actor = "local");
  // Takes `.model.lock` then `.write.lock`.
  Json relation_type_define(const Json& name, const Json& revision = nullptr);
  void _validate_properties(const Json& properties, const Json& definitions) const;
  // The check every create and update of a record passes through.
  void _validate_model_metadata(const Json& record) const;
  // Checks an actor and returns it trimmed.
  static std::string _actor(const Json& actor);
  // The current model, read from the model file on every call (default when absent).
  Json _model() const;

  // ---- Relations and merge proposals (store_relations.cpp) ----

  Json relate(const Json& identifier, const Json& revision, const Json& target_id,
              const Json& relation_type = "related_to", const Json& source = "",
              const Json& description = "", const Json& actor = "local");
  Json unrelate(const Json& identifier, const Json& revision, const Json& relation_id,
                const Json& actor = "local");
  Json merge_records(const Json& source_id, const Json& target_id, const Json& source_revision,
                     const Json& target_revision, const Json& reason, const Json& actor = "local");

  // ---- History (store_history.cpp) ----

  Json history_list(const Json& identifier);
  Json history_read(const Json& identifier, const Json& version);
  Json history_diff(const Json& identifier, const Json& version);
  Json history_restore(const Json& identifier, const Json& revision, const Json& version,
                       const Json& actor = "local");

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

  // Lists records/ and brings the cache up to date with the file stamps; returns the entries in
  // identifier order. Caller holds search_mutex_.
  std::vector<const CacheEntry*> _refresh_cache();

  std::filesystem::path root_;
  std::mutex search_mutex_;
  std::map<std::string, CacheEntry> cache_;
  std::atomic<std::size_t> cache_loads_{0};
};

}  // namespace tessalin
