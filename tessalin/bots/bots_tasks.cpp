// The owner's tasks: the task table, submission with its reservation, status and stop.
#include <chrono>
#include <cstdint>

#include "tessalin/bots/bots.hpp"
#include "tessalin/bots/bots_internal.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/platform/sqlite.hpp"
#include "tessalin/platform/text.hpp"
#include "tessalin/store/store.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <sys/stat.h>

#include <cerrno>

namespace tessalin {

namespace json = platform::json;
namespace text = platform::text;
using platform::sqlite::Database;
using platform::sqlite::Statement;
using platform::sqlite::Transaction;

namespace {

constexpr std::chrono::seconds TABLE_WAIT{15};
constexpr std::size_t MAX_TASK_INPUT = 16000;

// The id alone is the primary key, so it is unique across owners, not just within one. runtime_id
// stays NULL until the runtime has accepted a run, and result holds the runtime's latest status
// answer as JSON text.
const char* const SCHEMA =
    "CREATE TABLE IF NOT EXISTS tasks (id TEXT PRIMARY KEY, owner TEXT NOT NULL, bot TEXT NOT "
    "NULL, fingerprint TEXT NOT NULL, prompt TEXT NOT NULL, runtime_id TEXT, status TEXT NOT "
    "NULL, created REAL NOT NULL, updated REAL NOT NULL, result TEXT, UNIQUE(owner, id))";
// _row reads these by position, so a change of order here must be made there too.
const char* const COLUMNS =
    "id, owner, bot, fingerprint, prompt, runtime_id, status, created, updated, result";

// Wall-clock seconds since the epoch: the values are stored and compared by other processes later,
// which a steady clock would not allow.
double _now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The task table of the vault, its folder made private when missing; a link in place of the
// folder or the file is refused.
class TaskTable {
 public:
  // _folder runs inside the initializer, so the folder exists and has been checked before SQLite
  // opens the file in it.
  explicit TaskTable(const std::filesystem::path& root)
      : database_(_folder(root) / "tasks.sqlite3", TABLE_WAIT) {
    database_.exec(SCHEMA);
  }
  Database& db() { return database_; }

 private:
  Database database_;

  static std::filesystem::path _folder(const std::filesystem::path& root) {
    const std::filesystem::path folder = root / ".bots";
    // An existing folder is the normal case and also covers two processes creating it at once. The
    // mode applies only to a folder made here.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw_system_error(errno, folder);
    // mkdir reports EEXIST for a link as well, so a link has to be looked for separately.
    if (platform::fs::is_symlink(folder))
      throw_system_error(ELOOP, folder.string());
    return folder;
  }
};

Json _row(const Statement& statement) {
  Json row = Json::object();
  row["id"] = statement.text(0);
  row["owner"] = statement.text(1);
  row["bot"] = statement.text(2);
  row["fingerprint"] = statement.text(3);
  row["prompt"] = statement.text(4);
  row["runtime_id"] = statement.is_null(5) ? Json() : Json(statement.text(5));
  row["status"] = statement.text(6);
  row["created"] = statement.real(7);
  row["updated"] = statement.real(8);
  row["result"] = statement.is_null(9) ? Json() : Json(statement.text(9));
  return row;
}

// The owner is part of the condition, so another owner's task looks exactly like one that does not
// exist.
std::optional<Json> _find(Database& db, std::string_view owner, std::string_view task_id) {
  Statement select(db, std::string("SELECT ") + COLUMNS + " FROM tasks WHERE id = ? AND owner = ?");
  select.bind(1, task_id).bind(2, owner);
  if (!select.step()) return std::nullopt;
  return _row(select);
}

// NULL and empty both mean that no run is known. The WHERE clause in _mark_unknown states the same
// rule in SQL, and the two must agree.
bool _has_run(const Json& row) {
  return row["runtime_id"].is_string() && !row["runtime_id"].get_ref<const std::string&>().empty();
}

// status stops asking the runtime once one of these is stored; other words, "unknown" among them,
// leave the task open to a refresh.
bool _terminal(const std::string& status) {
  return status == "completed" || status == "failed" || status == "cancelled" ||
         status == "interrupted";
}

// A status as the runtime reported it, kept as text.
std::string _status_text(const Json& answer, const char* fallback) {
  const auto status = answer.find("status");
  if (status == answer.end() || status->is_null()) return fallback;
  if (status->is_string()) return status->get<std::string>();
  // A status that is not text is kept in its JSON form, so the number 3 is stored as "3".
  return json::line(*status);
}

// A canonical UUID: 8-4-4-4-12 lower-case hex digits.
bool _canonical_uuid(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& id = value.get_ref<const std::string&>();
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    // The hyphens follow groups of 8, 4, 4 and 4 digits, which puts them at indexes 8, 13, 18 and
    // 23. Refusing upper case gives each UUID one spelling, so it cannot name two rows.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// Records that a submission failed without a known run, which lets a repeat take over at once
// instead of waiting for the reservation to age. A row that has a run by now, say from a
// concurrent repeat, is left alone so that its state is not overwritten.
void _mark_unknown(const std::filesystem::path& root, std::string_view owner,
                   std::string_view task_id) {
  TaskTable table(root);
  Transaction transaction(table.db());
  Statement update(table.db(),
                   "UPDATE tasks SET status = 'unknown', updated = ? WHERE id = ? AND owner = ? "
                   "AND (runtime_id IS NULL OR runtime_id = '')");
  update.bind(1, _now()).bind(2, task_id).bind(3, owner);
  update.step();
  transaction.commit();
}

}  // namespace

// Leaves out owner, fingerprint and runtime_id. A stored result that does not parse is shown as
// null, so it cannot make the whole task unreadable.
Json Bots::_status_view(const Json& row) const {
  Json result;
  if (row["result"].is_string() && !row["result"].get_ref<const std::string&>().empty()) {
    try {
      result = json::parse(row["result"].get_ref<const std::string&>());
    } catch (const InvalidRequest&) {
      result = nullptr;
    }
  }
  Json view = Json::object();
  for (const char* name : {"id", "bot", "prompt", "status", "created", "updated"})
    view[name] = row[name];
  view["result"] = std::move(result);
  return view;
}

Json Bots::tasks(std::string_view owner, std::string_view bot) {
  // Called for its check alone: an unconfigured bot throws NotFound before the table is opened.
  config(bot);
  TaskTable table(store_.root());
  Transaction transaction(table.db());
  // Ordering by id as well settles ties, so tasks created at the same moment keep one order from
  // call to call.
  Statement select(table.db(),
                   "SELECT id, bot, status, created, updated, prompt FROM tasks WHERE owner = ? "
                   "AND bot = ? ORDER BY created DESC, id DESC LIMIT ?");
  select.bind(1, owner).bind(2, bot).bind(3, static_cast<std::int64_t>(MAX_TASKS_LISTED));
  Json listed = Json::array();
  while (select.step()) {
    Json task = Json::object();
    task["id"] = select.text(0);
    task["bot"] = select.text(1);
    task["status"] = select.text(2);
    task["created"] = select.real(3);
    task["updated"] = select.real(4);
    task["prompt"] = select.text(5);
    listed.push_back(std::move(task));
  }
  transaction.commit();
  return Json::object({{"tasks", std::move(listed)}});
}

// Gives the full row, runtime_id included, because status and stop need it to address the run.
Json Bots::task(std::string_view owner, std::string_view task_id) {
  TaskTable table(store_.root());
  Transaction transaction(table.db());
  std::optional<Json> row = _find(table.db(), owner, task_id);
  transaction.commit();
  if (!row) throw NotFound("Task not found");
  return std::move(*row);
}

// Works in three steps: reserve the row in one transaction, call the runtime with no transaction
// open, then store the run in a second transaction. The reservation comes first so that concurrent
// repeats find a row instead of starting a second submission.
Json Bots::submit(std::string_view owner, std::string_view bot, const Json& fields) {
  if (!fields.is_object()) throw InvalidRequest("Only task ID and input are accepted");
  for (const auto& [name, value] : fields.items())
    if (name != "id" && name != "input") throw InvalidRequest("Only task ID and input are accepted");
  const Json id = fields.value("id", Json());
  if (!_canonical_uuid(id)) throw InvalidRequest("Task ID must be a canonical UUID");
  const Json input = fields.value("input", Json());
  {
    bool fits = input.is_string() && text::valid_utf8(input.get_ref<const std::string&>());
    if (fits) {
      // Only the measured length ignores surrounding blanks, so a prompt of blanks alone is
      // refused; the prompt itself is stored and sent untrimmed.
      const std::size_t length = text::length(text::trim(input.get_ref<const std::string&>()));
      fits = length >= 1 && length <= MAX_TASK_INPUT;
    }
    if (!fits) throw InvalidRequest("Task input must contain 1–16000 characters");
  }
  const std::string task_id = id.get<std::string>();
  const std::string prompt = input.get<std::string>();
  // Looked up before the reservation, so an unknown bot leaves no row behind.
  const Json entry = config(bot);
  std::string fingerprinted(bot);
  // The separator keeps the parts distinct: without it, bot "a" with prompt "bc" and bot "ab" with
  // prompt "c" would both hash "abc". A bot ID cannot contain a NUL.
  fingerprinted.push_back('\0');
  fingerprinted += prompt;
  const std::string fingerprint = platform::crypto::sha256_hex(fingerprinted);

  // The reservation: one row per id whoever asks at the same time. A repeat finds the row; when
  // that row was never accepted by the runtime and no submission of it can still be under way,
  // the repeat takes the submission over (marking it reserved again, so that the others wait).
  {
    TaskTable table(store_.root());
    Transaction transaction(table.db());
    const double now = _now();
    Statement insert(table.db(),
                     "INSERT OR IGNORE INTO tasks (id, owner, bot, fingerprint, prompt, runtime_id, "
                     "status, created, updated, result) VALUES (?, ?, ?, ?, ?, NULL, 'reserved', "
                     "?, ?, NULL)");
    insert.bind(1, task_id).bind(2, owner).bind(3, bot).bind(4, fingerprint).bind(5, prompt);
    insert.bind(6, now).bind(7, now);
    insert.step();
    // An ignored insert changes no row, so the count tells a new task from a repeat. It must be
    // read before another statement changes it.
    const bool inserted = table.db().changes() == 1;
    std::optional<Json> row = _find(table.db(), owner, task_id);
    // The row is missing here when the ID belongs to another owner, since _find filters by owner.
    // A different bot or prompt shows up as a different fingerprint, and both cases get the same
    // answer.
    if (!row || (*row)["fingerprint"] != fingerprint)
      throw InvalidRequest("Task ID already belongs to a different request");
    if (!inserted) {
      const std::string& status = (*row)["status"].get_ref<const std::string&>();
      const double in_flight = 2 * std::chrono::duration<double>(request_timeout).count();
      // With the default 15-second limit in_flight is 30: a reserved row last updated 31 seconds
      // ago may be taken over, one updated 10 seconds ago may not. An "unknown" row qualifies at
      // any age, and a row with a run never does.
      const bool abandoned =
          !_has_run(*row) &&
          (status == "unknown" ||
           (status == "reserved" && now - (*row)["updated"].get<double>() > in_flight));
      if (!abandoned) {
        transaction.commit();
        return _status_view(*row);
      }
      Statement claim(table.db(),
                      "UPDATE tasks SET status = 'reserved', updated = ? WHERE id = ? AND owner = ?");
      // Renewing updated restarts the waiting time. With the old time kept, the next repeat would
      // find the row expired again and submit alongside this one.
      claim.bind(1, now).bind(2, task_id).bind(3, owner);
      claim.step();
    }
    // Committed before the runtime is called, so the table is not locked during slow calls and the
    // reservation outlasts a crash.
    transaction.commit();
  }

  try {
    const Json capabilities = request(entry, "/v1/capabilities");
    const auto features = capabilities.find("features");
    bool runs = false;
    if (features != capabilities.end() && features->is_object()) {
      const auto flag = features->find("run_submission");
      // Only a JSON true counts as support; a missing features object or flag ends in the
      // exception below, which marks the task "unknown".
      runs = flag != features->end() && flag->is_boolean() && flag->get<bool>();
    }
    if (!runs) throw RuntimeUnavailable("Runtime does not support runs");
    // The idempotency key depends on the task ID alone, so a takeover sends the same one as the
    // first attempt.
    const Json answer = request(entry, "/v1/runs", Json::object({{"input", prompt}}), "POST",
                                "tsl-" + task_id);
    const auto run_id = answer.find("run_id");
    if (run_id == answer.end() || !_token_text(*run_id, 200))
      throw RuntimeUnavailable("Runtime did not return a valid run ID");
    TaskTable table(store_.root());
    Transaction transaction(table.db());
    Statement update(table.db(),
                     "UPDATE tasks SET runtime_id = ?, status = ?, updated = ? WHERE id = ? AND "
                     "owner = ?");
    update.bind(1, run_id->get_ref<const std::string&>())
        .bind(2, _status_text(answer, "started"))
        .bind(3, _now())
        .bind(4, task_id)
        .bind(5, owner);
    update.step();
    transaction.commit();
  } catch (const Failure&) {
    try {
      _mark_unknown(store_.root(), owner, task_id);
    } catch (const Failure&) {
      // The submission's own failure is the one to report; the row stays "reserved" and a
      // repeat takes it over once the submission's time has passed.
    }
    // The inner handler has ended by now, so this rethrows the submission's failure, not the one
    // from marking the row.
    throw;
  }
  // Without a refresh this just reads the stored row back and spares a third runtime call.
  return status(owner, task_id, false);
}

// Brings the row up to date from the runtime when that can still change something, then returns
// its view. The bot is looked up in either case, so a task whose bot was removed from the
// configuration gives NotFound even if it has finished.
Json Bots::status(std::string_view owner, std::string_view task_id, bool refresh) {
  Json row = task(owner, task_id);
  const Json entry = config(row["bot"].get_ref<const std::string&>());
  if (!refresh || !_has_run(row) || _terminal(row["status"].get_ref<const std::string&>()))
    return _status_view(row);
  const std::string run = row["runtime_id"].get<std::string>();
  // Asked before the table is opened, so no transaction waits on the network, and a failed call
  // leaves the row as it was.
  const Json answer =
      request(entry, "/v1/runs/" + boost::urls::encode(run, boost::urls::unreserved_chars));
  {
    TaskTable table(store_.root());
    Transaction transaction(table.db());
    Statement update(table.db(),
                     "UPDATE tasks SET status = ?, updated = ?, result = ? WHERE id = ? AND "
                     "owner = ?");
    // An answer without a status stores "unknown", yet submit will not send the task again,
    // because the row still has its run.
    update.bind(1, _status_text(answer, "unknown"))
        .bind(2, _now())
        .bind(3, json::line(answer))
        .bind(4, task_id)
        .bind(5, owner);
    update.step();
    // Read back in the same transaction, so the view shows what was just written. No row means the
    // task was removed during the runtime call.
    std::optional<Json> again = _find(table.db(), owner, task_id);
    transaction.commit();
    if (!again) throw NotFound("Task not found");
    row = std::move(*again);
  }
  return _status_view(row);
}

// Sends the stop for any task with a run, finished or not. The runtime's reply to it is not used;
// the refresh at the end asks for the state, which may not be a terminal one yet.
Json Bots::stop(std::string_view owner, std::string_view task_id) {
  const Json row = task(owner, task_id);
  const Json entry = config(row["bot"].get_ref<const std::string&>());
  // Without a run ID there is nothing to address, even though the runtime may have started the
  // task before its answer was lost.
  if (!_has_run(row)) throw InvalidRequest("Task execution is unknown; cannot safely target a run");
  const std::string run = row["runtime_id"].get<std::string>();
  request(entry, "/v1/runs/" + boost::urls::encode(run, boost::urls::unreserved_chars) + "/stop",
          Json::object(), "POST");
  return status(owner, task_id, true);
}

}  // namespace tessalin
