// Per-account chat history: read, shape checks and the atomic whole-file save.
#include "tessalin/chat/chat_history.hpp"

#include <fcntl.h>

#include <mutex>
#include <set>

#include "tessalin/errors.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/platform/text.hpp"
#include "tessalin/store/store.hpp"

namespace tessalin {

namespace {

namespace fs = platform::fs;
namespace text = platform::text;

constexpr std::size_t MAX_THREAD_ID = 100;
constexpr std::size_t MAX_TITLE = 250;

const char* const UNSAFE = "Unsafe conversation history storage";
const char* const BAD_TABS = "Invalid open conversation tabs";

// Shared by every ChatHistory: the routes make one per request.
std::recursive_mutex& _history_lock() {
  // A function-local static is built on first use, and C++ makes that safe when two threads arrive
  // together. Being recursive, the lock can be taken again by a thread that already holds it.
  static std::recursive_mutex lock;
  return lock;
}

// Revision 0 is what an account's first save must send back; that save then stores revision 1.
Json _empty_state() {
  Json state = Json::object();
  state["revision"] = 0;
  state["threads"] = Json::array();
  state["tabs"] = Json::array();
  state["active"] = nullptr;
  return state;
}

// Both bounds are inclusive. The null that value() yields for a missing member is no string, so a
// low bound of 0 admits an empty title but not an absent one.
bool _text_between(const Json& value, std::size_t low, std::size_t high) {
  if (!value.is_string()) return false;
  const std::size_t length = text::length(value.get_ref<const std::string&>());
  return length >= low && length <= high;
}

// The thread identifiers, after checking every thread and message.
std::set<std::string> _check_threads(const Json& threads) {
  std::set<std::string> ids;
  for (const Json& thread : threads) {
    // A thread that is not an object gets a null identifier and fails the next test, so the later
    // value() and find() calls run only on objects.
    const Json id = thread.is_object() ? thread.value("id", Json()) : Json();
    if (!_text_between(id, 1, MAX_THREAD_ID) || !ids.insert(id.get<std::string>()).second)
      throw InvalidRequest("Invalid conversation identifier");
    const Json title = thread.value("title", Json());
    const auto messages = thread.find("messages");
    if (!_text_between(title, 0, MAX_TITLE) || messages == thread.end() || !messages->is_array())
      throw InvalidRequest("Invalid conversation");
    for (const Json& message : *messages) {
      // A null role matches neither name, and the || then stops before value() is called on
      // something that is not an object.
      const Json role = message.is_object() ? message.value("role", Json()) : Json();
      if ((role != "user" && role != "assistant") ||
          !message.value("content", Json()).is_string())
        throw InvalidRequest("Invalid conversation message");
    }
  }
  return ids;
}

// With ids {a, b}, tabs [a, a] fails on the second insert, while tabs [a] with active b passes,
// because active is looked up among the threads.
void _check_tabs(const Json& tabs, const Json& active, const std::set<std::string>& ids) {
  std::set<std::string> seen;
  for (const Json& tab : tabs) {
    if (!tab.is_string() || !ids.contains(tab.get<std::string>()) ||
        !seen.insert(tab.get<std::string>()).second)
      throw InvalidRequest(BAD_TABS);
  }
  if (!active.is_null() && (!active.is_string() || !ids.contains(active.get<std::string>())))
    throw InvalidRequest(BAD_TABS);
}

// The history folder, made owner-only when absent; a link in its place is refused.
void _ensure_folder(const std::filesystem::path& folder) {
  if (fs::is_symlink(folder)) throw InvalidRequest(UNSAFE);
  if (!fs::stamp(folder)) fs::make_dirs(folder, 0700);
  // Checked again so that a link that appeared during the creation is refused too.
  if (fs::is_symlink(folder)) throw InvalidRequest(UNSAFE);
}

// Writes a ".pending-" temporary in the folder, forces it to stable storage and renames it over
// the account's file; the temporary goes whatever fails.
void _replace(const std::filesystem::path& folder, const std::filesystem::path& file,
              std::string_view data) {
  // The temporary shares the folder with its target, since a rename is atomic only within one file
  // system.
  const std::filesystem::path temporary =
      folder / (".pending-" + platform::crypto::hex(platform::crypto::random_bytes(12)));
  try {
    {
      fs::Fd fd = fs::open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
      fs::write_all(fd.get(), data, temporary);
      fs::sync(fd.get(), temporary);
    }
    // Renaming before the sync could, after a crash, leave the account's name on incomplete data.
    fs::rename(temporary, file);
  } catch (...) {
    fs::remove_temp(temporary);
    throw;
  }
  // The rename changes the folder itself, which needs its own sync to last.
  fs::fsync_dir(folder);
}

}  // namespace

ChatHistory::ChatHistory(Store& store) : folder_(store.root() / ".chat-history") {}

// A hexadecimal digest holds no slash or dot, so no identifier can steer the path out of the
// folder.
std::filesystem::path ChatHistory::_file(const std::string& user) const {
  return folder_ / (platform::crypto::sha256_hex(user) + ".json");
}

// The caller must hold _history_lock().
Json ChatHistory::_read_locked(const std::string& user) {
  if (fs::is_symlink(folder_)) throw InvalidRequest(UNSAFE);
  const std::filesystem::path file = _file(user);
  if (fs::is_symlink(file)) throw InvalidRequest(UNSAFE);
  if (!fs::stamp(file)) return _empty_state();
  return platform::json::parse(fs::read_file(file, true, MAX_HISTORY_BYTES));
}

Json ChatHistory::read(const std::string& user) {
  std::lock_guard<std::recursive_mutex> guard(_history_lock());
  return _read_locked(user);
}

Json ChatHistory::save(const std::string& user, const Json& fields) {
  std::lock_guard<std::recursive_mutex> guard(_history_lock());
  const Json current = _read_locked(user);
  const Json current_revision = current.is_object() ? current.value("revision", Json(0)) : Json(0);
  // A named object lets `given` bind to either operand without copying the whole history.
  const Json empty = Json::object();
  const Json& given = fields.is_object() ? fields : empty;
  // Say two windows read revision 4: the first save stores 5, and the second still sends 4 and is
  // refused. A missing revision is null and does not equal a number either.
  if (given.value("revision", Json()) != current_revision)
    throw RevisionConflict(
        "Conversation history changed in another window. Reload before saving.");

  const Json threads = given.value("threads", Json());
  const Json tabs = given.value("tabs", Json());
  if (!threads.is_array() || threads.size() > MAX_THREADS || !tabs.is_array())
    throw InvalidRequest("Invalid conversation state");
  const std::set<std::string> ids = _check_threads(threads);
  const Json active = given.value("active", Json());
  _check_tabs(tabs, active, ids);

  // The comparison above accepts any equal values, but the increment needs an integer.
  if (!current_revision.is_number_integer()) throw InvalidRequest("Invalid conversation state");
  const std::int64_t revision = current_revision.get<std::int64_t>() + 1;
  // Only these four members are stored; others in `fields` are dropped, while extra members inside
  // a thread are kept.
  Json state = Json::object();
  state["revision"] = revision;
  state["threads"] = threads;
  state["tabs"] = tabs;
  state["active"] = active;
  // The encoded bytes are held to the limit that _read_locked passes to read_file, so a saved
  // history can be read back.
  const std::string encoded = platform::json::line(state);
  if (encoded.size() > MAX_HISTORY_BYTES)
    throw InvalidRequest(
        "Conversation history exceeds 10 MB. Export older conversations before adding more.");

  // The folder is made only after every check has passed, so a refused save creates nothing.
  _ensure_folder(folder_);
  _replace(folder_, _file(user), encoded);
  return Json::object({{"revision", revision}});
}

}  // namespace tessalin
