#pragma once
// Internal to the note-link index: what one record file version gives the graph, the per-record
// state the index keeps between snapshots, and the graph a snapshot shares. Only index*.cpp
// include it.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "tessalin/platform/fs.hpp"
#include "tessalin/platform/json.hpp"
#include "tessalin/store/index.hpp"

namespace tessalin {

// A reference as the alias map looks it up.
struct IndexTarget {
  std::string written;   // as the record wrote it (reported when unresolved)
  std::string key;       // folded, without one leading "./"
  std::string fallback;  // the key without ".md" when the target ends in ".md"; else empty
};

// One relation of a record as the graph needs it.
struct IndexRelation {
  Json target, type, id;
};

// One record file version and what the graph needs of it. Never changed once made.
struct Index::Loaded {
  std::string text;  // the record (metadata, `body`, `revision`) as json::line writes it
  std::string identifier, revision;
  std::vector<std::string> keys;      // folded alias keys, each once
  std::vector<IndexTarget> targets;   // `links`, then the body's references
  std::vector<IndexRelation> relations;
};

// What the record file and the alias map made of one target.
struct IndexOutcome {
  enum Kind : std::uint8_t { LINK, SELF, MISSING, AMBIGUOUS };
  Kind kind = MISSING;
  const Index::Entry* target = nullptr;  // for LINK
};

// A record file's stamp as the stamp rule compares it, and whether other names link to the file.
struct IndexSeen {
  platform::fs::Stamp stamp;
  bool linked_elsewhere = false;
};

struct Index::Entry {
  const std::string* id = nullptr;  // the key of this entry in State::entries
  IndexSeen seen;
  std::uint64_t order = 0;  // the place in cache order
  std::shared_ptr<const Loaded> loaded;
  std::vector<IndexOutcome> outcomes;   // per target of `loaded`
  std::vector<const Entry*> linked;     // the distinct LINK targets, in identifier order
};

// The graph of one snapshot. Its pointers point into the Loaded versions it holds.
struct Index::Graph {
  std::vector<std::shared_ptr<const Loaded>> loaded;  // in cache order
  struct Link {
    const std::string* source;
    const std::string* target;
  };
  struct RelationItem {
    const std::string* source;
    const IndexRelation* relation;
  };
  struct Problem {
    const std::string* source;
    const std::string* written;
    const char* reason;
  };
  std::vector<Link> links;                      // sorted by source, then target
  std::vector<RelationItem> relation_edges;     // record and relation order
  std::vector<Problem> problems;                // record and target order
  std::vector<RelationItem> relation_problems;  // record and relation order
};

struct Index::State {
  std::mutex mutex;
  std::string vault_id;
  std::shared_ptr<const Snapshot> derived;
  bool dirty = true;  // the entries changed since `derived` was made

  // The cache: entries by identifier and in cache order.
  std::map<std::string, Entry> entries;
  std::map<std::uint64_t, Entry*> by_order;
  std::uint64_t next_order = 0;

  // Alias map: folded key to the entries that have it. Readers: key to the entries with a target
  // that looks it up. A change of a key's holders resolves its readers again.
  std::unordered_map<std::string, std::vector<Entry*>> alias;
  std::unordered_map<std::string, std::vector<Entry*>> readers;
  std::set<std::string> touched;     // keys whose holders changed since the last derive
  std::set<std::string> unresolved;  // identifiers whose targets must be resolved again

  // Which files changed (index.cpp).
  class Watch;
  std::unique_ptr<Watch> watch;
  bool watching = true;
  std::optional<std::pair<dev_t, ino_t>> watched;  // the records/ folder being watched
  bool full = true;               // the next pass lists and stamps every file
  std::set<std::string> pending;  // file names reported changed since the last pass
  std::set<std::string> linked;   // identifiers whose file has other names
  std::chrono::steady_clock::time_point last_full{};
  std::size_t loads = 0;

  State();
  ~State();

  // Cache changes; each keeps the alias map and readers in step (index_graph.cpp).
  void add(const std::string& identifier, std::shared_ptr<const Loaded> loaded,
           const IndexSeen& seen);
  void replace(Entry& entry, std::shared_ptr<const Loaded> loaded, const IndexSeen& seen);
  void remove(const std::string& identifier);
  // Resolves what changed and makes the snapshot of the cache.
  std::shared_ptr<const Snapshot> derive();

 private:
  void learn(Entry& entry);
  void forget(Entry& entry);
  void resolve(Entry& entry);
};

}  // namespace tessalin
