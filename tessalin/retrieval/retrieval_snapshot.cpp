// The snapshot: records/ and archive/ kept in step with their files (change notifications where
// they can be trusted, stamps otherwise), read on several threads when many files come at once,
// and the recent records of pages.

#include <sys/inotify.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "tessalin/errors.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/dates.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/platform/text.hpp"
#include "tessalin/retrieval/retrieval.hpp"
#include "tessalin/retrieval/retrieval_internal.hpp"
#include "tessalin/store/store.hpp"

namespace tessalin {

namespace fs = platform::fs;
namespace text = platform::text;
namespace crypto = platform::crypto;

using namespace retrieval;

namespace {

constexpr const char* ISSUE_MESSAGE = "Record was not indexed; validate its format and size.";
// Past this many reported names a full listing is cheaper than looking at each.
constexpr std::size_t MAX_PENDING = 4096;

// A file name as text: bytes that are not UTF-8 become U+FFFD, so that every issue can be
// written as JSON.
std::string printable(std::string_view name) {
  if (text::valid_utf8(name)) return std::string(name);
  std::string out;
  std::size_t pos = 0;
  while (pos < name.size()) text::append_utf8(out, text::next_code_point(name, pos));
  return out;
}

// Has the system back the whole pages of a fresh allocation now, in one call, instead of one
// fault per page as each is first written (on a virtual machine a fault can cost ten
// microseconds). Advice only: where the system does not take it, pages fault in as usual.
void prefault(const void* start, std::size_t size) {
#if defined(MADV_POPULATE_WRITE)
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(start) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(start) + size) & ~(page - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)start;
  (void)size;
#endif
}

}  // namespace

// ---- Reading one record ----

Json Retrieval::_read(const Json& identifier, bool include_archived) const {
  try {
    return store.read(identifier, "records");
  } catch (const NotFound&) {
    if (!include_archived) throw;
  }
  return store.read(identifier, "archive");
}

// ---- Change notifications ----

namespace {

bool record_name(std::string_view name) {
  return name.size() >= 3 && name.substr(name.size() - 3) == ".md";
}

}  // namespace

namespace retrieval {

bool Watch::usable() {
  if (fd_ < 0 && !failed_) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    failed_ = fd_ < 0;
  }
  return fd_ >= 0;
}

int Watch::add(const fs::Path& folder) {
  if (!usable() || !fs::local_filesystem(folder)) return -1;
  constexpr std::uint32_t MASK = IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                                 IN_DELETE_SELF | IN_MODIFY | IN_MOVE_SELF | IN_MOVED_FROM |
                                 IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW;
  return ::inotify_add_watch(fd_, folder.c_str(), MASK);
}

void Watch::remove(int wd) {
  if (fd_ >= 0 && wd >= 0) ::inotify_rm_watch(fd_, wd);
}

template <typename Handler>
bool Watch::drain(Handler&& handle) {
  if (fd_ < 0) return true;
  alignas(struct inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN;
    }
    if (n == 0) return false;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
      handle(event->wd, event->mask, event->len ? std::string_view(event->name) : "");
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
    }
  }
}

void Watch::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace retrieval

Retrieval::Retrieval(Store& store) : store(store), state_(std::make_unique<State>()) {}
Retrieval::~Retrieval() = default;

namespace {

constexpr std::size_t RECENT_RECORDS = 512;
constexpr std::size_t RECENT_BYTES = 4 << 20;
constexpr std::size_t RECORD_OVERHEAD = 2048;  // a rough guess of a parsed record's own size

// Reads a record file and parses it when it still holds `revision`: the same text the snapshot
// indexed, which passed the store's checks then and so passes them now.
std::shared_ptr<const Json> read_revision(const fs::Path& file, const Retrieval::Indexed& entry) {
  try {
    const std::string bytes =
        fs::read_file(file, /*no_follow=*/true, static_cast<std::size_t>(MAX_RECORD_BYTES));
    if (!text::valid_utf8(bytes)) return nullptr;
    const std::string content = text::to_lf(bytes);
    if (crypto::sha256(content) != std::string_view(entry.revision.data(), entry.revision.size()))
      return nullptr;
    auto record = std::make_shared<Json>(parse_record_text(content));
    (*record)["body"] = content.substr(content.find("\n---\n") + 5);
    (*record)["revision"] = entry.revision_hex();
    return record;
  } catch (const Failure&) {
    return nullptr;
  }
}

}  // namespace

std::shared_ptr<const Json> Retrieval::_record(const Indexed& entry) const {
  State& s = *state_;
  const char* folder = entry.archived ? "archive" : "records";
  std::string key = std::string(folder) + '/' + std::string(entry.id) + '/' +
                    std::string(entry.revision.data(), entry.revision.size());
  {
    std::lock_guard<std::mutex> guard(s.recent_mutex);
    auto found = s.recent_index.find(key);
    if (found != s.recent_index.end()) {
      s.recent.splice(s.recent.begin(), s.recent, found->second);
      return found->second->second;
    }
  }
  auto record = read_revision(store.root() / folder / (std::string(entry.id) + ".md"), entry);
  if (!record) return nullptr;
  const auto cost = [](const Json& r) {
    return r["body"].get_ref<const std::string&>().size() + RECORD_OVERHEAD;
  };
  if (cost(*record) > RECENT_BYTES / 8) return record;  // too big to be worth keeping
  std::lock_guard<std::mutex> guard(s.recent_mutex);
  if (s.recent_index.count(key)) return record;
  s.recent.emplace_front(key, record);
  s.recent_index.emplace(std::move(key), s.recent.begin());
  s.recent_bytes += cost(*record);
  while (s.recent.size() > RECENT_RECORDS || s.recent_bytes > RECENT_BYTES) {
    s.recent_bytes -= cost(*s.recent.back().second);
    s.recent_index.erase(s.recent.back().first);
    s.recent.pop_back();
  }
  return record;
}

void Retrieval::_watch_folders(bool enabled) {
  std::lock_guard<std::recursive_mutex> guard(state_->mutex);
  state_->watching = enabled;
  if (!enabled) {
    state_->watch.close();
    for (auto& folder : state_->folders) {
      folder.wd = -1;
      folder.full = true;
      folder.pending.clear();
    }
  }
}

Json Retrieval::_last_checked() const {
  std::lock_guard<std::recursive_mutex> guard(state_->mutex);
  return state_->last_checked;
}

namespace {

// Below this many files a load stays on the calling thread; above it the files are shared out
// between the cores (at most MAX_LOADERS threads), since a first snapshot reads every record.
constexpr std::size_t PARALLEL_LOADS = 256;
constexpr unsigned MAX_LOADERS = 4;

// Starts `run` on helper threads, one fewer than the cores to be used (at most MAX_LOADERS), so
// that the calling thread makes up the last; when no more threads can be had, the ones started
// and the caller share the work.
template <typename Run>
void start_helpers(std::vector<std::thread>& helpers, const Run& run) {
  const unsigned cores = std::min(std::max(std::thread::hardware_concurrency(), 1U), MAX_LOADERS);
  try {
    for (unsigned k = 1; k < cores; ++k) helpers.emplace_back(run);
  } catch (const std::system_error&) {
    // Fewer helpers.
  }
}

// Runs work(i, room) for every i below n, spread over several threads when n is large; each
// thread has room of its own. `work` must not throw.
template <typename Room, typename Work>
void for_each_index(std::size_t n, Work&& work) {
  // Indices are handed out a few at a time, so that threads seldom write results side by side.
  constexpr std::size_t CLAIM = 16;
  std::atomic<std::size_t> next{0};
  const auto run = [&]() {
    Room room(n >= PARALLEL_LOADS);
    for (std::size_t first; (first = next.fetch_add(CLAIM)) < n;)
      for (std::size_t i = first; i < std::min(first + CLAIM, n); ++i) work(i, room);
  };
  std::vector<std::thread> helpers;
  if (n >= PARALLEL_LOADS) start_helpers(helpers, run);
  run();
  for (auto& helper : helpers) helper.join();
}

// Runs two independent tasks, the first on a thread of its own when `apart` (and a thread can
// be had); a failure of either is passed on once both have ended.
template <typename First, typename Second>
void side_by_side(First&& first, Second&& second, bool apart) {
  std::exception_ptr failure;
  std::thread helper;
  if (apart) {
    try {
      helper = std::thread([&] {
        try {
          first();
        } catch (...) {
          failure = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      // No thread to be had: one after the other.
    }
  }
  if (!helper.joinable()) {
    first();
    second();
    return;
  }
  try {
    second();
  } catch (...) {
    helper.join();
    throw;
  }
  helper.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

struct Retrieval::Loaded {
  fs::StampedEntry file;                 // the stamp of what was read, when it was
  std::shared_ptr<const Indexed> entry;  // null: cannot be indexed
  bool gone = false;                     // nothing at the name any more
};

namespace {

// The folder of a load, checked and opened once; each file is then opened relative to it,
// refusing a link at its name, so no file outside the folder is ever read. Unopened when the
// folder cannot be used (every file then becomes an issue); nullopt when it is gone.
std::optional<fs::Fd> open_checked(const fs::Path& base) {
  try {
    if (!fs::is_symlink(base) && fs::resolve(base) == base) return fs::open_folder(base);
  } catch (const NotFound&) {
    return std::nullopt;
  } catch (const Failure&) {
    // Left unopened.
  }
  return fs::Fd();
}

}  // namespace

void Retrieval::_read_one(const fs::Fd& dir, const fs::Path& base, const Folder& folder,
                          Loaded& loaded, Workspace& room) {
  const std::string& name = loaded.file.name;
  try {
    const std::string identifier = name.substr(0, name.size() - 3);
    // (A stamp from a listing may say the file is too large before it is opened.)
    if (!dir || !valid_identifier(identifier) || loaded.file.stamp.size > MAX_RECORD_BYTES) return;
    std::string_view bytes =
        fs::read_in(dir, base, name, static_cast<std::size_t>(MAX_RECORD_BYTES), &loaded.file.stamp,
                    room.bytes);
    std::size_t body_at = 0;
    // Checks all but the body's UTF-8, which folding it in _index tells.
    const Json front = record_front_matter(bytes, room.converted, identifier, folder.name, body_at);
    auto entry = _index(front, bytes.substr(body_at), crypto::sha256(bytes), folder.archived, room);
    if (!room.body_well_formed) throw InvalidRequest("Record file is not valid UTF-8");
    loaded.entry = std::move(entry);
  } catch (const NotFound&) {
    loaded.gone = true;
  } catch (const std::exception&) {
    loaded.entry = nullptr;  // becomes an issue; tried again on every snapshot
  }
}

bool Retrieval::_load(Folder& folder, std::vector<fs::StampedEntry> files) {
  if (files.empty()) return false;
  const fs::Path base = store.root() / folder.name;
  const bool stoppable = state_->warming;
  std::vector<Loaded> results(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) results[i].file = std::move(files[i]);

  const std::optional<fs::Fd> dir = open_checked(base);
  if (!dir) {
    for (auto& result : results) result.gone = true;
  } else {
    for_each_index<Workspace>(results.size(), [&](std::size_t i, Workspace& room) {
      if (stoppable && stop_.load(std::memory_order_relaxed)) return;
      _read_one(*dir, base, folder, results[i], room);
    });
  }
  // A warm-up told to stop keeps nothing: the files it skipped would look unreadable.
  if (stoppable && stop_.load()) throw Failure("The snapshot was abandoned");

  std::vector<Loaded*> in_order(results.size());
  for (std::size_t i = 0; i < results.size(); ++i) in_order[i] = &results[i];
  return _keep(folder, in_order);
}

bool Retrieval::_load_listing(Folder& folder) {
  const fs::Path base = store.root() / folder.name;
  const bool stoppable = state_->warming;
  const std::optional<fs::Fd> dir = open_checked(base);
  if (!dir) return false;  // a folder that is not there holds nothing to index

  // The listing hands out names in batches; whichever thread is free reads the next batch.
  // Batches stay where they are put (a deque never moves its elements), so a thread can read
  // one while more are added.
  constexpr std::size_t BATCH = 64;
  std::deque<std::vector<Loaded>> batches;
  std::size_t taken = 0;  // batches handed out
  bool listed = false;    // no more batches will come
  std::mutex mutex;
  std::condition_variable more;
  const auto take = [&]() -> std::vector<Loaded>* {
    std::unique_lock<std::mutex> lock(mutex);
    more.wait(lock, [&] { return taken < batches.size() || listed; });
    return taken < batches.size() ? &batches[taken++] : nullptr;
  };
  const auto work = [&](Workspace& room) {
    while (std::vector<Loaded>* batch = take())
      for (Loaded& loaded : *batch) {
        if (stoppable && stop_.load(std::memory_order_relaxed)) break;
        _read_one(*dir, base, folder, loaded, room);
      }
  };
  const auto finish_listing = [&](bool drop_rest) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      listed = true;
      if (drop_rest) taken = batches.size();
    }
    more.notify_all();
  };

  // Helpers start once the folder proves large; they are told the listing is over and joined
  // however this ends.
  struct Helpers {
    std::vector<std::thread> threads;
    std::function<void()> stop;
    ~Helpers() {
      if (threads.empty()) return;
      stop();
      for (auto& thread : threads) thread.join();
    }
  } helpers;
  helpers.stop = [&] { finish_listing(true); };

  std::size_t count = 0;
  std::vector<Loaded> batch;
  const auto publish = [&]() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      batches.push_back(std::move(batch));
    }
    more.notify_one();
    batch = {};
    if (helpers.threads.empty() && count >= PARALLEL_LOADS) {
      start_helpers(helpers.threads, [&] {
        Workspace room(true);
        work(room);
      });
    }
  };
  bool failed = false;
  try {
    fs::for_each_name(base, [&](std::string_view name) {
      if (!record_name(name)) return;
      if (batch.empty()) batch.reserve(BATCH);
      batch.push_back(Loaded{{std::string(name), fs::Stamp{}}, nullptr, false});
      if (++count % BATCH == 0) publish();
    });
  } catch (const Failure&) {
    failed = true;  // a folder that cannot be listed holds nothing to index
  }
  if (failed) {
    finish_listing(true);
  } else {
    if (!batch.empty()) publish();
    finish_listing(false);
    Workspace room(count >= PARALLEL_LOADS);
    work(room);
  }
  for (auto& thread : helpers.threads) thread.join();
  helpers.threads.clear();
  if (stoppable && stop_.load()) throw Failure("The snapshot was abandoned");
  if (failed) return false;

  std::vector<Loaded*> in_order;
  in_order.reserve(count);
  for (auto& listed_batch : batches)
    for (Loaded& loaded : listed_batch) in_order.push_back(&loaded);
  std::sort(in_order.begin(), in_order.end(),
            [](const Loaded* a, const Loaded* b) { return a->file.name < b->file.name; });
  return _keep(folder, in_order);
}

bool Retrieval::_keep(Folder& folder, const std::vector<Loaded*>& loaded) {
  bool changed = false;
  std::size_t indexed = 0;
  // Into an empty folder each file goes at the end, without a search.
  const bool fresh = folder.files.empty();
  for (Loaded* result : loaded) {
    std::string& name = result->file.name;
    auto slot = fresh ? folder.files.end() : folder.files.find(name);
    if (result->gone) {
      // Gone between the listing and the read: simply absent.
      if (slot != folder.files.end()) {
        folder.files.erase(slot);
        changed = true;
      }
      folder.failed.erase(name);
      continue;
    }
    if (result->entry) {
      ++indexed;
      if (!fresh) folder.failed.erase(name);
    } else {
      folder.failed.insert(name);
    }
    if (slot == folder.files.end()) {
      folder.files.emplace_hint(slot, std::move(name),
                                Slot{result->file.stamp, std::move(result->entry)});
      changed = true;
      continue;
    }
    const auto& old = slot->second.entry;
    const bool same = (!old && !result->entry) ||
                      (old && result->entry && old->revision == result->entry->revision);
    // The same revision means the same text, so the entry already held stays valid.
    slot->second.stamp = result->file.stamp;
    if (!same) slot->second.entry = std::move(result->entry);
    changed |= !same;
  }
  loads_ += indexed;
  return changed;
}

bool Retrieval::_scan(Folder& folder) {
  const fs::Path base = store.root() / folder.name;
  bool changed = false;
  // Files whose stamps differ from what the slots hold, and files that failed last time (a
  // failure is never cached).
  std::vector<fs::StampedEntry> load;
  const auto unchanged = [&](const std::string& name, const fs::Stamp& stamp) {
    auto slot = folder.files.find(name);
    return slot != folder.files.end() && slot->second.entry && slot->second.stamp == stamp;
  };
  if (folder.full || folder.wd < 0) {
    if (folder.files.empty()) {
      // Nothing held yet, so every file is read, and its stamp is taken from the open file.
      folder.pending.clear();
      const bool loaded = _load_listing(folder);
      folder.full = false;
      return loaded;
    }
    std::vector<fs::StampedEntry> listed;
    try {
      listed = fs::list_stamped(base, record_name);
    } catch (const Failure&) {
      listed.clear();  // a folder that cannot be listed holds nothing to index
    }
    std::sort(listed.begin(), listed.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    // Slots the listing no longer has are gone.
    auto slot = folder.files.begin();
    auto file = listed.begin();
    while (slot != folder.files.end()) {
      while (file != listed.end() && file->name < slot->first) ++file;
      if (file != listed.end() && file->name == slot->first) {
        ++slot;
        continue;
      }
      folder.failed.erase(slot->first);
      slot = folder.files.erase(slot);
      changed = true;
    }
    for (auto& entry : listed)
      if (!unchanged(entry.name, entry.stamp)) load.push_back(std::move(entry));
    // Whatever was reported before this listing is in it. Should the load give up, the next
    // scan lists the folder again.
    folder.pending.clear();
    const bool loaded = _load(folder, std::move(load));
    folder.full = false;
    return loaded || changed;
  }
  std::set<std::string> names = std::move(folder.pending);
  folder.pending.clear();
  names.insert(folder.failed.begin(), folder.failed.end());
  for (const auto& name : names) {
    std::optional<fs::Stamp> stamp;
    try {
      stamp = fs::stamp(base / name);
    } catch (const Failure&) {
      folder.full = true;
      return _scan(folder) || changed;
    }
    if (!stamp) {
      if (folder.files.erase(name) != 0) changed = true;
      folder.failed.erase(name);
    } else if (!unchanged(name, *stamp)) {
      load.push_back({name, *stamp});
    }
  }
  return _load(folder, std::move(load)) || changed;
}

void Retrieval::_notice_changes() {
  State& s = *state_;
  if (!s.watching) return;
  for (auto& folder : s.folders) {
    if (folder.wd >= 0) continue;
    folder.wd = s.watch.add(store.root() / folder.name);
    folder.full = true;  // whatever happened before the watch began is unknown
  }
  const bool read = s.watch.drain([&](int wd, std::uint32_t mask, std::string_view name) {
    if (mask & IN_Q_OVERFLOW) {
      for (auto& folder : s.folders) folder.full = true;
      return;
    }
    for (auto& folder : s.folders) {
      if (folder.wd != wd || wd < 0) continue;
      if (mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
        // The folder itself went away or moved: watch its name afresh next time.
        if (!(mask & IN_IGNORED)) s.watch.remove(wd);
        folder.wd = -1;
        folder.full = true;
      } else if (record_name(name)) {
        folder.pending.emplace(name);
        if (folder.pending.size() > MAX_PENDING) {
          folder.full = true;
          folder.pending.clear();
        }
      }
    }
  });
  if (!read) {
    s.watch.close();
    s.watching = false;
    for (auto& folder : s.folders) {
      folder.wd = -1;
      folder.full = true;
    }
  }
}

std::shared_ptr<const Retrieval::Snapshot> Retrieval::_snapshot(const Json& archived) {
  State& s = *state_;
  std::lock_guard<std::recursive_mutex> guard(s.mutex);
  const std::size_t scope = archived == true ? 1 : archived == "all" ? 2 : 0;
  std::vector<Folder*> folders;
  if (scope != 1) folders.push_back(&s.folders[0]);
  if (scope != 0) folders.push_back(&s.folders[1]);

  _notice_changes();
  for (Folder* folder : folders)
    if (_scan(*folder)) ++folder->generation;

  auto& cached = s.scopes[scope];
  // Only the folders in scope decide whether the scope's snapshot is still current.
  const std::array<std::uint64_t, 2> generations = {scope != 1 ? s.folders[0].generation : 0,
                                                    scope != 0 ? s.folders[1].generation : 0};
  if (!cached.snapshot || cached.generations != generations) {
    auto snapshot = std::make_shared<Snapshot>();
    Snapshot& made = *snapshot;
    std::size_t count = 0;
    for (const Folder* folder : folders) count += folder->files.size();

    // The version is the digest of a JSON list of [folder, id, revision] triples and issues,
    // hashed in pieces so that the list is never held whole.
    const auto version = [&]() {
      crypto::Sha256 digest;
      std::string versioned = "[";
      bool first = true;
      const auto next = [&]() {
        if (!first) versioned += ',';
        first = false;
        if (versioned.size() > 65536) {
          digest.update(versioned);
          versioned.clear();
        }
      };
      std::vector<std::pair<const Folder*, std::string_view>> failed;
      for (const Folder* folder : folders) {
        for (const auto& [name, slot] : folder->files) {
          if (!slot.entry) {
            failed.emplace_back(folder, name);
            continue;
          }
          next();
          // Identifiers and revisions need no escaping: the store admits [A-Za-z0-9_-] only.
          versioned += "[\"";
          versioned += folder->name;
          versioned += "\",\"";
          versioned += slot.entry->id;
          versioned += "\",\"";
          crypto::hex_append(versioned, std::string_view(slot.entry->revision.data(),
                                                         slot.entry->revision.size()));
          versioned += "\"]";
        }
      }
      for (const auto& [folder, name] : failed) {
        Json issue = Json::object();
        issue["id"] = printable(name.substr(0, name.size() - 3));
        issue["folder"] = folder->name;
        issue["code"] = "unreadable_record";
        issue["message"] = ISSUE_MESSAGE;
        next();
        versioned += _json(issue);
        made.issues.push_back(std::move(issue));
      }
      versioned += ']';
      digest.update(versioned);
      made.version = digest.hex_digest();
    };

    // The items in folder and name order, then the order their texts lie in memory.
    const auto arrange = [&]() {
      auto& items = made.items;
      // Sized up front: growing these by doubling would briefly hold twice the memory.
      items.reserve(count);
      made.signatures.reserve(count);
      if (count >= PARALLEL_LOADS) {
        prefault(items.data(), count * sizeof(items[0]));
        prefault(made.signatures.data(), count * sizeof(made.signatures[0]));
      }
      for (const Folder* folder : folders)
        for (const auto& [name, slot] : folder->files)
          if (slot.entry) items.push_back(slot.entry);
      made.scan.resize(items.size());
      for (std::size_t i = 0; i < items.size(); ++i) made.scan[i] = static_cast<std::uint32_t>(i);
      std::sort(made.scan.begin(), made.scan.end(), [&](std::uint32_t a, std::uint32_t b) {
        return std::less<const char*>()(items[a]->folded.get(), items[b]->folded.get());
      });
      made.scanned.reserve(items.size());
      for (const std::uint32_t i : made.scan) {
        made.scanned.push_back(items[i].get());
        made.signatures.push_back(items[i]->signature);
      }
    };

    // Two walks over the same slots, side by side when there are many.
    side_by_side(version, arrange, count >= PARALLEL_LOADS);
    cached.snapshot = std::move(snapshot);
    cached.generations = generations;
  }
  s.last_issues = cached.snapshot->issues;
  s.last_version = cached.snapshot->version;
  s.last_checked = now();
  return cached.snapshot;
}

void Retrieval::warm() {
  std::lock_guard<std::recursive_mutex> guard(state_->mutex);
  if (stop_) return;
  state_->warming = true;
  try {
    // The relevance order (its ties) is wanted by the first search as well.
    _snapshot(false)->rank(0);
  } catch (const std::exception&) {
    // The first search reads the vault again and reports what it finds.
  }
  state_->warming = false;
}

// ---- Orders ----

const std::vector<std::uint32_t>& Retrieval::Snapshot::rank(int order) const {
  std::call_once(once_[order], [&]() {
    const std::size_t n = items.size();
    std::vector<std::uint32_t> sorted(n);
    for (std::size_t i = 0; i < n; ++i) sorted[i] = static_cast<std::uint32_t>(i);
    // Ties go by identifier, then folder name ("archive" before "records").
    const auto tie = [&](std::uint32_t a, std::uint32_t b) {
      const auto& x = *items[a];
      const auto& y = *items[b];
      if (x.id != y.id) return x.id < y.id;
      return x.archived && !y.archived;
    };
    const auto before = [&](std::uint32_t a, std::uint32_t b) {
      const auto& x = *items[a];
      const auto& y = *items[b];
      switch (order) {
        case 1:
          if (x.field(0) != y.field(0)) return x.field(0) < y.field(0);
          break;
        case 2:
          if (x.updated_key() != y.updated_key()) return x.updated_key() > y.updated_key();
          break;
        case 3:
          if (x.created_text != y.created_text) return x.created_text > y.created_text;
          break;
        default:
          break;
      }
      return tie(a, b);
    };
    // Items come in folder and file-name order, which is often the identifier order already.
    if (!std::is_sorted(sorted.begin(), sorted.end(), before))
      std::sort(sorted.begin(), sorted.end(), before);
    auto& rank = ranks_[order];
    rank.resize(n);
    for (std::size_t position = 0; position < n; ++position)
      rank[sorted[position]] = static_cast<std::uint32_t>(position);
  });
  return ranks_[order];
}

}  // namespace tessalin
