// The note-link index: which record files changed, and reading them.

#include "tessalin/store/index.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "tessalin/errors.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/platform/json.hpp"
#include "tessalin/store/index_internal.hpp"
#include "tessalin/store/store.hpp"

namespace tessalin {

namespace fs = platform::fs;
namespace json = platform::json;

namespace {

using Clock = std::chrono::steady_clock;

// More names reported changed than this between two snapshots: stamp every file instead.
constexpr std::size_t MAX_PENDING = 4096;

IndexSeen seen_of(const struct stat& st) {
  IndexSeen seen;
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
// and hidden files) and are not folders.
bool record_name(std::string_view name) {
  return name.size() > 3 && name[0] != '.' && name.substr(name.size() - 3) == ".md";
}

// The stamp of an entry of an open folder; nothing when it is gone or is a folder.
std::optional<IndexSeen> stat_in(int folder, const std::string& name, const fs::Path& base) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw_system_error(errno, (base / name).string());
  }
  if (S_ISDIR(st.st_mode)) return std::nullopt;
  return seen_of(st);
}

// The identity of the folder at a path: a records/ replaced by another folder (or reached through
// a moved root) is watched afresh.
std::optional<std::pair<dev_t, ino_t>> folder_identity(const fs::Path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return std::make_pair(st.st_dev, st.st_ino);
}

bool ends_with_md(std::string_view target) {
  if (target.size() < 3) return false;
  const std::string_view tail = target.substr(target.size() - 3);
  return tail[0] == '.' && (tail[1] == 'm' || tail[1] == 'M') && (tail[2] == 'd' || tail[2] == 'D');
}

IndexTarget target_of(std::string written) {
  IndexTarget target;
  std::string_view bare = written;
  if (bare.rfind("./", 0) == 0) bare.remove_prefix(2);
  target.key = normalize(bare);
  if (ends_with_md(bare) && target.key.size() >= 3 &&
      target.key.compare(target.key.size() - 3, 3, ".md") == 0)
    target.fallback = target.key.substr(0, target.key.size() - 3);
  target.written = std::move(written);
  return target;
}

// What the graph needs of a record, worked out once per file version.
std::shared_ptr<const Index::Loaded> prepare(Json record, const std::string& identifier) {
  auto loaded = std::make_shared<Index::Loaded>();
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
  loaded->text = json::line(record);
  return loaded;
}

}  // namespace

// One inotify watch on records/, made on the first snapshot and closed with the index.
class Index::State::Watch {
 public:
  Watch() = default;
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() { close(); }

  // Watches the folder; false when the system offers no notifications for it.
  bool start(const fs::Path& folder) {
    stop();
    if (fd_ < 0) fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0 || !fs::local_filesystem(folder)) return false;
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

  // Hands the name of every queued event of the current watch to `handle`. False when something
  // may have been missed: the queue overflowed or could not be read, or the folder itself went.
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
        } else if (event->wd != wd_) {
          // An earlier watch's late events.
        } else if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
          complete = false;
        } else if (event->len != 0) {
          handle(std::string_view(event->name));
        }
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

Index::State::State() : watch(std::make_unique<Watch>()) {}
Index::State::~State() = default;

Index::Index(Store& store) : store(store), state_(std::make_unique<State>()) {
  state_->vault_id = platform::crypto::sha256_hex(store.root().string()).substr(0, 16);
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
    state_->watch->close();
    state_->watched.reset();
  }
}

namespace {

// The files one pass looks at: identifier and stamp (nothing: gone), in identifier order.
struct Pass {
  std::vector<std::pair<std::string, std::optional<IndexSeen>>> stamped;
  bool listed = false;  // every file was listed: entries not stamped are gone
  Clock::time_point began = Clock::now();
};

// Every record file of the open folder with its stamp.
void list_all(const fs::Fd& folder, const fs::Path& base, Pass& pass) {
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
    if (auto seen = stat_in(folder.get(), std::string(name), base))
      pass.stamped.emplace_back(std::string(name.substr(0, name.size() - 3)), seen);
  }
  pass.listed = true;
}

}  // namespace

std::shared_ptr<const Index::Snapshot> Index::snapshot() {
  State& s = *state_;
  std::lock_guard<std::mutex> guard(s.mutex);
  const fs::Path base = store.root() / "records";

  // Which names to stamp: every file, or those the notifications named and those with other links.
  if (s.watching) {
    const auto identity = folder_identity(base);
    if (!identity || identity != s.watched) {
      s.watched = identity && s.watch->start(base) ? identity : std::nullopt;
      s.full = true;  // whatever happened before the watch began is unknown
    }
    if (s.watched) {
      const bool complete = s.watch->drain([&](std::string_view name) {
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

  Pass pass;
  try {
    const fs::Fd folder = fs::open_folder(base);
    if (s.full) {
      // Names reported from here on are in this listing or will be reported again.
      s.pending.clear();
      list_all(folder, base, pass);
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
      std::vector<std::string> gone;
      auto listed = pass.stamped.begin();
      for (const auto& [identifier, entry] : s.entries) {
        while (listed != pass.stamped.end() && listed->first < identifier) ++listed;
        if (listed == pass.stamped.end() || listed->first != identifier) gone.push_back(identifier);
      }
      for (const auto& identifier : gone) {
        s.linked.erase(identifier);
        s.remove(identifier);
      }
    }

    std::string room;
    for (auto& [identifier, seen] : pass.stamped) {
      auto entry = s.entries.find(identifier);
      if (!seen) {
        s.linked.erase(identifier);
        s.remove(identifier);
        continue;
      }
      if (seen->linked_elsewhere)
        s.linked.insert(identifier);
      else
        s.linked.erase(identifier);
      if (entry != s.entries.end() && entry->second.seen.stamp == seen->stamp) continue;
      // Read as the store reads; the stamp kept is that of the file as opened, so that a change
      // after this read is seen by the next pass.
      IndexSeen opened{{}, seen->linked_elsewhere};
      Json record;
      const std::string name = identifier + ".md";
      try {
        if (!valid_identifier(identifier)) throw InvalidRequest("Invalid ID");
        record = record_from_bytes(
            std::string(fs::read_in(folder, base, name, std::numeric_limits<std::size_t>::max(),
                                    &opened.stamp, room)),
            identifier, "records");
      } catch (const Failure&) {
        const auto now = stat_in(folder.get(), name, base);
        if (!now) {
          // Gone between listing and reading: simply absent.
          s.linked.erase(identifier);
          s.remove(identifier);
          continue;
        }
        // Otherwise the failure is the store's own read's, with its exact kind and message.
        record = store.read(identifier);
        opened.stamp = now->stamp;
      }
      ++s.loads;
      auto loaded = prepare(std::move(record), identifier);
      if (entry == s.entries.end())
        s.add(identifier, std::move(loaded), opened);
      else
        s.replace(entry->second, std::move(loaded), opened);
    }
  } catch (...) {
    // Whatever this pass did not finish (the failing file, names not yet stamped) is looked at
    // again by the next call's full pass.
    s.full = true;
    throw;
  }
  if (pass.listed) {
    s.full = false;
    s.last_full = pass.began;
  }

  if (s.derived && !s.dirty) return s.derived;
  return s.derive();
}

}  // namespace tessalin
