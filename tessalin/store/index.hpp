#pragma once
// Index: the note-link graph of one vault, derived from the record files of records/ and never
// written anywhere. Records are joined by the links people write in bodies (wiki links and
// Markdown links to other notes), by the `links` given at ingest and by explicit relations.
//
// The index keeps, per record file, the stamp it was read at, the record and what the graph needs
// of it (folded alias keys, written targets and how each resolved), and which records look up
// which keys. A changed vault re-reads only the files that changed and resolves again only the
// references whose keys those files gave or took away; an unchanged one returns the very same
// snapshot object.
//
// Which files changed: where the system offers it (inotify on a local filesystem), change
// notifications on records/ name the files to stamp again; files with more than one link, whose
// changes through another name no notification reports, are stamped on every call; the folder's
// own identity is checked on every call; and every file is stamped again at least every
// FULL_STAMP_SECONDS. Without notifications, or after lost ones, every file is stamped.
//
// Threads: one Index serves every thread of a server. Its mutex lets one snapshot computation run
// at a time; the others then receive the cached result. It takes no lock file: records are only
// ever replaced whole, so reading needs none.
// Failures: snapshot() throws what reading a record throws (InvalidRequest for an unreadable or
// malformed record file, IoFailure); the previous result stays cached and the next call tries
// the failing file again. A file that vanishes between listing and reading is simply absent.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tessalin/platform/json.hpp"

namespace tessalin {

class Store;

// The note references written in a body, each once, in order of first appearance: wiki links
// ([[Target]], [[Target|label]], [[Target#heading]]) and Markdown links to ".md" files, outside
// fenced code blocks, inline code and HTML comments, percent-decoded, without "#fragment", and
// never web addresses or other targets with a URL scheme.
std::vector<std::string> references(std::string_view body);

class Index {
 public:
  // What a snapshot is made of, shared and never changed, and the record file versions and
  // per-record state the graph is kept from (index_internal.hpp).
  struct Graph;
  struct Loaded;
  struct Entry;
  struct State;

  // The graph of the live records. Never changed once made; every thread may read it.
  struct Snapshot {
    // SHA-256 (hex) of the [[identifier, revision], ...] list of the records, in cache order,
    // written on one line.
    std::string version;
    // The first 16 hex digits of the SHA-256 of the vault root's path.
    std::string vault_id;

    // Every live record (metadata, `body`, `revision`) in cache order: a record keeps the place
    // it had when the index first saw it; records first seen in a later pass follow, in
    // identifier order within that pass. The index keeps each record only as its JSON text (a
    // parsed record takes several times the memory), so these are parsed on first use.
    const std::vector<Json>& records() const;
    std::size_t record_count() const;
    // Link edges {source, target} sorted by source then target identifier, then relation edges
    // {source, target, origin: "explicit_relation", relation_type, relation_id} in record and
    // relation order. Made on first use.
    const Json& edges() const;
    // References that resolve to no single record {source, target as written, reason: "missing"
    // or "ambiguous"}, then relations whose target is not live {source, target, reason:
    // "missing", origin: "explicit_relation"}. Made on first use.
    const Json& unresolved() const;
    std::size_t edge_count() const;
    std::size_t unresolved_count() const;

    // The whole result as one new object: records, edges, unresolved, version, vault_id.
    Json json() const;
    // The same as JSON text on one line (json::line, non-ASCII as itself), made once on first
    // use and then shared, so that answering the full graph again costs no serialising.
    const std::string& text() const;

    std::shared_ptr<const Graph> _graph;

   private:
    // The index hands a snapshot that nobody else holds any more its text's memory, so that the
    // next text is written into pages already mapped.
    friend struct State;
    mutable std::once_flag records_once_, edges_once_, unresolved_once_, text_once_;
    mutable std::vector<Json> records_;
    mutable Json edges_, unresolved_;
    mutable std::string text_;
  };

  // Changes that notifications cannot report (a write through a hard link made elsewhere after
  // the file was last stamped) are seen by a stamp of every file at least this often.
  static constexpr std::chrono::seconds FULL_STAMP_SECONDS{30};

  // An empty index over a store: the first snapshot reads every record once.
  explicit Index(Store& store);
  ~Index();
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  // The snapshot of the vault as it is now. While no record file's stamp changed, the very same
  // object as the previous call; callers must not modify it. Throws as the header says.
  std::shared_ptr<const Snapshot> snapshot();

  // Whether change notifications may spare the per-file stamps (on by default). Off, every
  // snapshot lists and stamps every file.
  void _watch_folder(bool enabled);

  // Record files read since construction.
  std::size_t loads() const;

  Store& store;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tessalin
