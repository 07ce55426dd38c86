#pragma once
// Internal to retrieval: the state one Retrieval keeps between snapshots (the folders' slots, the
// change notifications, the cursor key, the recent records) and the room a thread indexes records
// in. The snapshot (retrieval_snapshot.cpp) keeps the state, the entries (retrieval_entries.cpp)
// are made in the room, the cursors (retrieval_cursors.cpp) are signed with the key. Only
// retrieval*.cpp include it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/platform/json.hpp"
#include "tessalin/retrieval/retrieval.hpp"

namespace tessalin {

namespace retrieval {

// One inotify instance per Retrieval, made on the first snapshot and closed with the object.
class Watch {
 public:
  Watch() = default;
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() { close(); }

  bool usable();
  // A watch on the folder's entries; -1 when there can be none (no inotify, or a filesystem
  // whose notifications would miss changes).
  int add(const platform::fs::Path& folder);
  void remove(int wd);

  // Reads every queued event. False when the queue could not be read: the caller then trusts
  // nothing it was told and stamps every file.
  template <typename Handler>
  bool drain(Handler&& handle);

  void close();

 private:
  int fd_ = -1;
  bool failed_ = false;
};

struct Slot {
  platform::fs::Stamp stamp;
  std::shared_ptr<const Retrieval::Indexed> entry;  // null: the file could not be indexed
};

}  // namespace retrieval

struct Retrieval::Folder {
  Folder(const char* name, bool archived) : name(name), archived(archived) {}
  const char* name;
  bool archived;
  std::map<std::string, retrieval::Slot> files;  // by file name, in byte (code-point) order
  std::set<std::string> pending;                 // names reported changed since the last scan
  std::set<std::string> failed;                  // names whose file could not be indexed
  bool full = true;                              // the next scan lists and stamps every file
  int wd = -1;
  std::uint64_t generation = 1;  // changes whenever the folder's items or issues change
};

struct Retrieval::State {
  std::recursive_mutex mutex;
  // The cursor key, made on first use: the crypto library's first call costs a few milliseconds
  // that a starting server would rather spend on its first snapshot.
  const std::string& key() {
    std::call_once(key_made, [this] { key_bytes = platform::crypto::random_bytes(32); });
    return key_bytes;
  }
  std::once_flag key_made;
  std::string key_bytes;
  std::array<Folder, 2> folders{Folder{"records", false}, Folder{"archive", true}};
  retrieval::Watch watch;
  bool watching = true;
  struct Scope {
    std::array<std::uint64_t, 2> generations{};
    std::shared_ptr<const Snapshot> snapshot;
  };
  std::array<Scope, 3> scopes;  // records, archive, all
  Json last_issues = Json::array();
  std::string last_version;
  Json last_checked;
  bool warming = false;  // the snapshot being built is a warm-up, which may be stopped

  // Records of recent pages, most recent first. A revision names one file text, so an entry is
  // right for as long as a snapshot holds that revision; the bounds keep it small.
  std::mutex recent_mutex;
  std::list<std::pair<std::string, std::shared_ptr<const Json>>> recent;
  std::unordered_map<std::string, decltype(recent)::iterator> recent_index;
  std::size_t recent_bytes = 0;
};

struct Retrieval::Workspace {
  // With `blocks`, entries and their texts are kept in shared blocks (a large load); otherwise
  // each has allocations of its own, so that a few changed records never hold a block alive.
  explicit Workspace(bool blocks) : blocks(blocks) {}

  std::shared_ptr<const char> keep(std::string_view text);

  // A new entry: in a block with a large load, where its memory comes with the block's pages
  // instead of page by page from the heap.
  std::shared_ptr<Indexed> make_entry();

  const bool blocks;
  std::string bytes;             // room for a file's bytes
  std::string converted;         // a file's text when its line ends had to change
  std::string folded;            // room for the folded fields
  bool body_well_formed = true;  // whether the last body indexed was UTF-8

 private:
  // `bytes` of the current block at a multiple of `align`, starting a new block when it is full.
  char* take(std::size_t bytes, std::size_t align);

  std::shared_ptr<char> block;
  std::size_t used = 0, size = 0;
};

}  // namespace tessalin
