// The note-link index: which record files changed, and the graph of the live records.

#include "tessalin/store/index.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "tessalin/errors.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/platform/json.hpp"
#include "tessalin/store/store.hpp"

namespace tessalin {

namespace fs = platform::fs;
namespace json = platform::json;
namespace crypto = platform::crypto;

namespace {

using Clock = std::chrono::steady_clock;

// More names reported changed than this between two snapshots: stamp every file instead.
constexpr std::size_t MAX_PENDING = 4096;

// A file's stamp as the stamp rule compares it, and whether other names link to the same file.
struct Seen {
  fs::Stamp stamp;
  bool linked_elsewhere = false;
};

Seen seen_of(const struct stat& st) {
  Seen seen;
  seen.stamp.mtime_ns =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  seen.stamp.ctime_ns =
      static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  seen.stamp.size = static_cast<std::int64_t>(st.st_size);
  seen.stamp.inode = static_cast<std::uint64_t>(st.st_ino);
  seen.linked_elsewhere = st.st_nlink > 1;
  return seen;
}

// The record files of records/ are its "*.md" entries that do not begin with a dot (temporaries
// and hidden files never do both) and are not folders.
bool record_name(std::string_view name) {
  return name.size() > 3 && name[0] != '.' && name.substr(name.size() - 3) == ".md";
}

// The stamp of an entry of an open folder; nothing when it is gone or is a folder.
std::optional<Seen> stat_in(int folder, const std::string& name, const fs::Path& base) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw_system_error(errno, (base / name).string());
  }
  if (S_ISDIR(st.st_mode)) return std::nullopt;
  return seen_of(st);
}

// Filesystems whose change notifications report every change made on this machine. Network and
// FUSE filesystems do not see other machines' writes, so they are always stamped in full.
bool local_filesystem(const fs::Path& folder) {
  struct statfs info {};
  if (::statfs(folder.c_str(), &info) != 0) return false;
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0xF2F52010:  // f2fs
    case 0x794C7630:  // overlayfs
      return true;
    default:
      return false;
  }
}

// The folder identity a watch belongs to: a records/ replaced by another folder (or reached
// through a moved root) is watched afresh.
struct FolderId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FolderId&) const = default;
};

std::optional<FolderId> folder_id(const fs::Path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return FolderId{st.st_dev, st.st_ino};
}

// One inotify watch on records/, made on the first snapshot and closed with the index.
class Watch {
 public:
  Watch() = default;
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() { close(); }

  bool active() const { return wd_ >= 0; }

  // Watches the folder; false when the system offers no notifications for it.
  bool start(const fs::Path& folder) {
    stop();
    if (fd_ < 0) fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0 || !local_filesystem(folder)) return false;
    constexpr std::uint32_t MASK = IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                                   IN_DELETE_SELF | IN_MODIFY | IN_MOVE_SELF | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW;
    wd_ = ::inotify_add_watch(fd_, folder.c_str(), MASK);
    return wd_ >= 0;
  }

  void stop() {
    if (fd_ >= 0 && wd_ >= 0) ::inotify_rm_watch(fd_, wd_);
    wd_ = -1;
  }

  // Hands every queued event of the current watch to `handle`. False when something may have
  // been missed: the queue overflowed, could not be read, or the folder itself went away.
  template <typename Handler>
  bool drain(Handler&& handle) {
    if (fd_ < 0) return false;
    alignas(struct inotify_event) char buffer[16384];
    bool complete = true;
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        return complete && errno == EAGAIN;
      }
      if (n == 0) return false;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW) {
          complete = false;
          continue;
        }
        if (event->wd != wd_) continue;  // an earlier watch's late events
        if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
          complete = false;
          continue;
        }
        if (event->len != 0) handle(std::string_view(event->name));
      }
    }
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    wd_ = -1;
  }

 private:
  int fd_ = -1;
  int wd_ = -1;
};

// A reference as the alias map looks it up.
struct Target {
  std::string written;   // as the record wrote it (reported when unresolved)
  std::string key;       // folded, without one leading "./"
  std::string fallback;  // the key without ".md" when the target ends in ".md"; else empty
};

// One relation of a record as the graph needs it.
struct Relation {
  Json target, type, id;
};

// One record file version and what the graph needs of it. Never changed once made.
struct Loaded {
  std::shared_ptr<const Json> record;
  std::shared_ptr<const std::string> text;  // json::line of the record
  std::string identifier, revision;
  std::vector<std::string> keys;  // folded alias keys
  std::vector<Target> targets;    // `links`, then the body's references
  std::vector<Relation> relations;
};

struct Entry {
  Seen seen;
  std::uint64_t order = 0;  // the place in cache order
  std::shared_ptr<const Loaded> loaded;
};

bool ends_with_md(std::string_view target) {
  if (target.size() < 3) return false;
  const std::string_view tail = target.substr(target.size() - 3);
  return tail[0] == '.' && (tail[1] == 'm' || tail[1] == 'M') && (tail[2] == 'd' || tail[2] == 'D');
}

Target target_of(std::string written) {
  Target target;
  std::string_view bare = written;
  if (bare.rfind("./", 0) == 0) bare.remove_prefix(2);
  target.key = normalize(bare);
  if (ends_with_md(bare) && target.key.size() >= 3 &&
      target.key.compare(target.key.size() - 3, 3, ".md") == 0)
    target.fallback = target.key.substr(0, target.key.size() - 3);
  target.written = std::move(written);
  return target;
}

std::shared_ptr<const Loaded> prepare(Json record, const std::string& identifier) {
  auto loaded = std::make_shared<Loaded>();
  loaded->identifier = identifier;
  loaded->revision = record["revision"].get<std::string>();
  loaded->keys.push_back(normalize(identifier));
  loaded->keys.push_back(normalize(identifier + ".md"));
  loaded->keys.push_back(normalize(record["title"].get<std::string>()));
  loaded->keys.push_back(normalize("records/" + identifier + ".md"));
  // The store's read admits `links` and `aliases` only as lists of strings.
  if (const auto aliases = record.find("aliases"); aliases != record.end() && aliases->is_array())
    for (const auto& alias : *aliases) loaded->keys.push_back(normalize(alias.get<std::string>()));
  if (const auto links = record.find("links"); links != record.end() && links->is_array())
    for (const auto& link : *links) loaded->targets.push_back(target_of(link.get<std::string>()));
  for (auto& reference : references(record["body"].get<std::string>()))
    loaded->targets.push_back(target_of(std::move(reference)));
  // Relations are checked when written, not when read: a hand-edited one may lack members.
  if (const auto relations = record.find("relations");
      relations != record.end() && relations->is_array()) {
    for (const auto& relation : *relations) {
      if (!relation.is_object()) continue;
      const auto member = [&](const char* name) {
        const auto found = relation.find(name);
        return found == relation.end() ? Json() : *found;
      };
      loaded->relations.push_back({member("target"), member("type"), member("id")});
    }
  }
  loaded->text = std::make_shared<const std::string>(json::line(record));
  loaded->record = std::make_shared<const Json>(std::move(record));
  return loaded;
}

constexpr std::uint32_t AMBIGUOUS = std::numeric_limits<std::uint32_t>::max();

// The graph of the cached records.
std::shared_ptr<const Index::Snapshot> derive(const std::map<std::string, Entry>& entries,
                                              const std::string& vault_id) {
  auto made = std::make_shared<Index::Snapshot>();
  const std::size_t n = entries.size();
  // Records by identifier (the order edges are sorted in), and their positions in cache order.
  std::vector<const Loaded*> by_id;
  std::vector<std::uint64_t> places;
  by_id.reserve(n);
  places.reserve(n);
  for (const auto& [identifier, entry] : entries) {
    by_id.push_back(entry.loaded.get());
    places.push_back(entry.order);
  }
  std::vector<std::uint32_t> cached(n);
  for (std::uint32_t i = 0; i < n; ++i) cached[i] = i;
  std::sort(cached.begin(), cached.end(),
            [&](std::uint32_t a, std::uint32_t b) { return places[a] < places[b]; });

  // Alias map: folded key to the one record that has it, or AMBIGUOUS.
  std::size_t key_count = 0;
  for (const Loaded* loaded : by_id) key_count += loaded->keys.size();
  std::unordered_map<std::string_view, std::uint32_t> aliases;
  aliases.reserve(key_count);
  for (std::uint32_t i = 0; i < n; ++i) {
    for (const auto& key : by_id[i]->keys) {
      const auto [found, added] = aliases.emplace(key, i);
      if (!added && found->second != i) found->second = AMBIGUOUS;
    }
  }
  const auto lookup = [&](std::string_view key) -> std::optional<std::uint32_t> {
    const auto found = aliases.find(key);
    if (found == aliases.end()) return std::nullopt;
    return found->second;
  };

  std::vector<std::pair<std::uint32_t, std::uint32_t>> links;
  for (const std::uint32_t i : cached) {
    const Loaded& source = *by_id[i];
    for (const Target& target : source.targets) {
      auto candidate = lookup(target.key);
      if (!candidate && !target.fallback.empty()) candidate = lookup(target.fallback);
      if (candidate && *candidate != AMBIGUOUS) {
        // A record that refers to itself is no edge and no problem.
        if (*candidate != i) links.emplace_back(i, *candidate);
        continue;
      }
      Json problem = Json::object();
      problem["source"] = source.identifier;
      problem["target"] = target.written;
      problem["reason"] = candidate ? "ambiguous" : "missing";
      made->unresolved.push_back(std::move(problem));
    }
  }
  std::sort(links.begin(), links.end());
  links.erase(std::unique(links.begin(), links.end()), links.end());
  made->edges.get_ref<Json::array_t&>().reserve(links.size());
  for (const auto& [source, target] : links) {
    Json edge = Json::object();
    edge["source"] = by_id[source]->identifier;
    edge["target"] = by_id[target]->identifier;
    made->edges.push_back(std::move(edge));
  }

  // Relation edges are listed apart from link edges, even for a pair that is both.
  for (const std::uint32_t i : cached) {
    const Loaded& source = *by_id[i];
    for (const Relation& relation : source.relations) {
      const bool live = relation.target.is_string() &&
                        entries.count(relation.target.get_ref<const std::string&>()) != 0;
      Json item = Json::object();
      item["source"] = source.identifier;
      item["target"] = relation.target;
      if (live) {
        item["origin"] = "explicit_relation";
        item["relation_type"] = relation.type;
        item["relation_id"] = relation.id;
        made->edges.push_back(std::move(item));
      } else {
        item["reason"] = "missing";
        item["origin"] = "explicit_relation";
        made->unresolved.push_back(std::move(item));
      }
    }
  }

  // Identifiers and revisions need no escaping: the store admits [A-Za-z0-9_-] and hex digits.
  std::string versioned = "[";
  versioned.reserve(n * 80 + 2);
  made->records.reserve(n);
  made->_record_texts.reserve(n);
  for (const std::uint32_t i : cached) {
    const Loaded& loaded = *by_id[i];
    if (versioned.size() > 1) versioned += ", ";
    versioned += "[\"";
    versioned += loaded.identifier;
    versioned += "\", \"";
    versioned += loaded.revision;
    versioned += "\"]";
    made->records.push_back(loaded.record);
    made->_record_texts.push_back(loaded.text);
  }
  versioned += ']';
  made->version = crypto::sha256_hex(versioned);
  made->vault_id = vault_id;
  return made;
}

}  // namespace

struct Index::State {
  std::mutex mutex;
  std::map<std::string, Entry> entries;  // by identifier
  std::uint64_t next_order = 0;
  std::shared_ptr<const Snapshot> derived;
  bool dirty = true;  // the entries changed since `derived` was made
  std::string vault_id;

  Watch watch;
  bool watching = true;
  std::optional<FolderId> watched;
  bool full = true;                    // the next pass lists and stamps every file
  std::set<std::string> pending;       // file names reported changed since the last pass
  std::set<std::string> linked;        // identifiers whose file has other names
  Clock::time_point last_full{};
  std::size_t loads = 0;
};

Index::Index(Store& store) : store(store), state_(std::make_unique<State>()) {
  state_->vault_id = crypto::sha256_hex(store.root().string()).substr(0, 16);
}

Index::~Index() = default;

std::size_t Index::loads() const {
  std::lock_guard<std::mutex> guard(state_->mutex);
  return state_->loads;
}

void Index::_watch_folder(bool enabled) {
  std::lock_guard<std::mutex> guard(state_->mutex);
  state_->watching = enabled;
  state_->full = true;
  state_->pending.clear();
  if (!enabled) {
    state_->watch.close();
    state_->watched.reset();
  }
}

namespace {

// The names a pass looks at and what it found.
struct Pass {
  std::vector<std::pair<std::string, std::optional<Seen>>> stamped;  // identifier, stamp or gone
  bool listed = false;  // every file was listed: entries not stamped are gone
  Clock::time_point began{};
};

}  // namespace

std::shared_ptr<const Index::Snapshot> Index::snapshot() {
  State& s = *state_;
  std::lock_guard<std::mutex> guard(s.mutex);
  const fs::Path base = store.root() / "records";

  // Which names to stamp: every file, or those the notifications named and those with other links.
  if (s.watching) {
    const auto id = folder_id(base);
    if (!id || id != s.watched) {
      s.watched = id && s.watch.start(base) ? id : std::nullopt;
      s.full = true;  // whatever happened before the watch began is unknown
    }
    if (s.watched) {
      const bool complete = s.watch.drain([&](std::string_view name) {
        if (record_name(name)) s.pending.emplace(name);
      });
      if (!complete || s.pending.size() > MAX_PENDING) s.full = true;
    } else {
      s.full = true;
    }
  } else {
    s.full = true;
  }
  if (Clock::now() - s.last_full >= FULL_STAMP_SECONDS) s.full = true;

  const fs::Fd folder = fs::open_folder(base);
  Pass pass;
  if (s.full) {
    // Names reported from here on are in this listing or will be reported again.
    s.pending.clear();
    pass.began = Clock::now();
    const int copy = ::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) throw_system_error(errno, base.string());
    DIR* listing = ::fdopendir(copy);
    if (listing == nullptr) {
      const int error = errno;
      ::close(copy);
      throw_system_error(error, base.string());
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, ::closedir);
    for (;;) {
      errno = 0;
      const struct dirent* entry = ::readdir(listing);
      if (entry == nullptr) {
        if (errno != 0) throw_system_error(errno, base.string());
        break;
      }
      const std::string_view name = entry->d_name;
      if (!record_name(name)) continue;
      auto seen = stat_in(folder.get(), std::string(name), base);
      if (seen) pass.stamped.emplace_back(std::string(name.substr(0, name.size() - 3)), seen);
    }
    pass.listed = true;
  } else {
    std::set<std::string> names;
    for (const auto& name : s.pending) names.insert(name.substr(0, name.size() - 3));
    names.insert(s.linked.begin(), s.linked.end());
    s.pending.clear();
    for (const auto& name : names)
      pass.stamped.emplace_back(name, stat_in(folder.get(), name + ".md", base));
  }
  // Identifier order within the pass: new records take their places in it.
  std::sort(pass.stamped.begin(), pass.stamped.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  if (pass.listed) {
    // Entries the listing does not hold are gone.
    auto listed = pass.stamped.begin();
    for (auto entry = s.entries.begin(); entry != s.entries.end();) {
      while (listed != pass.stamped.end() && listed->first < entry->first) ++listed;
      if (listed != pass.stamped.end() && listed->first == entry->first) {
        ++entry;
        continue;
      }
      s.linked.erase(entry->first);
      entry = s.entries.erase(entry);
      s.dirty = true;
    }
  }

  try {
    std::string room;
    for (auto& [identifier, seen] : pass.stamped) {
      auto entry = s.entries.find(identifier);
      if (!seen) {
        if (entry != s.entries.end()) {
          s.entries.erase(entry);
          s.dirty = true;
        }
        s.linked.erase(identifier);
        continue;
      }
      if (entry != s.entries.end() && entry->second.seen.stamp == seen->stamp) {
        if (seen->linked_elsewhere) s.linked.insert(identifier);
        else s.linked.erase(identifier);
        continue;
      }
      // Read as the store reads; the stamp kept is that of the file as opened, so that a change
      // after this read is seen by the next pass.
      fs::Stamp opened;
      Json record;
      const std::string name = identifier + ".md";
      try {
        if (!valid_identifier(identifier)) throw InvalidRequest("Invalid ID");
        record = record_from_bytes(
            std::string(fs::read_in(folder, base, name, std::numeric_limits<std::size_t>::max(),
                                    &opened, room)),
            identifier, "records");
      } catch (const Failure&) {
        // Gone between listing and reading: simply absent.
        if (!stat_in(folder.get(), name, base)) {
          if (entry != s.entries.end()) {
            s.entries.erase(entry);
            s.dirty = true;
          }
          s.linked.erase(identifier);
          continue;
        }
        // Otherwise the failure is the store's own read's, with its exact kind and message.
        const auto before = stat_in(folder.get(), name, base);
        record = store.read(identifier);
        opened = before ? before->stamp : fs::Stamp{};
      }
      ++s.loads;
      auto loaded = prepare(std::move(record), identifier);
      if (entry == s.entries.end())
        entry = s.entries.emplace(identifier, Entry{{}, s.next_order++, nullptr}).first;
      entry->second.seen = {opened, seen->linked_elsewhere};
      entry->second.loaded = std::move(loaded);
      if (seen->linked_elsewhere) s.linked.insert(identifier);
      else s.linked.erase(identifier);
      s.dirty = true;
    }
  } catch (...) {
    // The failing file (and any not reached) is looked at again by the next call's full pass.
    s.full = true;
    throw;
  }
  if (pass.listed) {
    s.full = false;
    s.last_full = pass.began;
  }

  if (s.derived && !s.dirty) return s.derived;
  s.derived = derive(s.entries, s.vault_id);
  s.dirty = false;
  return s.derived;
}

}  // namespace tessalin

namespace tessalin {

Json Index::Snapshot::json() const {
  Json whole = Json::object();
  Json& listed = whole["records"] = Json::array();
  for (const auto& record : records) listed.push_back(*record);
  whole["edges"] = edges;
  whole["unresolved"] = unresolved;
  whole["version"] = version;
  whole["vault_id"] = vault_id;
  return whole;
}

const std::string& Index::Snapshot::text() const {
  std::call_once(text_once_, [this] {
    std::size_t size = 200;
    for (const auto& piece : _record_texts) size += piece->size() + 2;
    const std::string edge_text = json::line(edges);
    const std::string unresolved_text = json::line(unresolved);
    size += edge_text.size() + unresolved_text.size();
    text_.reserve(size);
    text_ = "{\"records\": [";
    for (std::size_t i = 0; i < _record_texts.size(); ++i) {
      if (i != 0) text_ += ", ";
      text_ += *_record_texts[i];
    }
    text_ += "], \"edges\": ";
    text_ += edge_text;
    text_ += ", \"unresolved\": ";
    text_ += unresolved_text;
    text_ += ", \"version\": \"";
    text_ += version;
    text_ += "\", \"vault_id\": \"";
    text_ += vault_id;
    text_ += "\"}";
  });
  return text_;
}

}  // namespace tessalin
