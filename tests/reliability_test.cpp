// The store under stress: a failure at every file operation of each writing call, many processes
// racing on one record, and record files damaged on disk.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <set>

#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/platform/json.hpp"
#include "tessalin/platform/text.hpp"
#include "tessalin/store.hpp"
#include "tests/support.hpp"

extern char** environ;

namespace tessalin {
namespace {

namespace fault = platform::fs::fault;
using platform::crypto::sha256_hex;
using testing::entries;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

const std::string MODEL_FILE = ".tsl-model.json";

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
       stale(update, "This note changed on disk. Your draft has been kept.")});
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

// A tsl_store_writer process with pipes to its standard input and output.
class Writer {
 public:
  explicit Writer(const std::vector<std::string>& arguments) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> strings{TSL_STORE_WRITER};
    strings.insert(strings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, TSL_STORE_WRITER, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) throw std::runtime_error("cannot start " TSL_STORE_WRITER);
    in_ = in[1];
    out_ = out[0];
  }
  ~Writer() {
    start();
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Closing its standard input releases the writer.
  void start() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // The next line of output without its line feed; empty at the end of the output.
  std::string line() {
    std::string text;
    char c;
    while (::read(out_, &c, 1) == 1 && c != '\n') text += c;
    return text;
  }
  // The exit code, or 128 + the signal that ended it.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

// Eight processes add 1 to one property by compare-and-set, retrying on conflicts: no increment
// is lost, and the history holds every replaced version once, each under its own digest.
TEST(Race, EightProcessesCountWithoutLosingAnIncrement) {
  constexpr int WRITERS = 8;
  constexpr int INCREMENTS = 500;
  constexpr int TOTAL = WRITERS * INCREMENTS;
  TempDir dir;
  Store store(dir.path());
  store.schema_define("counter", {{"count", {{"type", "integer"}}}});
  const std::string id = store.ingest("Counter", "Counts", "Source", "counter", nullptr, nullptr,
                                      "reported", nullptr, Json{{"count", 0}})["id"];
  std::vector<std::unique_ptr<Writer>> writers;
  for (int i = 0; i < WRITERS; ++i)
    writers.push_back(std::make_unique<Writer>(
        std::vector<std::string>{"count", store.root().string(), id, std::to_string(INCREMENTS)}));
  for (auto& writer : writers) writer->start();
  long conflicts = 0;
  for (auto& writer : writers) {
    conflicts += std::stol("0" + writer->line());
    EXPECT_EQ(writer->wait(), 0);
  }
  RecordProperty("conflicts", static_cast<int>(conflicts));

  EXPECT_EQ(store.read(id)["properties"]["count"], TOTAL);
  std::vector<long> values;
  const auto history = store.root() / ".history";
  for (const auto& name : entries(history)) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(name.starts_with(id + "-")) << "nothing but the counter's snapshots";
    const std::string bytes = read_bytes(history / name);
    EXPECT_EQ(name, id + "-" + sha256_hex(bytes) + ".md");
    values.push_back(parse_file(bytes)["properties"]["count"].get<long>());
  }
  std::sort(values.begin(), values.end());
  std::vector<long> expected(TOTAL);
  std::iota(expected.begin(), expected.end(), 0L);
  EXPECT_EQ(values, expected) << "every value from 0 to " << TOTAL - 1 << " once";
  EXPECT_EQ(entries(store.root() / "records"), (std::vector<std::string>{id + ".md"}));
}

// ---- damage on disk ----

// A damaged record file never reads as the record it was: reading refuses it with a failure kind,
// or gives the damaged text under a new revision.
TEST(Corruption, DamagedRecordsNeverKeepTheirRevision) {
  TempDir dir;
  Store store(dir.path());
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
}

}  // namespace
}  // namespace tessalin
