// The store under stress: a failure at every file operation of each writing call, many processes
// racing on one record (writers and MCP servers), writers killed at random moments, and record
// files damaged on disk.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "tessalin/accounts/accounts.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/platform/json.hpp"
#include "tessalin/platform/text.hpp"
#include "tessalin/retrieval/retrieval.hpp"
#include "tessalin/store/store.hpp"
#include "tests/support/child.hpp"
#include "tests/support/support.hpp"

extern char** environ;

namespace tessalin {
namespace {

namespace fault = platform::fs::fault;
using platform::crypto::sha256_hex;
using testing::Child;
using testing::entries;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

const std::string MODEL_FILE = ".tsl-model.json";
const std::string CHANGED_ON_DISK = "This note changed on disk. Your draft has been kept.";

// Every file of the vault except lock files, by path relative to the root, with its bytes.
std::map<std::string, std::string> vault_files(const std::filesystem::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().extension() == ".lock") continue;
    files[std::filesystem::relative(entry.path(), root).string()] = read_bytes(entry.path());
  }
  return files;
}

Json parse_file(const std::string& bytes) {
  return parse_record_text(platform::text::to_lf(bytes));
}

// ---- a failure at every file operation ----

// One writing call of the store: how to prepare a vault for it, the call, whether its new state
// is in place, and which file contents count as its new state.
struct Operation {
  std::string name;
  std::function<Json(Store&)> prepare;
  std::function<void(Store&, const Json&)> call;
  std::function<bool(Store&, const Json&)> applied;
  // True when `bytes` at `path` (relative to the root) is whole new content of the call; `before`
  // holds the vault's files as they were before the call.
  std::function<bool(const std::string& path, const std::string& bytes, const Json& context,
                     const std::map<std::string, std::string>& before)>
      new_content;
  // Once applied, repeating the call is accepted (approval) or refused; this checks the refusal
  // and is empty when the repeat is accepted.
  std::function<void(Store&, const Json&)> refused_once_applied;
};

// Checks that a repeated call is refused as stale with `message`.
std::function<void(Store&, const Json&)> stale(const std::function<void(Store&, const Json&)>& call,
                                               const std::string& message) {
  return [call, message](Store& store, const Json& context) {
    EXPECT_THROW_KIND(call(store, context), RevisionConflict, message);
  };
}

std::string record_path(const Json& id, const std::string& folder = "records") {
  return folder + "/" + id.get<std::string>() + ".md";
}

// A snapshot in .history/ holds exactly the bytes the record had before, under their digest.
bool is_snapshot_of(const std::string& path, const std::string& bytes, const Json& id,
                    const std::map<std::string, std::string>& before) {
  auto old = before.find(record_path(id));
  return old != before.end() && bytes == old->second &&
         path == ".history/" + id.get<std::string>() + "-" + sha256_hex(bytes) + ".md";
}

const Json OLD_FIELDS = {{"servings", {{"type", "integer"}}}};
const Json NEW_FIELDS = {{"servings", {{"type", "integer"}}}, {"course", {{"type", "string"}}}};

std::vector<Operation> operations() {
  std::vector<Operation> list;
  const auto update = [](Store& store, const Json& record) {
    store.update(record["id"], record["revision"], "New", "after");
  };
  list.push_back(
      {"update", [](Store& store) { return store.ingest("Title", "Body", "Source"); }, update,
       [](Store& store, const Json& record) {
         return store.read(record["id"])["revision"] != record["revision"];
       },
       [](const std::string& path, const std::string& bytes, const Json& record,
          const std::map<std::string, std::string>& before) {
         if (path == record_path(record["id"])) {
           Json now = parse_file(bytes);
           return now["title"] == "New" && platform::text::to_lf(bytes).ends_with("after");
         }
         return is_snapshot_of(path, bytes, record["id"], before);
       },
       stale(update, CHANGED_ON_DISK)});
  list.push_back(
      {"approve",
       [](Store& store) {
         Json target = store.ingest("Target", "Body", "Source");
         Json proposal = store.propose_update(target["id"], "Proposed", "reason", "source");
         return Json{{"target", target}, {"proposal", proposal}};
       },
       [](Store& store, const Json& c) {
         store.review_proposal(c["proposal"]["id"], c["proposal"]["revision"], "approve");
       },
       [](Store& store, const Json& c) {
         return store.read(c["proposal"]["id"], "proposals")["status"] == "approved" &&
                store.read(c["target"]["id"])["body"] == "Proposed";
       },
       [](const std::string& path, const std::string& bytes, const Json& c,
          const std::map<std::string, std::string>& before) {
         if (path == record_path(c["target"]["id"]))
           return platform::text::to_lf(bytes).ends_with("\n---\nProposed") &&
                  parse_file(bytes)["applied_proposal"] == c["proposal"]["id"];
         if (path == record_path(c["proposal"]["id"], "proposals"))
           return parse_file(bytes)["status"] == "approved";
         return is_snapshot_of(path, bytes, c["target"]["id"], before);
       },
       nullptr});
  list.push_back(
      {"archive", [](Store& store) { return store.ingest("Moving", "Body", "Source"); },
       [](Store& store, const Json& record) { store.archive(record["id"], record["revision"]); },
       [](Store& store, const Json& record) {
         return std::filesystem::exists(store.path("archive", record["id"]));
       },
       [](const std::string& path, const std::string& bytes, const Json& record,
          const std::map<std::string, std::string>& before) {
         return path == record_path(record["id"], "archive") &&
                bytes == before.at(record_path(record["id"]));
       },
       // The record is no longer in records/.
       [](Store& store, const Json& record) {
         EXPECT_THROW_KIND(store.archive(record["id"], record["revision"]), NotFound,
                           std::string(std::strerror(ENOENT)) + ": '" +
                               store.path("records", record["id"]).string() + "'");
       }});
  const auto define = [](Store& store, const Json& schema) {
    store.schema_define("recipe", NEW_FIELDS, schema["revision"]);
  };
  list.push_back({"schema_define",
                  [](Store& store) {
                    store.schema_define("recipe", OLD_FIELDS);
                    return store.schema_get();
                  },
                  define,
                  [](Store& store, const Json&) {
                    return store.schema_get()["kinds"]["recipe"]["fields"] == NEW_FIELDS;
                  },
                  [](const std::string& path, const std::string& bytes, const Json&,
                     const std::map<std::string, std::string>&) {
                    return path == MODEL_FILE &&
                           platform::json::parse(bytes)["kinds"]["recipe"]["fields"] == NEW_FIELDS;
                  },
                  stale(define, "Schema changed; retrieve the current schema first")});
  // The owner's password change rewrites the owner file, then the sessions file.
  constexpr int ITERATIONS = 1000;  // hashing strength is not what this sweep is about
  const auto owner_of = [](const std::string& bytes) { return platform::json::parse(bytes); };
  const auto change = [](Store& store, const Json&) {
    Accounts(store, {}, ITERATIONS).change_password("first password", "second password");
  };
  list.push_back(
      {"change_password",
       [owner_of](Store& store) {
         Accounts(store, {}, ITERATIONS).bootstrap_owner("owner", "first password");
         return owner_of(read_bytes(store.root() / ".auth" / "owner.json"));
       },
       change,
       [owner_of](Store& store, const Json& owner) {
         const Json now = owner_of(read_bytes(store.root() / ".auth" / "owner.json"));
         return now["auth_epoch"] != owner["auth_epoch"];
       },
       [owner_of](const std::string& path, const std::string& bytes, const Json& owner,
                  const std::map<std::string, std::string>&) {
         if (path == ".auth/owner.json") {
           const Json now = owner_of(bytes);
           return now["auth_epoch"] != owner["auth_epoch"] && now["salt"] != owner["salt"] &&
                  now["password_hash"] != owner["password_hash"];
         }
         // No session survives the change.
         return path == ".auth/sessions.json" && owner_of(bytes) == Json::object();
       },
       [](Store& store, const Json&) {
         EXPECT_THROW_KIND(
             Accounts(store, {}, ITERATIONS).change_password("first password", "third password"),
             PermissionDenied, "Incorrect current password");
       }});
  return list;
}

TEST(FailureSweep, EveryFileOperationOfAWritingCallMayFail) {
  for (const auto& operation : operations()) {
    for (const bool persistent : {false, true}) {
      for (std::uint64_t n = 1;; ++n) {
        SCOPED_TRACE(operation.name + (persistent ? " persistent" : " once") + " at " +
                     std::to_string(n));
        ASSERT_LT(n, 300u);
        TempDir dir;
        Store store(dir.path());
        const Json context = operation.prepare(store);
        const auto before = vault_files(store.root());

        fault::reset();
        fault::fail_at(n, persistent);
        bool failed = false;
        try {
          operation.call(store, context);
        } catch (const Failure&) {
          failed = true;
        }
        const bool fired = fault::operations() >= n;
        fault::reset();

        // Every file is whole: as it was, or the call's new content; nothing else appeared.
        const auto after = vault_files(store.root());
        for (const auto& [path, bytes] : before) {
          // Only an archived record leaves its old name.
          if (!after.contains(path)) {
            EXPECT_TRUE(operation.name == "archive" && path == record_path(context["id"])) << path;
          }
        }
        for (const auto& [path, bytes] : after) {
          SCOPED_TRACE(path);
          EXPECT_EQ(path.find(".tmp-"), std::string::npos);
          auto old = before.find(path);
          if (old != before.end() && old->second == bytes) continue;
          EXPECT_TRUE(operation.new_content(path, bytes, context, before));
        }
        const bool applied = operation.applied(store, context);
        if (!fired) {
          // The call ran without a failure: the sweep is over.
          EXPECT_FALSE(failed);
          EXPECT_TRUE(applied);
          RecordProperty(operation.name + (persistent ? "_persistent" : "_once") + "_operations",
                         static_cast<int>(n - 1));
          break;
        }
        EXPECT_TRUE(failed || applied) << "a call that did not throw must be complete";
        if (operation.name == "archive") {
          // One copy, at one of the two names.
          EXPECT_NE(std::filesystem::exists(store.path("records", context["id"])), applied);
        }

        // Repeating the call completes it, or refuses it as stale once it is complete.
        if (applied && operation.refused_once_applied) {
          operation.refused_once_applied(store, context);
        } else {
          EXPECT_NO_THROW(operation.call(store, context));
          EXPECT_TRUE(operation.applied(store, context));
        }
      }
    }
  }
}

// ---- several processes ----

// The snapshots of one record in .history/, parsed; each must be named by the digest of its bytes,
// and nothing else may be there.
std::vector<Json> snapshots_of(const std::filesystem::path& root, const std::string& id) {
  std::vector<Json> snapshots;
  const auto history = root / ".history";
  for (const auto& name : entries(history)) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(name.starts_with(id + "-")) << "nothing but the record's snapshots";
    const std::string bytes = read_bytes(history / name);
    EXPECT_EQ(name, id + "-" + sha256_hex(bytes) + ".md");
    snapshots.push_back(parse_file(bytes));
  }
  return snapshots;
}

// A counter's snapshots hold every count from 0 to total - 1 exactly once: no replaced version is
// missing, and no two writers replaced the same one.
void expect_every_count_once(const std::vector<Json>& snapshots, long total) {
  std::vector<long> values;
  for (const auto& snapshot : snapshots)
    values.push_back(snapshot["properties"]["count"].get<long>());
  std::sort(values.begin(), values.end());
  std::vector<long> expected(total);
  std::iota(expected.begin(), expected.end(), 0L);
  EXPECT_EQ(values, expected) << "every value from 0 to " << total - 1 << " once";
}

// A vault holding one record of kind "counter" with properties.count 0; returns its identifier.
std::string make_counter(Store& store) {
  store.schema_define("counter", {{"count", {{"type", "integer"}}}});
  return store.ingest("Counter", "Counts", "Source", "counter", nullptr, nullptr, "reported",
                      nullptr, Json{{"count", 0}})["id"];
}

// Eight processes add 1 to one property by compare-and-set, retrying on conflicts: no increment
// is lost, and the history holds every replaced version once, each under its own digest.
TEST(Race, EightProcessesCountWithoutLosingAnIncrement) {
  constexpr int WRITERS = 8;
  constexpr int INCREMENTS = 500;
  constexpr int TOTAL = WRITERS * INCREMENTS;
  TempDir dir;
  Store store(dir.path());
  const std::string id = make_counter(store);
  std::vector<std::unique_ptr<Child>> writers;
  for (int i = 0; i < WRITERS; ++i)
    writers.push_back(std::make_unique<Child>(
        std::vector<std::string>{"count", store.root().string(), id, std::to_string(INCREMENTS)}));
  for (auto& writer : writers) writer->start();
  long conflicts = 0;
  for (auto& writer : writers) {
    conflicts += std::stol("0" + writer->line());
    EXPECT_EQ(writer->wait(), 0);
  }
  RecordProperty("conflicts", static_cast<int>(conflicts));

  EXPECT_EQ(store.read(id)["properties"]["count"], TOTAL);
  expect_every_count_once(snapshots_of(store.root(), id), TOTAL);
  EXPECT_EQ(entries(store.root() / "records"), (std::vector<std::string>{id + ".md"}));
}

// A `tessalin serve` process on a vault, past the MCP handshake.
class McpServer {
 public:
  explicit McpServer(const std::filesystem::path& root)
      : process_({"--vault", root.string(), "serve"}, TSL_BINARY) {
    const Json initialize = {{"jsonrpc", "2.0"},
                             {"id", 0},
                             {"method", "initialize"},
                             {"params",
                              {{"protocolVersion", "2025-06-18"},
                               {"capabilities", Json::object()},
                               {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}};
    process_.send(platform::json::line(initialize));
    const std::string answer = process_.line();
    if (answer.empty() || !platform::json::parse(answer).contains("result"))
      throw std::runtime_error("initialize was not answered: " + answer);
    process_.send(R"({"jsonrpc": "2.0", "method": "notifications/initialized"})");
  }

  // The result of one tools/call; throws when the server does not answer it.
  Json call(const std::string& name, const Json& arguments) {
    const Json request = {{"jsonrpc", "2.0"},
                          {"id", ++id_},
                          {"method", "tools/call"},
                          {"params", {{"name", name}, {"arguments", arguments}}}};
    const std::string line = process_.send(platform::json::line(request)) ? process_.line() : "";
    if (line.empty()) throw std::runtime_error("the server ended before answering " + name);
    Json response = platform::json::parse(line);
    if (response["id"] != id_ || !response.contains("result"))
      throw std::runtime_error("not the answer to " + name + ": " + line);
    return response["result"];
  }

  // Closes its input and returns its exit code.
  int finish() {
    process_.start();
    return process_.wait();
  }

 private:
  Child process_;
  long id_ = 0;
};

// What one MCP client of the race saw.
struct Tally {
  long increments = 0;
  long conflicts = 0;
  std::vector<std::string> faults;
};

// Adds 1 to properties.count `increments` times through `server`: read, then organize with the
// revision read, again after a conflict. Runs on its own thread, so faults are collected for the
// test's thread to report.
void count_over_mcp(McpServer& server, const std::string& id, const std::string& actor,
                    long increments, long clients, Tally& tally) {
  try {
    // A conflict needs an increment of another client between this client's read and its update,
    // and each such increment fails at most one of this client's attempts.
    const long max_attempts = increments * clients;
    for (long attempt = 0; tally.increments < increments; ++attempt) {
      if (attempt == max_attempts) {
        tally.faults.push_back("more conflicts than the other clients' increments");
        return;
      }
      const Json read = server.call("read", {{"identifier", id}});
      if (read.value("isError", false)) {
        tally.faults.push_back("read failed: " + platform::json::line(read));
        return;
      }
      const Json& record = read["structuredContent"];
      Json properties = record["properties"];
      properties["count"] = properties["count"].get<long>() + 1;
      const Json result = server.call("organize", {{"identifier", id},
                                                   {"revision", record["revision"]},
                                                   {"properties", properties},
                                                   {"actor", actor}});
      if (!result.value("isError", false)) {
        if (result["structuredContent"]["properties"] != properties)
          tally.faults.push_back("organize returned " + platform::json::line(result));
        ++tally.increments;
        continue;
      }
      const Json& error = result["structuredContent"]["error"];
      if (error["code"] != "revision_conflict" || error["message"] != CHANGED_ON_DISK) {
        tally.faults.push_back("organize failed: " + platform::json::line(result));
        return;
      }
      ++tally.conflicts;
    }
  } catch (const std::exception& failure) {
    tally.faults.push_back(failure.what());
  }
}

// Two MCP servers and a writer process add 1 to one property by compare-and-set, each client the
// same number of times: the servers' tools take the same locks and refuse the same stale revisions
// as the store in another process.
TEST(Race, ServersAndAWriterCountWithoutLosingAnIncrement) {
  constexpr long INCREMENTS = 150;
  constexpr long CLIENTS = 3;
  constexpr long TOTAL = CLIENTS * INCREMENTS;
  ::signal(SIGPIPE, SIG_IGN);  // a server that dies fails its calls instead of the test
  TempDir dir;
  Store store(dir.path());
  const std::string id = make_counter(store);
  McpServer first(store.root()), second(store.root());
  Child writer({"count", store.root().string(), id, std::to_string(INCREMENTS)});
  const std::string writer_actor = "counter-" + std::to_string(writer.pid());

  Tally first_tally, second_tally;
  writer.start();
  std::thread first_thread(count_over_mcp, std::ref(first), id, "server-1", INCREMENTS, CLIENTS,
                           std::ref(first_tally));
  std::thread second_thread(count_over_mcp, std::ref(second), id, "server-2", INCREMENTS, CLIENTS,
                            std::ref(second_tally));
  const long writer_conflicts = std::stol("0" + writer.line());
  EXPECT_EQ(writer.wait(), 0);
  first_thread.join();
  second_thread.join();
  EXPECT_EQ(first.finish(), 0);
  EXPECT_EQ(second.finish(), 0);
  for (const Tally* tally : {&first_tally, &second_tally}) {
    EXPECT_EQ(tally->faults, std::vector<std::string>{});
    EXPECT_EQ(tally->increments, INCREMENTS);
  }
  EXPECT_LE(writer_conflicts, (CLIENTS - 1) * INCREMENTS);
  RecordProperty("conflicts", static_cast<int>(first_tally.conflicts + second_tally.conflicts +
                                               writer_conflicts));

  const Json current = store.read(id);
  EXPECT_EQ(current["properties"]["count"], TOTAL);
  std::vector<Json> versions = snapshots_of(store.root(), id);
  expect_every_count_once(versions, TOTAL);
  // Each version after the first was written by the client named in it: every client's
  // increments are all there.
  versions.push_back(current);
  std::map<std::string, long> by_actor;
  for (const auto& version : versions)
    if (version["properties"]["count"] != 0) ++by_actor[version["updated_by"].get<std::string>()];
  EXPECT_EQ(by_actor,
            (std::map<std::string, long>{
                {"server-1", INCREMENTS}, {"server-2", INCREMENTS}, {writer_actor, INCREMENTS}}));
  EXPECT_EQ(entries(store.root() / "records"), (std::vector<std::string>{id + ".md"}));
}

// ---- writers killed at random moments ----

// What a `crash` writer reported, line by line, checked against the vault after each kill: the
// acknowledged version of every record, the operation announced and not yet acknowledged, and the
// replaced versions whose snapshots are still to be checked.
class CrashLog {
 public:
  // Takes one output line of the writer.
  void take(const std::string& line) {
    SCOPED_TRACE(line);
    std::istringstream in(line);
    std::string op;
    in >> op;
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    if ((op == "create" && words.size() == 2) || (op == "update" && words.size() == 3)) {
      EXPECT_EQ(announced_.op, "") << "the previous operation was acknowledged";
      announced_ = op == "create" ? Announced{op, "", "", words[0], words[1]}
                                  : Announced{op, words[0], words[1], "", words[2]};
      if (op == "update") {
        auto known = records_.find(words[0]);
        ASSERT_NE(known, records_.end()) << "updates only records it made";
        EXPECT_EQ(words[1], known->second.revision) << "it read what was acknowledged last";
      }
    } else if (op == "created" && words.size() == 4) {
      EXPECT_EQ(announced_.op, "create");
      EXPECT_EQ(words[2], announced_.title);
      EXPECT_EQ(words[3], announced_.body);
      EXPECT_FALSE(records_.contains(words[0])) << "new content makes a new record";
      records_[words[0]] = {words[1], words[3]};
      announced_ = {};
    } else if (op == "updated" && words.size() == 3) {
      EXPECT_EQ(announced_.op, "update");
      EXPECT_EQ(words[0], announced_.id);
      EXPECT_EQ(words[2], announced_.body);
      replace(words[0], {words[1], words[2]});
      announced_ = {};
    } else {
      ADD_FAILURE() << "not a line of the crash writer";
    }
  }

  // Checks the vault once the writer is dead: every record file reads, and holds its acknowledged
  // version or the announced one (which then counts as acknowledged); every replaced version has
  // its snapshot; temporaries are not records; no lock file is held.
  void check(Store& store) {
    std::set<std::string> on_disk;
    for (const auto& name : entries(store.root() / "records")) {
      if (name.starts_with(".tmp-")) {
        EXPECT_FALSE(name.ends_with(".md")) << name;
        continue;
      }
      EXPECT_TRUE(name.ends_with(".md")) << name;
      on_disk.insert(name.substr(0, name.size() - 3));
    }
    std::string outcome = announced_.op.empty() ? "between operations" : announced_.op + " undone";
    for (const auto& id : on_disk) {
      SCOPED_TRACE(id);
      Json record;
      try {
        record = store.read(id);
      } catch (const Failure& failure) {
        ADD_FAILURE() << failure.what();
        continue;
      }
      const Version version{record["revision"], record["body"]};
      auto known = records_.find(id);
      if (known != records_.end() && known->second.revision == version.revision) {
        EXPECT_EQ(version.body, known->second.body);
      } else if (known != records_.end() && announced_.op == "update" && announced_.id == id &&
                 version.body == announced_.body) {
        replace(id, version);
        outcome = "update done";
      } else if (known == records_.end() && announced_.op == "create" &&
                 record["title"] == announced_.title && version.body == announced_.body) {
        records_[id] = version;
        outcome = "create done";
      } else {
        ADD_FAILURE() << "neither acknowledged nor announced: " << platform::json::line(record);
      }
    }
    for (const auto& [id, version] : records_)
      EXPECT_TRUE(on_disk.contains(id)) << id << " was acknowledged";
    std::set<std::string> listed;
    for (const auto& record : store.all_records()) listed.insert(record["id"].get<std::string>());
    EXPECT_EQ(listed, on_disk) << "the store lists the record files and nothing else";
    ++outcomes_[outcome];
    announced_ = {};

    for (const auto& [id, version] : replaced_) {
      const auto file = store.root() / ".history" / (id + "-" + version.revision + ".md");
      SCOPED_TRACE(file.filename().string());
      if (!std::filesystem::exists(file)) {
        ADD_FAILURE() << "no snapshot of a replaced version";
        continue;
      }
      const std::string bytes = read_bytes(file);
      EXPECT_EQ(sha256_hex(bytes), version.revision);
      try {
        EXPECT_EQ(record_from_bytes(bytes, id, "records")["body"], version.body);
      } catch (const Failure& failure) {
        ADD_FAILURE() << failure.what();
      }
    }
    snapshots_checked_ += replaced_.size();
    replaced_.clear();

    for (const auto& name : entries(store.root())) {
      if (!name.ends_with(".lock")) continue;
      const int fd = ::open((store.root() / name).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
      ASSERT_GE(fd, 0) << name << ": " << std::strerror(errno);
      EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << name << " is still held";
      ::close(fd);
    }
  }

  // The acknowledged revision of every record.
  std::map<std::string, std::string> revisions() const {
    std::map<std::string, std::string> revisions;
    for (const auto& [id, version] : records_) revisions[id] = version.revision;
    return revisions;
  }
  std::size_t size() const { return records_.size(); }
  const std::map<std::string, int>& outcomes() const { return outcomes_; }
  std::size_t snapshots_checked() const { return snapshots_checked_; }

 private:
  struct Version {
    std::string revision, body;
  };
  struct Announced {
    std::string op, id, revision, title, body;  // op is empty when nothing is announced
  };

  // A record moves on to a new version; the one it replaced must be kept in .history/.
  void replace(const std::string& id, const Version& version) {
    replaced_.emplace_back(id, records_[id]);
    records_[id] = version;
  }

  std::map<std::string, Version> records_;
  Announced announced_;
  std::vector<std::pair<std::string, Version>> replaced_;
  std::map<std::string, int> outcomes_;
  std::size_t snapshots_checked_ = 0;
};

// A writer that creates and updates records is killed at a random moment a thousand times, and
// restarted on the same vault each time: after every kill the vault holds exactly what the writer
// was told, or the one operation it was in the middle of.
TEST(Crash, KilledWritersLeaveTheVaultWhole) {
  constexpr int ROUNDS = 1000;
  // The vault may hold one more record every few rounds, so that creates are killed too while
  // every round still reads all records cheaply.
  const auto records_allowed = [](int round) { return 1 + round / 16; };
  TempDir dir;
  Store store(dir.path());
  std::mt19937 random(20261216);
  CrashLog log;
  for (int round = 0; round < ROUNDS && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Child writer({"crash", store.root().string(), "r" + std::to_string(round),
                  std::to_string(records_allowed(round))});
    writer.start();
    for (int i = 0, lines = static_cast<int>(random() % 2); i <= lines; ++i) {
      const std::string line = writer.line();
      ASSERT_NE(line, "") << "the writer ended before it was killed";
      log.take(line);
    }
    ::usleep(random() % 3000);  // lands the kill at a different step each round
    writer.kill();
    ASSERT_EQ(writer.wait(), 128 + SIGKILL);
    for (std::string line = writer.line(); !line.empty(); line = writer.line()) log.take(line);
    log.check(store);
    EXPECT_LE(log.size(), static_cast<std::size_t>(records_allowed(round)));
  }
  for (const auto& [outcome, rounds] : log.outcomes()) RecordProperty(outcome, rounds);
  RecordProperty("snapshots_checked", static_cast<int>(log.snapshots_checked()));

  // Every snapshot left behind, including those of updates killed before their swap, is whole
  // and named by its digest.
  const auto revisions = log.revisions();
  for (const auto& name : entries(store.root() / ".history")) {
    SCOPED_TRACE(name);
    if (name.starts_with(".tmp-")) continue;
    const std::string bytes = read_bytes(store.root() / ".history" / name);
    const std::string id = name.substr(0, name.rfind('-'));
    EXPECT_TRUE(revisions.contains(id));
    EXPECT_EQ(name, id + "-" + sha256_hex(bytes) + ".md");
    EXPECT_NO_THROW(record_from_bytes(bytes, id, "records"));
  }
  // A store opened afresh updates every record at once.
  Store fresh(dir.path());
  ASSERT_GT(revisions.size(), 0u);
  EXPECT_LE(revisions.size(), static_cast<std::size_t>(records_allowed(ROUNDS - 1)));
  for (const auto& [id, revision] : revisions)
    EXPECT_EQ(fresh.update(id, revision, "After", "after the crashes")["body"],
              "after the crashes");
}

// ---- damage on disk ----

// A damaged record file never reads as the record it was: reading refuses it with a failure kind,
// or gives the damaged text under a new revision.
TEST(Corruption, DamagedRecordsNeverKeepTheirRevision) {
  TempDir dir;
  Store store(dir.path());
  constexpr int HEALTHY = 20;
  for (int i = 0; i < HEALTHY; ++i)
    store.ingest("Untouched " + std::to_string(i), "A sound body", "Source");
  std::mt19937 random(20261215);
  int refused = 0, changed = 0;
  for (int i = 0; i < 100; ++i) {
    const Json record = store.ingest("Record " + std::to_string(i),
                                     "Body of record " + std::to_string(i) + "\nwith two lines",
                                     "Source", "research", Json{"tag"});
    SCOPED_TRACE(record["id"].get<std::string>());
    const auto file = store.path("records", record["id"]);
    const std::string original = read_bytes(file);
    std::string damaged;
    // Flips that only turn LF into CR leave the same text after line-ending folding: draw again.
    do {
      damaged = original;
      for (int flips = 1 + static_cast<int>(random() % 3); flips > 0; --flips)
        damaged[random() % damaged.size()] ^= static_cast<char>(1 + random() % 255);
    } while (platform::text::to_lf(damaged) == platform::text::to_lf(original));
    write_bytes(file, damaged);
    try {
      const Json read = store.read(record["id"]);
      ++changed;
      EXPECT_NE(read["revision"], record["revision"]);
      EXPECT_EQ(read["revision"], sha256_hex(platform::text::to_lf(damaged)));
    } catch (const Failure&) {
      ++refused;
    }
  }
  RecordProperty("refused", refused);
  RecordProperty("read_changed", changed);
  EXPECT_EQ(refused + changed, 100);

  // Retrieval counts every file the store refuses and keeps serving the others.
  Retrieval retrieval(store);
  const Json health = retrieval.health();
  EXPECT_EQ(health["unreadable_records"], refused);
  EXPECT_EQ(health["active_records"].get<int>() + health["unreadable_records"].get<int>(),
            HEALTHY + 100);
  const Json found = retrieval.search("sound body", 100);
  EXPECT_EQ(found["total"], HEALTHY);
  EXPECT_EQ(found["issues_count"], refused);
  for (const auto& result : found["results"])
    EXPECT_TRUE(result["title"].get<std::string>().starts_with("Untouched ")) << result["title"];
}

}  // namespace
}  // namespace tessalin
