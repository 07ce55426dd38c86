#pragma once
// Retrieval: bounded, read-only search, listing, batch and section reads, health and near-duplicate
// suggestions over an in-memory snapshot of records/ (and archive/ where asked) that is rebuilt
// from file stamps, with signed cursors.
//
// Threads: one Retrieval serves every thread of a server; its snapshot and cursor key are guarded
// by its own mutex. It never writes to the vault and takes no lock file.
// Failures: InvalidRequest with the fixed messages of each check (a stale cursor's message begins
// with "Stale cursor"); NotFound and InvalidRequest from record reads.
//
// The snapshot keeps, per record file version, only what search, filters and ordering need (the
// folded search fields and a few keys); a page's records come from a small cache of recently
// returned records keyed by revision, or are read again from their files and checked against the
// revision the snapshot saw (a file changed in between makes the search start again, three times
// at most). Where the system offers it (inotify on a local filesystem), change notifications on
// records/ and archive/ name the files to look at again, so an unchanged vault costs no stat per
// file; without them, or after lost events, every file is stamped. Files to be read are opened
// relative to their folder and, when there are many (a first snapshot), read and folded on every
// core.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessalin/platform/fs.hpp"
#include "tessalin/platform/json.hpp"

namespace tessalin {

class Store;

namespace retrieval {

inline constexpr std::int64_t MAX_QUERY = 2000;              // characters in a search query
inline constexpr std::int64_t MAX_PAGE = 100;                // largest page of a search or listing
inline constexpr std::int64_t MAX_BATCH = 20;                // identifiers in one batch read
inline constexpr std::int64_t MAX_READ_CHARS = 64000;        // batch budget; largest section read
inline constexpr std::int64_t MAX_RECORD_BYTES = 8'000'000;  // larger files are not indexed
inline constexpr std::size_t MAX_CURSOR = 2000;              // characters of a cursor
inline constexpr std::size_t MAX_DATE = 50;                  // characters of a date text
inline constexpr std::size_t MAX_TERMS = 64;                 // terms and phrases of a query
inline constexpr std::size_t BODY_CHARS = 12000;             // body characters of one search result
inline constexpr std::size_t COMPACT_ABOVE = 16000;          // a larger full result is made compact
inline constexpr std::size_t PAGE_CHARS = 48000;             // results of one page, first one aside
inline constexpr std::size_t SNIPPET_CHARS = 240;            // characters of a snippet window
inline constexpr std::size_t LISTED_ISSUES = 50;             // issues listed in a search response

// The record fields a caller may ask for by name.
extern const std::array<const char*, 25> FIELDS;
// The projection of a search or listing that names no fields.
extern const std::vector<std::string> DEFAULT_FIELDS;
// The projection of read_many that names no fields.
extern const std::vector<std::string> READ_FIELDS;
// The filter names of a search or listing.
extern const std::array<const char*, 12> FILTERS;

// The eight search fields in match-report order, with their weights.
struct Weight {
  const char* field;
  int weight;
};
extern const std::array<Weight, 8> WEIGHTS;

// The folding rule of the store applied to a value's text: a number or boolean folds in its JSON
// text form, null to empty text, an array or object in its canonical JSON text.
std::string normalize(const Json& value);

// Microseconds (UTC) of a date or timestamp text of at most 50 characters. Throws InvalidRequest
// label + " must be an ISO date or timestamp".
std::int64_t _date(const Json& value, std::string_view label);

// Canonical JSON text (sorted keys, no white space, non-ASCII as itself); NaN and infinities are
// refused as InvalidRequest.
std::string _json(const Json& value);

// The projection for a caller's field list: an ordered list without repeats; null yields
// `fallback`. Throws InvalidRequest "fields must be a nonempty list of supported field names".
std::vector<std::string> _fields(const Json& fields,
                                 const std::vector<std::string>& fallback = DEFAULT_FIELDS);

// A new object with a deep copy of each projected member the record has, in projection order.
Json _project(const Json& record, const std::vector<std::string>& projection);

// The folded terms and phrases of a query, without empty ones and repeats, in query order.
std::vector<std::string> _terms(std::string_view query);

// A short excerpt of a body around the first line holding one of the folded terms.
std::string _snippet(std::string_view body, const std::vector<std::string>& terms,
                     std::size_t size = SNIPPET_CHARS);

// The first `characters` code points of a text.
std::string_view _prefix(std::string_view value, std::size_t characters);

// Substring test on folded texts.
bool _contains(std::string_view haystack, std::string_view needle);

// The byte pairs of a text hashed into 1,024 bits. A text that contains another contains its
// pairs, so a needle whose bits are not all set in a haystack's signature is not in it.
using Signature = std::array<std::uint64_t, 16>;
struct Folded;
void _sign(std::string_view text, Signature& signature);

}  // namespace retrieval

class Retrieval {
 public:
  // A new service over a store, with an empty snapshot and a fresh random cursor key.
  explicit Retrieval(Store& store);
  ~Retrieval();
  Retrieval(const Retrieval&) = delete;
  Retrieval& operator=(const Retrieval&) = delete;

  // One page of the records matching a query, filters and sort, with the next page's cursor.
  // Arguments are checked before any file is read. Files that cannot be indexed are reported in
  // `issues`, never as a failure.
  Json search(const Json& query = "", const Json& limit = 20, const Json& cursor = nullptr,
              const Json& filters = nullptr, const Json& sort = "relevance",
              const Json& fields = nullptr);

  // search with the empty query, ordered by title unless told otherwise.
  Json list_records(const Json& limit = 20, const Json& cursor = nullptr,
                    const Json& filters = nullptr, const Json& sort = "title",
                    const Json& fields = nullptr);

  // Up to 20 records by identifier under a shared budget of 64,000 characters; missing records
  // and records that do not fit become error entries.
  Json read_many(const Json& identifiers, const Json& fields = nullptr,
                 const Json& include_archived = false);

  // A window of a record's body by line range or by Markdown heading: at most 400 lines and
  // `max_chars` characters, with the position to go on from.
  Json read_section(const Json& identifier, const Json& start_line = 1,
                    const Json& end_line = nullptr, const Json& section = nullptr,
                    const Json& max_chars = 12000, const Json& include_archived = false);

  // Counts, version and unreadable files of records/ and archive/, and the retrieval limits.
  Json health();

  // Near-duplicate suggestions for one active record, best first.
  Json similar(const Json& identifier, const Json& limit = 10);

  // An independent copy of a valid filter object (null: empty). Throws InvalidRequest.
  Json _validate_filters(const Json& filters) const;

  // True when the record passes every filter of a validated filter object.
  bool _matches(const Json& record, const Json& filters) const;

  // A signed cursor carrying an offset for a query fingerprint and snapshot version.
  std::string _cursor(std::int64_t offset, const std::string& fingerprint,
                      const std::string& version) const;

  // The offset a cursor carries (0 for null). Throws InvalidRequest: stale for another version,
  // invalid for anything else.
  std::int64_t _offset(const Json& cursor, const std::string& fingerprint,
                       const std::string& version) const;

  // The record from records/, or from archive/ when absent there and include_archived is true.
  // Throws what Store::read throws.
  Json _read(const Json& identifier, bool include_archived = false) const;

  // One indexed record file version: what search, filters and ordering need. Never changed once
  // built; snapshots share it between threads.
  struct Indexed;
  // The snapshot of one scope: items in folder then file-name order, version, issues.
  struct Snapshot;

  // Brings the cache up to date and returns the snapshot of a scope: exactly true is archive/,
  // "all" is records/ then archive/, anything else records/.
  std::shared_ptr<const Snapshot> _snapshot(const Json& archived = false);

  // Whether change notifications may spare the per-file stamps (on by default). Turning them off
  // makes every snapshot stamp every file.
  void _watch_folders(bool enabled);

  // Builds the snapshot of records/ ahead of the first search; a server calls it on a thread of
  // its own as it starts. Failures are left for the search to meet and report. Never throws.
  void warm();

  // Makes a running warm() give up soon, keeping nothing of the files it read, and later ones do
  // nothing; for shutting down. Searches still build their snapshots as usual.
  void stop_warming() { stop_ = true; }

  // Record files read and folded into the cache since construction.
  std::size_t loads() const { return loads_; }

  Store& store;

 private:
  struct State;
  struct Folder;

  // A validated filter object made ready for matching: folded texts and parsed instants.
  struct Filter {
    bool any = false;
    std::optional<std::string> collection, kind, status, certainty, source;
    std::optional<std::vector<std::string>> tags;
    std::vector<std::pair<std::string, Json>> properties;
    std::optional<std::int64_t> created_after, created_before, updated_after, updated_before;
  };
  static Filter _compile(const Json& filters);
  static bool _passes(const Indexed& entry, const Filter& filter);
  static std::shared_ptr<const Indexed> _index(const Json& record, bool archived);
  // The same for a record file's checked front matter, body and raw revision digest.
  // Room that one thread reuses between the records it indexes.
  struct Workspace;
  static std::shared_ptr<const Indexed> _index(const Json& front, std::string_view body,
                                               std::string_view revision, bool archived,
                                               Workspace& room);

  // The record an entry was built from: from a small cache of recently used records, or read
  // again from its file. Null when the file no longer holds that revision or cannot be read.
  std::shared_ptr<const Json> _record(const Indexed& entry) const;

  // Snapshot steps; the caller holds the mutex.
  void _notice_changes();
  bool _scan(Folder& folder);
  // Reads and indexes the named files (with the stamps a listing gave, or empty ones) and brings
  // their slots up to date. True when the folder's items or issues changed.
  bool _load(Folder& folder, std::vector<platform::fs::StampedEntry> files);
  // The first load of a folder that holds nothing yet: lists it and reads its files as their
  // names come in, on several threads once there are many. True when anything was found.
  bool _load_listing(Folder& folder);
  // One file read for a load: its name and stamp, and what reading it gave.
  struct Loaded;
  // Reads and indexes one file of `folder`, opened as `dir` (unopened: it cannot be indexed).
  static void _read_one(const platform::fs::Fd& dir, const platform::fs::Path& base,
                        const Folder& folder, Loaded& loaded, Workspace& room);
  // Brings the folder's slots up to date with loaded files given in name order.
  bool _keep(Folder& folder, const std::vector<Loaded*>& loaded);

  // The time of the latest snapshot, null before the first.
  Json _last_checked() const;

  std::unique_ptr<State> state_;
  std::atomic<std::size_t> loads_{0};
  std::atomic<bool> stop_{false};  // warming is to give up
};

// The eight folded search fields of one record: each followed by a line feed (which no folded
// text or term contains, so no term can match across two fields); field i is
// text[bounds[i], bounds[i + 1] - 1).
struct retrieval::Folded {
  const char* text = nullptr;
  std::array<std::uint32_t, 9> bounds{};

  std::string_view field(std::size_t i) const {
    return std::string_view(text + bounds[i], bounds[i + 1] - bounds[i] - 1);
  }
  std::string_view all() const { return std::string_view(text, bounds[8]); }
};

struct Retrieval::Indexed {
  bool archived = false;
  std::array<char, 32> revision{};  // SHA-256 of the file text, raw
  // The eight folded search fields in WEIGHTS order (see Folded), followed by the texts of the
  // keys below, in one allocation that may be a block shared with other entries; the entry keeps
  // it alive.
  std::shared_ptr<const char> folded;
  std::array<std::uint32_t, 9> bounds{};
  // Identifier, filter and order keys, all within `folded`'s allocation.
  std::string_view id;
  std::string_view collection, kind, status, certainty;  // folded; absent status is "active"
  std::string_view tags;                                 // each folded tag, then a line feed
  std::string_view created_text;
  std::string_view updated_text;  // empty when it is created_text (no update recorded)
  Json properties;  // as in the record; null when absent or an empty object
  std::optional<std::int64_t> created, updated;  // the dates, parsed
  std::size_t body_size = 0;                     // bytes of the raw body
  retrieval::Signature signature{};              // of the folded fields

  retrieval::Folded texts() const { return {folded.get(), bounds}; }
  std::string revision_hex() const;
  std::string_view updated_key() const {
    return updated_text.empty() ? created_text : updated_text;
  }
  std::string_view field(std::size_t i) const { return texts().field(i); }
  bool has_tag(std::string_view folded_tag) const;
};

struct Retrieval::Snapshot {
  std::vector<std::shared_ptr<const Indexed>> items;
  // Item positions in the order their folded texts lie in memory (a first load reads files in the
  // order the folder lists them, not by name), so that a search that visits them in this order
  // reads memory in order; and the items' signatures side by side in the same order.
  std::vector<std::uint32_t> scan;
  std::vector<const Indexed*> scanned;  // items[scan[k]], held by `items`
  std::vector<retrieval::Signature> signatures;
  std::string version;
  Json issues = Json::array();

  // Position of each item in one of the orders (0 relevance ties: id, folder; 1 title; 2 updated;
  // 3 created), built on first use.
  const std::vector<std::uint32_t>& rank(int order) const;

 private:
  mutable std::array<std::once_flag, 4> once_;
  mutable std::array<std::vector<std::uint32_t>, 4> ranks_;
};

}  // namespace tessalin
