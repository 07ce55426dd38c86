/*
 * Exercises the store's changes to existing records: updating, organizing, proposing, reviewing,
 * archiving and restoring, on a real vault in a temporary folder. Most tests make a record, pass
 * the revision they were given back into the next call, and then compare both the returned Json
 * and the bytes on disk, including the snapshots under `.history`. Refusals are checked by error
 * type and message and by the files staying as they were. Failures are provoked by arming a fault
 * at the nth file operation, by holding locks in forked children, and by racing or killing helper
 * processes. An armed fault must be reset before the checks, since they use files too.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>

#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/fs.hpp"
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

// These texts are matched in full by the tests below, so rewording a message in the store means
// changing it here too.
const std::string CHANGED_ON_DISK = "This note changed on disk. Your draft has been kept.";
const std::string PROPOSAL_CHANGED = "Proposal changed or already reviewed.";
const std::string MOVE_CHANGED = "Record changed; read it again before moving.";
const std::string BAD_ACTOR = "actor must be nonempty text, at most 200 characters";

// Keeps the order in which the record yields its members. Tests compare the whole list, so a
// member that is added, lost or merely moved makes them fail.
std::vector<std::string> keys_of(const Json& record) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  return keys;
}

// The 5 is the length of the separator "\n---\n", so the result starts at the first byte of the
// body. The text must contain that separator. Only its first occurrence counts, which leaves a
// similar line inside the body untouched.
std::string body_of(const std::string& file_text) {
  return file_text.substr(file_text.find("\n---\n") + 5);
}

// A folder that does not exist counts as having no temporaries, because `.history` may not have
// been created yet when a test asks.
bool has_temporary(const std::filesystem::path& folder) {
  if (!std::filesystem::exists(folder)) return false;
  for (const auto& name : entries(folder))
    if (name.starts_with(".tmp-")) return true;
  return false;
}

// Every file of the vault except lock files, by path relative to the root, with its bytes.
std::map<std::string, std::string> vault_files(const std::filesystem::path& root) {
  // The map sorts by path, so two results compare equal whatever order the directory is walked in.
  // Folders are not entered, so an empty folder makes no difference.
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().extension() == ".lock") continue;
    files[std::filesystem::relative(entry.path(), root).string()] = read_bytes(entry.path());
  }
  return files;
}

// Runs `body` in a forked child that a watchdog alarm kills if it hangs; returns its exit code
// (0 when `body` returned), or 128 + the signal that ended it.
int in_child(const std::function<void()>& body, int go_fd = -1) {
  // The child works on a copy of this process's memory: what `body` changes in captured variables
  // is lost, and only files and the exit code reach the parent. Callers therefore check the
  // outcome by reading the store again.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(30);
    if (go_fd >= 0) {
      // The read blocks until the parent sends a byte. End of file or an error exits with 3, which
      // stays distinct from the 1 used for an exception in `body`.
      char byte;
      if (::read(go_fd, &byte, 1) != 1) ::_exit(3);
    }
    // No exception may leave this block, or the child would unwind into its copy of the test
    // runner and carry on with the tests. `_exit` also skips destructors and exit handlers, so the
    // fixture's folder is still the parent's to clean up.
    try {
      body();
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A call that deadlocks is ended by SIGALRM, which is 14 on Linux, so it shows up as 142 and the
  // caller's comparison with 0 fails instead of the run hanging.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Gives each test its own vault and short ways to reach its files. `dir` must stay declared before
// `store`: members are built in order, and the store is opened on the path of `dir` and destroyed
// before it.
class UpdateTest : public ::testing::Test {
 protected:
  TempDir dir;
  Store store{dir.path()};

  // Runs even when an ASSERT leaves a test early, so a fault that was still armed cannot strike in
  // the next test.
  void TearDown() override { fault::reset(); }

  // Calls with equal arguments give the same identifier, as MoveRefusals relies on. Tests that
  // need separate records must pass different titles.
  Json make(const std::string& title = "Title", const std::string& body = "Body",
            const std::string& source = "Source") {
    return store.ingest(title, body, source);
  }
  std::filesystem::path records() const { return store.root() / "records"; }
  std::filesystem::path history() const { return store.root() / ".history"; }
  // Takes the identifier as Json so that `record["id"]` can be passed directly; a plain literal
  // such as "missing" converts too. The path is only composed, so it may name a file that does not
  // exist.
  std::filesystem::path file(const Json& id, const std::string& folder = "records") const {
    return store.root() / folder / (id.get<std::string>() + ".md");
  }
  std::string bytes(const Json& id, const std::string& folder = "records") const {
    return read_bytes(file(id, folder));
  }
  // Snapshots are named identifier, dash, revision, `.md`, so the prefix picks out those of one
  // record. Before the first snapshot there may be no history folder, which gives an empty list.
  std::vector<std::string> snapshots_of(const Json& id) const {
    std::vector<std::string> names;
    if (!std::filesystem::exists(history())) return names;
    for (const auto& name : entries(history()))
      if (name.starts_with(id.get<std::string>() + "-")) names.push_back(name);
    return names;
  }
};

// ---- update ----

TEST_F(UpdateTest, UpdateReplacesTitleAndBodyAndKeepsThePreviousBytes) {
  Json old = make();
  const std::string old_bytes = bytes(old["id"]);
  Json updated = store.update(old["id"], old["revision"], "  New title ", "  new body\n");

  EXPECT_EQ(updated["title"], "New title");
  EXPECT_EQ(updated["body"], "  new body\n");  // the body is kept exactly
  // The title that was replaced is kept as an alias, so the record can still be known by it.
  EXPECT_EQ(updated["aliases"], Json::array({"Title"}));
  EXPECT_EQ(updated["updated_by"], "local");
  EXPECT_NE(updated["revision"], old["revision"]);
  for (const char* fixed : {"id", "created_at", "source", "kind", "created_by"})
    EXPECT_EQ(updated[fixed], old[fixed]) << fixed;
  std::vector<std::string> keys = keys_of(old);
  // Drops `body` and `revision`, the last two members, because an update puts its new members in
  // front of them; the loop then adds them back at the end.
  keys.erase(keys.end() - 2, keys.end());
  for (const char* added : {"updated_at", "aliases", "updated_by", "body", "revision"})
    keys.push_back(added);
  EXPECT_EQ(keys_of(updated), keys);
  EXPECT_EQ(store.read(old["id"]), updated);

  // The snapshot carries the revision it replaced, not the new one, and must hold the earlier file
  // byte for byte.
  const std::string snapshot =
      old["id"].get<std::string>() + "-" + old["revision"].get<std::string>() + ".md";
  EXPECT_EQ(entries(history()), (std::vector<std::string>{snapshot}));
  EXPECT_EQ(read_bytes(history() / snapshot), old_bytes);
  EXPECT_EQ(entries(records()), (std::vector<std::string>{old["id"].get<std::string>() + ".md"}));
  struct stat st {};
  ASSERT_EQ(::stat(file(old["id"]).c_str(), &st), 0);
  // Only the owner may read or write the replaced file, so the swap must not bring in wider
  // permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(UpdateTest, UpdatesAndProposalsSearchCouldNotIndexAreRefused) {
  const std::string TOO_LARGE = "Record exceeds 8,000,000 bytes, the largest that search indexes";
  Json old = make();
  const std::string old_bytes = bytes(old["id"]);
  // The new file holds aliases, updated_at and updated_by beside the old members: measured once.
  const Json probe = store.update(old["id"], old["revision"], "Title", "x");
  // The probe's body is the single byte "x", so taking 1 off the file size leaves the bytes around
  // the body. If the file were 301 bytes, 300 would surround the body and `fitting` would be
  // 8,000,000 - 300 = 7,999,700.
  const std::size_t around_body = bytes(old["id"]).size() - 1;
  // Holds only while the rest of the file keeps its length, which is why the updates below keep
  // the title "Title" and the default actor.
  const std::size_t fitting = MAX_RECORD_FILE - around_body;

  struct Case {
    std::string name;
    std::string body;
  };
  // The second body is itself under the limit and only the complete file is too large. It fails if
  // the store measures the body alone.
  const std::vector<Case> cases = {
      {"body alone over the limit", std::string(MAX_RECORD_FILE + 1, 'b')},
      {"body within, the file one byte over", std::string(fitting + 1, 'c')},
  };
  const std::string probe_bytes = bytes(old["id"]);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The probe's revision stays valid through both cases because a refused update leaves the
    // file, and so its revision, unchanged.
    EXPECT_THROW_KIND(store.update(old["id"], probe["revision"], "Title", c.body),
                      InvalidRequest, TOO_LARGE);
    EXPECT_EQ(bytes(old["id"]), probe_bytes);
  }
  EXPECT_THROW_KIND(store.propose_update(old["id"], std::string(MAX_RECORD_FILE + 1, 'p'),
                                         "bigger", "test"),
                    InvalidRequest, TOO_LARGE);
  EXPECT_TRUE(entries(store.root() / "proposals").empty());

  // A file of exactly the limit is accepted, so the limit is inclusive and one byte more is the
  // first refused size.
  const Json largest =
      store.update(old["id"], probe["revision"], "Title", std::string(fitting, 'e'));
  EXPECT_EQ(bytes(old["id"]).size(), MAX_RECORD_FILE);
  EXPECT_EQ(largest["body"].get_ref<const std::string&>().size(), fitting);
}

TEST_F(UpdateTest, SecondUpdateFromTheSameRevisionConflicts) {
  Json old = make();
  store.update(old["id"], old["revision"], "Title", "first");
  const std::string after_first = bytes(old["id"]);
  // Both updates start from the same revision. The first one made it outdated, so the second must
  // be refused rather than overwrite text its author never saw.
  EXPECT_THROW_KIND(store.update(old["id"], old["revision"], "Title", "second"), RevisionConflict,
                    CHANGED_ON_DISK);
  EXPECT_EQ(bytes(old["id"]), after_first);
  EXPECT_EQ(store.read(old["id"])["body"], "first");
  // The one snapshot belongs to the first update; the refused one must not add another.
  EXPECT_EQ(snapshots_of(old["id"]).size(), 1u);
}

TEST_F(UpdateTest, HandEditConflictsAndIsKept) {
  Json old = make();
  const std::string edited = bytes(old["id"]) + " edited by hand";
  // Written past the store, as an editor would do it. The revision follows from the file's
  // content, so the change is noticed without the store having been told.
  write_bytes(file(old["id"]), edited);
  EXPECT_THROW_KIND(store.update(old["id"], old["revision"], "Title", "draft"), RevisionConflict,
                    CHANGED_ON_DISK);
  EXPECT_EQ(bytes(old["id"]), edited);
  EXPECT_TRUE(snapshots_of(old["id"]).empty());
}

TEST_F(UpdateTest, OldTitlesBecomeAliasesOnce) {
  Json record = make();
  struct Step {
    std::string title;
    Json aliases;
  };
  // Traced from "Title": going to B adds "Title", going back adds "B", and the next step adds
  // nothing because "Title" is already listed. " B " trims to the current title, so it adds
  // nothing either. C leaves B, which is known, and the last step adds "C". The current title may
  // itself be among the aliases.
  const std::vector<Step> steps = {
      {"B", Json::array({"Title"})},
      {"Title", Json::array({"Title", "B"})},
      {"B", Json::array({"Title", "B"})},
      {" B ", Json::array({"Title", "B"})},  // the same title once trimmed
      {"C", Json::array({"Title", "B"})},
      {"Title", Json::array({"Title", "B", "C"})},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.title);
    record = store.update(record["id"], record["revision"], step.title, "Body");
    EXPECT_EQ(record["aliases"], step.aliases);
  }
}

TEST_F(UpdateTest, MetadataCannotChangeIdentityAndNamesTheActor) {
  Json old = make();
  // The first three members are fixed for the life of a record and are ignored here without an
  // error. `updated_by` is trimmed and names the actor, and the others are stored.
  Json metadata = {{"id", "other"},      {"created_at", "2000-01-01T00:00:00+00:00"},
                   {"source", "forged"}, {"updated_by", "  agent-7 "},
                   {"extra", {1, 2}},    {"status", "draft"}};
  Json updated = store.update(old["id"], old["revision"], "Title", "Body 2", metadata);
  EXPECT_EQ(updated["id"], old["id"]);
  EXPECT_EQ(updated["created_at"], old["created_at"]);
  EXPECT_EQ(updated["source"], old["source"]);
  EXPECT_EQ(updated["updated_by"], "agent-7");
  EXPECT_EQ(updated["extra"], Json::array({1, 2}));
  EXPECT_EQ(updated["status"], "draft");
  std::vector<std::string> keys = keys_of(old);
  keys.erase(keys.end() - 2, keys.end());
  // `updated_by` now comes before `updated_at`, since it arrived with the metadata, unlike in an
  // update without metadata. `status` is not listed because the old record already has it and it
  // keeps its place.
  for (const char* added : {"updated_by", "extra", "updated_at", "aliases", "body", "revision"})
    keys.push_back(added);
  EXPECT_EQ(keys_of(updated), keys);
}

TEST_F(UpdateTest, RefusalsLeaveTheRecordAsItWas) {
  Json old = make();
  const std::string before = bytes(old["id"]);
  const std::string missing = (records() / "missing.md").string();
  // `call` prepares the vault and may be empty; `expect` makes the refused update and undoes the
  // preparation. The cases share one store, so whatever is left behind would reach the next case.
  struct Case {
    std::string name;
    std::function<void()> call;
    std::function<void()> expect;
  };
  // Returns the update as a function to be run later, inside the throw check. The arguments are
  // captured by value because they are gone once this helper returns.
  auto update = [&](Json id, Json revision, Json title, Json body, Json metadata = nullptr) {
    return [=, this] { store.update(id, revision, title, body, metadata); };
  };
  const Json id = old["id"], rev = old["revision"];
  const std::string required = "revision, title and body are required";
  const std::vector<Case> cases = {
      {"unsafe history folder",
       [&] {
         // With `.history` a link to another folder, a snapshot would land outside the vault, so
         // the update must stop before writing anything there.
         std::filesystem::create_directory(dir / "elsewhere");
         std::filesystem::create_directory_symlink(dir / "elsewhere", history());
       },
       [&] {
         EXPECT_THROW_KIND(update(id, rev, "T", "B")(), InvalidRequest, "Unsafe history path");
         EXPECT_TRUE(entries(dir / "elsewhere").empty());
         // Removes the link itself and not the folder it points to, so the next case can create a
         // real history folder.
         std::filesystem::remove(history());
       }},
      {"unsafe snapshot",
       [&] {
         std::filesystem::create_directory(history());
         write_bytes(dir / "target", "outside");
         // The link sits at exactly the name this update would give its snapshot. Following it
         // would reach a file outside the vault.
         std::filesystem::create_symlink(
             dir / "target",
             history() / (id.get<std::string>() + "-" + rev.get<std::string>() + ".md"));
       },
       [&] {
         EXPECT_THROW_KIND(update(id, rev, "T", "B")(), InvalidRequest, "Unsafe snapshot path");
         EXPECT_EQ(read_bytes(dir / "target"), "outside");
         std::filesystem::remove_all(history());
       }},
      {"revision not text",
       {},
       [&] { EXPECT_THROW_KIND(update(id, nullptr, "T", "B")(), InvalidRequest, required); }},
      {"blank title",
       {},
       [&] { EXPECT_THROW_KIND(update(id, rev, " \t", "B")(), InvalidRequest, required); }},
      {"title not text",
       {},
       [&] { EXPECT_THROW_KIND(update(id, rev, 7, "B")(), InvalidRequest, required); }},
      {"body not text",
       {},
       [&] { EXPECT_THROW_KIND(update(id, rev, "T", nullptr)(), InvalidRequest, required); }},
      {"bad identifier",
       {},
       [&] { EXPECT_THROW_KIND(update("../x", rev, "T", "B")(), InvalidRequest, "Invalid ID"); }},
      {"missing record",
       {},
       [&] {
         EXPECT_THROW_KIND(update("missing", rev, "T", "B")(), NotFound,
                           "No such file or directory: '" + missing + "'");
       }},
      {"stale revision",
       {},
       [&] {
         // A well-formed revision that belongs to other content, so the refusal comes from the
         // comparison and not from the argument's type.
         EXPECT_THROW_KIND(update(id, sha256_hex("x"), "T", "B")(), RevisionConflict,
                           CHANGED_ON_DISK);
       }},
      {"bad actor",
       {},
       [&] {
         EXPECT_THROW_KIND(update(id, rev, "T", "B", {{"updated_by", ""}})(), InvalidRequest,
                           BAD_ACTOR);
       }},
      {"bad model metadata",
       {},
       [&] {
         EXPECT_THROW_KIND(update(id, rev, "T", "B", {{"status", "bogus"}})(), InvalidRequest,
                           "Invalid status");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Calling an empty std::function throws, so the cases without preparation have to be skipped
    // here.
    if (c.call) c.call();
    c.expect();
    EXPECT_EQ(bytes(id), before);
    EXPECT_FALSE(has_temporary(records()));
    // A snapshot may stay behind: it holds the bytes that are still current.
    for (const auto& name : snapshots_of(id)) EXPECT_EQ(read_bytes(history() / name), before);
  }
}

TEST_F(UpdateTest, ExistingSnapshotIsNeverRewritten) {
  Json old = make();
  std::filesystem::create_directory(history());
  const auto snapshot =
      history() / (old["id"].get<std::string>() + "-" + old["revision"].get<std::string>() + ".md");
  // Deliberately not the record's real bytes, so that rewriting the snapshot would be visible. An
  // existing file under this name is left alone and the update goes on.
  write_bytes(snapshot, "kept as it was");
  store.update(old["id"], old["revision"], "Title", "new");
  EXPECT_EQ(read_bytes(snapshot), "kept as it was");
}

TEST_F(UpdateTest, CrLfRecordUpdatesWithTheRevisionReadingGave) {
  Json old = make();
  // Adds a second line and then turns each line end into CR LF, so the header and the body are
  // both affected.
  const std::string crlf =
      std::regex_replace(bytes(old["id"]) + "\nline two", std::regex("\n"), "\r\n");
  write_bytes(file(old["id"]), crlf);
  Json read = store.read(old["id"]);
  EXPECT_EQ(read["body"], "Body\nline two");

  // Line ends in the new body are normalised to "\n", which makes the result differ from the text
  // that was passed in.
  Json updated = store.update(old["id"], read["revision"], "Title", "first\r\nsecond");
  EXPECT_EQ(updated["body"], "first\nsecond");
  // Reading normalises the line ends, but the snapshot must keep the CR LF bytes as they stood on
  // disk, under the revision that reading gave.
  EXPECT_EQ(read_bytes(history() / (old["id"].get<std::string>() + "-" +
                                    read["revision"].get<std::string>() + ".md")),
            crlf);
  Json again = store.update(old["id"], updated["revision"], "Title", "third");
  EXPECT_EQ(again["body"], "third");
}

TEST_F(UpdateTest, AlreadyLockedUpdateDoesNotLockAgain) {
  Json old = make();
  // Run in a child because taking the lock a second time would wait for the lock this same call
  // already holds. The alarm turns that wait into a nonzero result.
  EXPECT_EQ(in_child([&] {
              auto guard = store._write_guard();
              store.update(old["id"], old["revision"], "Title", "under the caller's lock", nullptr,
                           /*_already_locked=*/true);
            }),
            0);
  EXPECT_EQ(store.read(old["id"])["body"], "under the caller's lock");
}

// Every file operation of an update in turn fails once; the record is then unchanged and no
// temporary is left, except that a failure after the swap (syncing the folder) leaves the new
// record whole.
TEST_F(UpdateTest, AFailureAtAnyFileOperationLeavesTheRecordWhole) {
  Json old = make();
  const std::string before = bytes(old["id"]);
  // `n` selects which file operation fails. The same old revision serves each round, because the
  // loop goes on only while the record is still unchanged.
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    // Bounds the loop, so an update that never gets through fails the test instead of running for
    // ever.
    ASSERT_LT(n, 200u);
    fault::fail_at(n);
    bool failed = false;
    try {
      store.update(old["id"], old["revision"], "New", "after");
    } catch (const Failure&) {
      failed = true;
    }
    // Must come before the checks: they list and read files, and a fault still armed could hit
    // them instead of the update.
    fault::reset();
    EXPECT_FALSE(has_temporary(records()));
    EXPECT_FALSE(has_temporary(history()));
    // A snapshot may remain from this or an earlier round. It was taken of the still current file,
    // so a partly written one would show here.
    for (const auto& name : snapshots_of(old["id"]))
      EXPECT_EQ(read_bytes(history() / name), before);
    Json now = store.read(old["id"]);
    // A new revision means the swap took place, whether or not the call then reported a failure.
    // This is the only way out of the loop, so the earlier rounds test the steps before the swap.
    if (now["revision"] != old["revision"]) {
      EXPECT_EQ(now["body"], "after");
      EXPECT_EQ(now["title"], "New");
      break;
    }
    EXPECT_EQ(bytes(old["id"]), before);
    // An unchanged record must go with an exception; a call that returned normally without writing
    // would be a lost update.
    ASSERT_TRUE(failed);
  }
}

// ---- organize ----

TEST_F(UpdateTest, OrganizeChangesMetadataOnly) {
  Json collection = store.collection_create("Work");
  Json record = make();
  // Puts the record into a collection first, so that the case which clears it has something to
  // clear. Null arguments leave their part of the record alone.
  record = store.organize(record["id"], record["revision"], nullptr, nullptr, collection["id"]);
  ASSERT_EQ(record["collection"], collection["id"]);

  struct Case {
    std::string name;
    std::function<Json(const Json&)> call;
    std::string member;
    Json expected;
  };
  // The cases run on one record in turn, each starting from the revision the previous one
  // returned, so their order matters.
  const std::vector<Case> cases = {
      {"tags trimmed, first of each kept",
       [&](const Json& r) {
         // Trimmed, the tags are a, a, b, a; keeping the first of each leaves a, b.
         return store.organize(r["id"], r["revision"], Json::array({"a", " a", "b", "a\t"}));
       },
       "tags", Json::array({"a", "b"})},
      {"empty collection clears it",
       [&](const Json& r) { return store.organize(r["id"], r["revision"], nullptr, nullptr, ""); },
       "collection", nullptr},
      {"status",
       [&](const Json& r) {
         return store.organize(r["id"], r["revision"], nullptr, nullptr, nullptr, nullptr, "draft");
       },
       "status", "draft"},
      {"evidence",
       [&](const Json& r) {
         return store.organize(r["id"], r["revision"], nullptr, nullptr, nullptr, nullptr, nullptr,
                               Json::array({{{"source", "paper"}}}));
       },
       "evidence", Json::array({{{"source", "paper"}}})},
      {"kind",
       [&](const Json& r) { return store.organize(r["id"], r["revision"], nullptr, "idea"); },
       "kind", "idea"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json before = record;
    record = c.call(record);
    EXPECT_EQ(record[c.member], c.expected);
    EXPECT_EQ(record["title"], before["title"]);
    EXPECT_EQ(record["body"], before["body"]);
    // Organizing does not change the title, so no alias may appear.
    EXPECT_EQ(record["aliases"], Json::array());
    EXPECT_EQ(record["updated_by"], "local");
  }
  // One snapshot for each of the five cases and one for the organize call that set the collection,
  // six in all.
  EXPECT_EQ(snapshots_of(record["id"]).size(), cases.size() + 1);
}

TEST_F(UpdateTest, OrganizeRecordsTheKindsSchemaVersion) {
  store.schema_define("recipe", {{"servings", {{"type", "integer"}}}});
  // Redefining an existing kind passes the current schema revision, and it raises the version of
  // "recipe" from 1 to 2.
  store.schema_define("recipe", {{"servings", {{"type", "number"}}}},
                      store.schema_get()["revision"]);
  Json record = make();
  EXPECT_EQ(record["schema_version"], 1);
  // 2.5 is a valid number but not an integer, so it fits only the second definition. The version
  // stored with the record must therefore be 2, not the 1 it was made with.
  record = store.organize(record["id"], record["revision"], nullptr, "recipe", nullptr,
                          {{"servings", 2.5}}, nullptr, nullptr, nullptr, " cook ");
  EXPECT_EQ(record["kind"], "recipe");
  EXPECT_EQ(record["schema_version"], 2);
  EXPECT_EQ(record["updated_by"], "cook");
}

TEST_F(UpdateTest, OrganizeRefusals) {
  Json record = make();
  const std::string before = bytes(record["id"]);
  const Json id = record["id"], rev = record["revision"];
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string message;
    bool conflict = false;
  };
  const std::string tags_message = "tags must be nonempty strings";
  const std::vector<Case> cases = {
      {"tags not a list", [&] { store.organize(id, rev, "a"); }, tags_message},
      {"blank tag",
       [&] {
         store.organize(id, rev, Json::array({"a", " "}));
       },
       tags_message},
      {"tag not text", [&] { store.organize(id, rev, Json::array({1})); }, tags_message},
      {"actor before tags",
       [&] {
         // Both the tags and the actor are wrong here. The message shows that the actor is checked
         // first.
         store.organize(id, rev, "a", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "");
       },
       BAD_ACTOR},
      {"unknown kind", [&] { store.organize(id, rev, nullptr, "nope"); },
       "Unknown kind; define its schema first"},
      {"unknown collection", [&] { store.organize(id, rev, nullptr, nullptr, "collection-x"); },
       "Unknown collection"},
      {"status", [&] { store.organize(id, rev, nullptr, nullptr, nullptr, nullptr, "bogus"); },
       "Invalid status"},
      {"stale revision", [&] { store.organize(id, sha256_hex(""), Json::array({"a"})); },
       CHANGED_ON_DISK, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The macro takes the exception type as part of the code, so the flag has to choose between
    // two calls.
    if (c.conflict)
      EXPECT_THROW_KIND(c.call(), RevisionConflict, c.message);
    else
      EXPECT_THROW_KIND(c.call(), InvalidRequest, c.message);
    EXPECT_EQ(bytes(id), before);
  }
  // The checks come before the snapshot is taken, so not even an unused copy may be left.
  EXPECT_TRUE(snapshots_of(id).empty());
}

// ---- proposals ----

TEST_F(UpdateTest, ProposalKeepsItsTextAsGivenAndLeavesTheTargetAlone) {
  Json target = make();
  const std::string target_bytes = bytes(target["id"]);
  // Spaces around the body, reason and source are kept as given; only the actor is trimmed.
  Json proposal =
      store.propose_update(target["id"], "  New body\n", " because ", " a call ", " me ");
  EXPECT_TRUE(
      std::regex_match(proposal["id"].get<std::string>(), std::regex("proposal-[0-9a-f]{32}")));
  EXPECT_EQ(keys_of(proposal), (std::vector<std::string>{
                                   "id", "target_id", "base_revision", "title", "reason", "source",
                                   "created_at", "status", "created_by", "body", "revision"}));
  EXPECT_EQ(proposal["target_id"], target["id"]);
  // Records which version of the target the proposal was written against. Approval later compares
  // it with the target to notice changes made in between.
  EXPECT_EQ(proposal["base_revision"], target["revision"]);
  EXPECT_EQ(proposal["title"], "Title");
  EXPECT_EQ(proposal["reason"], " because ");
  EXPECT_EQ(proposal["source"], " a call ");
  EXPECT_EQ(proposal["status"], "pending");
  EXPECT_EQ(proposal["created_by"], "me");
  EXPECT_EQ(proposal["body"], "  New body\n");
  EXPECT_EQ(store.read(proposal["id"], "proposals"), proposal);
  EXPECT_EQ(bytes(target["id"]), target_bytes);
}

TEST_F(UpdateTest, ProposalRefusals) {
  Json target = make();
  store.archive(target["id"], target["revision"]);
  // Another title gives another identifier, so this record stays in `records` beside the archived
  // one.
  Json live = make("Live");
  const std::string required = "body, reason and source are required";
  struct Case {
    std::string name;
    Json target, body, reason, source, actor;
    std::string message;
    bool not_found = false;
  };
  // "fields before target" has both a missing target and an empty body, and the message shows that
  // the fields are checked first. The archived target is reported as missing because only
  // `records` is searched. The long actor has 201 characters, one over the limit.
  const std::vector<Case> cases = {
      {"blank body", live["id"], " ", "r", "s", "local", required},
      {"reason not text", live["id"], "b", nullptr, "s", "local", required},
      {"blank source", live["id"], "b", "r", "\n", "local", required},
      {"fields before target", "missing", "", "r", "s", "local", required},
      {"archived target", target["id"], "b", "r", "s", "local",
       "No such file or directory: '" + file(target["id"]).string() + "'", true},
      {"bad actor", live["id"], "b", "r", "s", std::string(201, 'x'), BAD_ACTOR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = [&] { store.propose_update(c.target, c.body, c.reason, c.source, c.actor); };
    if (c.not_found)
      EXPECT_THROW_KIND(call(), NotFound, c.message);
    else
      EXPECT_THROW_KIND(call(), InvalidRequest, c.message);
  }
  EXPECT_TRUE(entries(store.root() / "proposals").empty());
}

TEST_F(UpdateTest, ListsAreInIdentifierOrder) {
  Json target = make();
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i)
    ids.push_back(store.propose_update(target["id"], "b" + std::to_string(i), "r", "s")["id"]
                      .get<std::string>());
  // Identifiers do not follow the order of creation, so the expected list has to be sorted before
  // comparing.
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> listed;
  for (const auto& proposal : store.list_proposals())
    listed.push_back(proposal["id"].get<std::string>());
  EXPECT_EQ(listed, ids);

  std::vector<std::string> archived;
  for (const char* title : {"c", "a", "b"}) {
    Json record = make(title);
    store.archive(record["id"], record["revision"]);
    archived.push_back(record["id"].get<std::string>());
  }
  std::sort(archived.begin(), archived.end());
  listed.clear();
  for (const auto& record : store.list_archived())
    listed.push_back(record["id"].get<std::string>());
  EXPECT_EQ(listed, archived);
  // The list holds complete records, equal to what reading each one gives, not just identifiers.
  EXPECT_EQ(store.list_archived()[0], store.read(archived[0], "archive"));
}

// ---- review ----

TEST_F(UpdateTest, ApprovalAppliesTheBodyAndGathersSources) {
  struct Case {
    std::string name;
    Json existing_sources;  // null: none
    std::string proposal_source;
    Json expected;
  };
  // The result joins the earlier `sources`, the target's own source and the proposal's source,
  // keeping the first of equal ones. In the last case old, call, Source, call becomes old, call,
  // Source.
  const std::vector<Case> cases = {
      {"first approval", nullptr, "call", Json::array({"Source", "call"})},
      {"same source once", nullptr, "Source", Json::array({"Source"})},
      {"earlier sources first", Json::array({"old", "call"}), "call",
       Json::array({"old", "call", "Source"})},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The number in the title makes a fresh target for each case, so sources gathered earlier
    // cannot carry over.
    Json target = make("Target " + std::to_string(n++));
    // There is no `sources` member on a new record, so an update plants it through the metadata.
    // The proposal must be made afterwards, or its base revision would be out of date.
    if (!c.existing_sources.is_null())
      target = store.update(target["id"], target["revision"], target["title"], target["body"],
                            {{"sources", c.existing_sources}});
    Json proposal = store.propose_update(target["id"], "Proposed", "r", c.proposal_source);
    Json reviewed =
        store.review_proposal(proposal["id"], proposal["revision"], "approve", "reviewer");

    EXPECT_EQ(reviewed["status"], "approved");
    EXPECT_EQ(reviewed["reviewed_by"], "reviewer");
    std::vector<std::string> keys = keys_of(proposal);
    // As with updates, the new members go in front of `body` and `revision`, which stay last.
    keys.erase(keys.end() - 2, keys.end());
    for (const char* added : {"reviewed_at", "reviewed_by", "body", "revision"})
      keys.push_back(added);
    EXPECT_EQ(keys_of(reviewed), keys);
    EXPECT_EQ(store.read(proposal["id"], "proposals"), reviewed);

    Json changed = store.read(target["id"]);
    EXPECT_EQ(changed["body"], "Proposed");
    EXPECT_EQ(changed["title"], target["title"]);
    EXPECT_EQ(changed["sources"], c.expected);
    // The mark on the target is what lets a repeated approval recognise that its body is already
    // in place.
    EXPECT_EQ(changed["applied_proposal"], proposal["id"]);
    EXPECT_EQ(changed["updated_by"], "reviewer");
  }
}

TEST_F(UpdateTest, RepeatedDecisionsAndStaleReviews) {
  Json target = make();
  Json proposal = store.propose_update(target["id"], "Proposed", "r", "s");
  Json approved = store.review_proposal(proposal["id"], proposal["revision"], "approve");
  const std::string target_bytes = bytes(target["id"]);

  // Repeating the decision needs no current revision and changes nothing.
  EXPECT_EQ(store.review_proposal(proposal["id"], "anything", "approve"), approved);
  EXPECT_EQ(bytes(target["id"]), target_bytes);
  // The revision is current, so the refusal is due to the opposite decision: an approved proposal
  // cannot be turned into a rejected one.
  EXPECT_THROW_KIND(store.review_proposal(proposal["id"], approved["revision"], "reject"),
                    RevisionConflict, PROPOSAL_CHANGED);

  Json other = store.propose_update(target["id"], "Other", "r", "s");
  // The revision is a real one but belongs to the first proposal, so it must not open the second.
  EXPECT_THROW_KIND(store.review_proposal(other["id"], proposal["revision"], "reject"),
                    RevisionConflict, PROPOSAL_CHANGED);
  EXPECT_THROW_KIND(store.review_proposal(other["id"], other["revision"], "maybe"), InvalidRequest,
                    "Decision must be approve or reject");
  // With both the decision and the actor invalid, the actor's message wins, so it is checked
  // first.
  EXPECT_THROW_KIND(store.review_proposal(other["id"], other["revision"], "maybe", ""),
                    InvalidRequest, BAD_ACTOR);
  EXPECT_THROW_KIND(
      store.review_proposal("proposal-missing", other["revision"], "reject"), NotFound,
      "No such file or directory: '" + file("proposal-missing", "proposals").string() + "'");
  EXPECT_EQ(store.read(other["id"], "proposals"), other);

  Json rejected = store.review_proposal(other["id"], other["revision"], "reject", "judge");
  EXPECT_EQ(rejected["status"], "rejected");
  EXPECT_EQ(rejected["reviewed_by"], "judge");
  // Even a null revision is accepted once the same decision stands, because the stored result is
  // simply returned.
  EXPECT_EQ(store.review_proposal(other["id"], nullptr, "reject"), rejected);
  EXPECT_EQ(bytes(target["id"]), target_bytes);
}

TEST_F(UpdateTest, ApprovalOfAStaleProposalConflictsAndStaysPending) {
  Json target = make();
  Json proposal = store.propose_update(target["id"], "Proposed", "r", "s");
  // Moves the target on from the proposal's base revision, so approving would overwrite this text.
  Json changed = store.update(target["id"], target["revision"], "Title", "changed meanwhile");
  const std::string target_bytes = bytes(target["id"]);
  EXPECT_THROW_KIND(store.review_proposal(proposal["id"], proposal["revision"], "approve"),
                    RevisionConflict, CHANGED_ON_DISK);
  // The refused approval may not mark the proposal, which has to stay open for a later decision.
  EXPECT_EQ(store.read(proposal["id"], "proposals"), proposal);
  EXPECT_EQ(bytes(target["id"]), target_bytes);

  // A rejection never looks at the target.
  EXPECT_EQ(store.review_proposal(proposal["id"], proposal["revision"], "reject")["status"],
            "rejected");
}

TEST_F(UpdateTest, HalfAppliedApprovalIsCompletedWithoutApplyingAgain) {
  Json target = make();
  Json proposal = store.propose_update(target["id"], "Proposed", "r", "s");
  // As if an earlier approval had replaced the target and stopped before marking the proposal.
  store.update(target["id"], target["revision"], "Title", "Proposed",
               {{"applied_proposal", proposal["id"]}});
  const std::string target_bytes = bytes(target["id"]);
  Json reviewed = store.review_proposal(proposal["id"], proposal["revision"], "approve");
  EXPECT_EQ(reviewed["status"], "approved");
  EXPECT_EQ(bytes(target["id"]), target_bytes);
  // The single snapshot comes from the update above. Applying the body again would have changed
  // the target's bytes and could have added a second one.
  EXPECT_EQ(snapshots_of(target["id"]).size(), 1u);
}

// Adds a target and a source record, and a pending proposal that merges the second into the first.
// The proposal is written straight to the `proposals` folder with `write_new`, so a test controls
// its members exactly. The records are made before the test body runs, so a test can change either
// one after building the proposal and see how the review reacts.
class MergeReviewTest : public UpdateTest {
 protected:
  Json target = make("Target", "Target body", "target source");
  Json source = make("Source record", "Source body", "source source");

  Json merge_proposal() {
    // The identifier is fixed, so a test can write this proposal only once in its vault.
    Json proposal = {{"id", "proposal-" + std::string(32, 'a')},
                     {"target_id", target["id"]},
                     {"base_revision", target["revision"]},
                     {"title", target["title"]},
                     {"reason", "duplicates"},
                     {"source", source["source"]},
                     {"created_at", "2024-01-01T00:00:00+00:00"},
                     {"status", "pending"},
                     {"proposal_type", "merge"},
                     {"merge_source", source["id"]},
                     {"merge_source_revision", source["revision"]},
                     {"created_by", "local"},
                     {"body", "Target body\n\nmerged"}};
    return store.write_new("proposals", proposal);
  }
};

TEST_F(MergeReviewTest, ApprovalKeepsTheSourceRecord) {
  Json proposal = merge_proposal();
  const std::string source_bytes = bytes(source["id"]);
  EXPECT_EQ(store.review_proposal(proposal["id"], proposal["revision"], "approve")["status"],
            "approved");
  Json merged = store.read(target["id"]);
  EXPECT_EQ(merged["body"], "Target body\n\nmerged");
  // The proposal carries the source record's own `source`, and approval adds it after the
  // target's.
  EXPECT_EQ(merged["sources"], Json::array({"target source", "source source"}));
  EXPECT_EQ(bytes(source["id"]), source_bytes);
}

TEST_F(MergeReviewTest, ChangedSourceRefusesUnlessAlreadyApplied) {
  Json proposal = merge_proposal();
  // Changes the source after the proposal was written; the target still matches its base revision,
  // so only the source can cause the refusal.
  store.update(source["id"], source["revision"], "Source record", "changed");
  const std::string target_bytes = bytes(target["id"]);
  EXPECT_THROW_KIND(store.review_proposal(proposal["id"], proposal["revision"], "approve"),
                    RevisionConflict, "Merge source changed; create a fresh merge proposal.");
  EXPECT_EQ(bytes(target["id"]), target_bytes);
  EXPECT_EQ(store.read(proposal["id"], "proposals")["status"], "pending");

  // Marks the target as already holding the merge. The source still differs from the pinned
  // revision, but there is nothing left to apply, so approval only has to complete the proposal.
  store.update(target["id"], target["revision"], "Target", "Target body\n\nmerged",
               {{"applied_proposal", proposal["id"]}});
  EXPECT_EQ(store.review_proposal(proposal["id"], proposal["revision"], "approve")["status"],
            "approved");
}

// An approval that fails at any file operation is completed by repeating it, and the body is
// applied exactly once.
TEST_F(UpdateTest, ApprovalIsSafeToRepeatAfterAFailureAtAnyFileOperation) {
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    ASSERT_LT(n, 200u);
    // A new target for each round, because the previous one has already received its body.
    Json target = make("Target " + std::to_string(n));
    Json proposal = store.propose_update(target["id"], "Proposed", "r", "s");
    // Armed only after the records are made, so `n` counts the file operations of the review
    // alone.
    fault::fail_at(n);
    bool failed = false;
    try {
      store.review_proposal(proposal["id"], proposal["revision"], "approve");
    } catch (const Failure&) {
      failed = true;
    }
    fault::reset();
    EXPECT_FALSE(has_temporary(records()));
    EXPECT_FALSE(has_temporary(store.root() / "proposals"));
    if (failed) {
      // The failure may have come before or after the proposal was marked. Both states are
      // allowed, but nothing between them.
      const Json status = store.read(proposal["id"], "proposals")["status"];
      EXPECT_TRUE(status == "pending" || status == "approved") << status;
      // The original revision is enough in both states: a pending proposal still has it, and an
      // approved one does not need it for the same decision.
      EXPECT_EQ(store.review_proposal(proposal["id"], proposal["revision"], "approve")["status"],
                "approved");
    }
    Json changed = store.read(target["id"]);
    EXPECT_EQ(changed["body"], "Proposed");
    EXPECT_EQ(changed["applied_proposal"], proposal["id"]);
    // One snapshot means the target was replaced once over both attempts; applying it again could
    // have left a second.
    EXPECT_EQ(snapshots_of(target["id"]).size(), 1u);
    // The first round without a failure has passed the last file operation of an approval, so a
    // larger `n` would test nothing new.
    if (!failed) break;
  }
}

TEST_F(UpdateTest, ApprovalDoesNotTakeTheWriteLockTwice) {
  Json target = make();
  Json proposal = store.propose_update(target["id"], "Proposed", "r", "s");
  EXPECT_EQ(
      in_child([&] { store.review_proposal(proposal["id"], proposal["revision"], "approve"); }), 0);
  EXPECT_EQ(store.read(target["id"])["body"], "Proposed");
}

TEST_F(UpdateTest, UpdatesAndMovesDoNotTakeTheReviewLock) {
  Json record = make();
  EXPECT_EQ(in_child([&] {
              // Held through all three calls, so any of them that asked for the same lock would
              // block and be ended by the alarm.
              auto review = store._file_lock(".review.lock");
              Json updated = store.update(record["id"], record["revision"], "Title", "new");
              Json archived = store.archive(record["id"], updated["revision"]);
              store.restore(record["id"], archived["revision"]);
            }),
            0);
  EXPECT_EQ(store.read(record["id"])["body"], "new");
}

// The review holds `.review.lock` while it waits for `.write.lock`, never the other way round.
TEST_F(UpdateTest, ReviewTakesTheReviewLockBeforeTheWriteLock) {
  Json target = make();
  Json proposal = store.propose_update(target["id"], "Proposed", "r", "s");
  // The pipe keeps the child from starting its review until the parent holds the write lock.
  // Without it the review might finish before there was anything to wait for.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(30);
    char byte;
    if (::read(go[0], &byte, 1) != 1) ::_exit(3);
    try {
      store.review_proposal(proposal["id"], proposal["revision"], "approve");
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  ::close(go[0]);
  {
    // Taken after the fork, so the child does not share this lock.
    FileLock write_lock(store.root(), ".write.lock");
    // From here the child can take the review lock but must stop at the write lock, which is the
    // state the loop below looks for.
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    // Opened separately because flock locks belong to the open file, so this descriptor competes
    // with the child's like any other holder. The file is created if the child has not yet come
    // that far.
    const int review =
        ::open((store.root() / ".review.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(review, 0);
    bool held_by_child = false;
    // At most 20000 attempts with a pause of about 1 ms, roughly 20 seconds, which ends before the
    // child's 30 second alarm. A lock that is obtained is given back at once so that the child can
    // take it.
    for (int attempt = 0; attempt < 20000 && !held_by_child; ++attempt) {
      if (::flock(review, LOCK_EX | LOCK_NB) == 0) {
        ::flock(review, LOCK_UN);
        ::usleep(1000);
      } else {
        // Only EWOULDBLOCK means someone else holds the lock; another error counts as no answer
        // and the loop tries again.
        held_by_child = errno == EWOULDBLOCK;
      }
    }
    ::close(review);
    EXPECT_TRUE(held_by_child);
    // The review cannot have marked the proposal while the write lock is held here. Reading works
    // meanwhile, so it does not wait for that lock.
    EXPECT_EQ(store.read(proposal["id"], "proposals")["status"], "pending");
  }
  ::close(go[1]);
  // The wait must come after the block above, whose end releases the write lock. Waiting inside it
  // would leave the child stuck until its alarm.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(store.read(proposal["id"], "proposals")["status"], "approved");
}

// ---- archive and restore ----

TEST_F(UpdateTest, ArchiveAndRestoreKeepTheBytes) {
  Json record = make();
  const std::string original = bytes(record["id"]);
  Json archived = store.archive(record["id"], record["revision"]);
  // Moving keeps the bytes, so the revision stays the same and the archived record can be restored
  // with it.
  EXPECT_EQ(archived, record);
  EXPECT_FALSE(std::filesystem::exists(file(record["id"])));
  EXPECT_EQ(bytes(record["id"], "archive"), original);
  // Updates look only in `records`, so an archived record counts as missing even with its right
  // revision.
  EXPECT_THROW_KIND(store.update(record["id"], record["revision"], "Title", "x"), NotFound,
                    "No such file or directory: '" + file(record["id"]).string() + "'");

  Json restored = store.restore(record["id"], archived["revision"]);
  EXPECT_EQ(restored, record);
  EXPECT_EQ(bytes(record["id"]), original);
  EXPECT_TRUE(entries(store.root() / "archive").empty());
}

TEST_F(UpdateTest, MoveRefusals) {
  Json record = make();
  Json archived_copy = store.archive(record["id"], record["revision"]);
  Json live = make();  // the same content again: a live record of the same identifier
  ASSERT_EQ(live["id"], record["id"]);
  Json owner = make("Owner");
  // A nonempty `account_user_id` marks a profile that may not be archived. The empty one given to
  // `unmarked` does not count, as the last check shows.
  owner = store.update(owner["id"], owner["revision"], "Owner", "Body",
                       {{"account_user_id", "user-1"}});
  Json unmarked = make("Unmarked");
  unmarked = store.update(unmarked["id"], unmarked["revision"], "Unmarked", "Body",
                          {{"account_user_id", ""}});
  // Taken once everything is set up, so the later comparison covers `records`, `archive` and the
  // history together.
  const auto before = vault_files(store.root());

  // The archived copy and the live record share an identifier, and restoring must not replace the
  // live file.
  EXPECT_THROW_KIND(store.restore(record["id"], archived_copy["revision"]), AlreadyExists,
                    "File exists: '" + file(record["id"]).string() + "'");
  EXPECT_THROW_KIND(store.archive(live["id"], sha256_hex("stale")), RevisionConflict, MOVE_CHANGED);
  EXPECT_THROW_KIND(store.restore(record["id"], sha256_hex("stale")), RevisionConflict,
                    MOVE_CHANGED);
  EXPECT_THROW_KIND(store.archive(owner["id"], owner["revision"]), InvalidRequest,
                    "Edit your account profile from My profile; it cannot be archived");
  EXPECT_THROW_KIND(store.restore("missing", record["revision"]), NotFound,
                    "No such file or directory: '" + file("missing", "archive").string() + "'");
  EXPECT_EQ(vault_files(store.root()), before);
  EXPECT_FALSE(has_temporary(records()));

  EXPECT_EQ(store.archive(unmarked["id"], unmarked["revision"]), unmarked);
}

TEST_F(UpdateTest, AMoveThatFailsAtAnyFileOperationLeavesOneWholeCopy) {
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    ASSERT_LT(n, 100u);
    // A record moved in an earlier round may already be in the archive, so each round needs one of
    // its own.
    Json record = make("Moving " + std::to_string(n));
    const std::string original = bytes(record["id"]);
    fault::fail_at(n);
    bool failed = false;
    try {
      store.archive(record["id"], record["revision"]);
    } catch (const Failure&) {
      failed = true;
    }
    fault::reset();
    const bool live = std::filesystem::exists(file(record["id"]));
    const bool archived = std::filesystem::exists(file(record["id"], "archive"));
    // Exactly one of the two places holds the record. Both would be a duplicate, neither would be
    // a loss.
    EXPECT_NE(live, archived);
    EXPECT_EQ(bytes(record["id"], live ? "records" : "archive"), original);
    if (!failed) break;
  }
}

// ---- several processes ----

TEST_F(UpdateTest, RacingWritersLoseNoIncrement) {
  constexpr int WRITERS = 4;
  constexpr int INCREMENTS = 50;
  // The body serves as the counter, so a lost update shows as a total that is too low.
  Json counter = make("Counter", "0");
  const std::string id = counter["id"];
  std::vector<std::unique_ptr<Child>> writers;
  for (int i = 0; i < WRITERS; ++i)
    writers.push_back(std::make_unique<Child>(std::vector<std::string>{
        "increment", store.root().string(), id, std::to_string(INCREMENTS)}));
  // Started together before any is waited for, so that their updates overlap.
  for (auto& writer : writers) writer->start();
  long conflicts = 0;
  for (auto& writer : writers) {
    // The leading zero lets an empty line count as 0 instead of making stol throw; "07" is still
    // read as 7.
    conflicts += std::stol("0" + writer->line());
    EXPECT_EQ(writer->wait(), 0);
  }
  RecordProperty("conflicts", static_cast<int>(conflicts));

  // 4 writers with 50 increments each must end at 200.
  constexpr int TOTAL = WRITERS * INCREMENTS;
  EXPECT_EQ(store.read(id)["body"], std::to_string(TOTAL));
  // Every replaced version is in the history, under its own revision.
  const auto snapshots = snapshots_of(id);
  // Values 0 to 199 were each replaced once, which gives 200 snapshots; the final 200 is still
  // current and has none.
  ASSERT_EQ(snapshots.size(), static_cast<std::size_t>(TOTAL));
  std::set<long> values;
  for (const auto& name : snapshots) {
    const std::string text = read_bytes(history() / name);
    // The name must match the hash of the content, so a snapshot that was cut short or stored
    // under a wrong revision fails here.
    EXPECT_EQ(name, id + "-" + sha256_hex(text) + ".md");
    values.insert(std::stol(body_of(text)));
  }
  // 200 different values with the smallest 0 and the largest 199 leave no room for a gap, so no
  // version was skipped or replaced twice.
  EXPECT_EQ(values.size(), static_cast<std::size_t>(TOTAL));
  EXPECT_EQ(*values.begin(), 0);
  EXPECT_EQ(*values.rbegin(), TOTAL - 1);
  EXPECT_EQ(entries(records()), (std::vector<std::string>{id + ".md"}));
  EXPECT_FALSE(has_temporary(history()));
}

TEST_F(UpdateTest, ProcessesIngestingTheSameContentMakeOneRecord) {
  constexpr int WRITERS = 3;
  std::vector<std::unique_ptr<Child>> writers;
  for (int i = 0; i < WRITERS; ++i)
    writers.push_back(std::make_unique<Child>(
        std::vector<std::string>{"ingest", store.root().string(), "Shared", "Same text"}));
  for (auto& writer : writers) writer->start();
  // Collecting the answers in a set leaves a single entry only if all the processes got the same
  // identifier and revision.
  std::set<std::string> answers;
  for (auto& writer : writers) {
    answers.insert(writer->line());
    EXPECT_EQ(writer->wait(), 0);
  }
  ASSERT_EQ(answers.size(), 1u);
  // An answer has the form "identifier revision", so the part before the space is enough to read
  // the record.
  Json record = store.read(answers.begin()->substr(0, answers.begin()->find(' ')));
  EXPECT_EQ(*answers.begin(),
            record["id"].get<std::string>() + " " + record["revision"].get<std::string>());
  EXPECT_EQ(entries(records()).size(), 1u);
}

// A writer killed at random points of its updates leaves a record that is either the last
// version it reported or the one after it; readers never see a temporary as a record.
TEST_F(UpdateTest, KilledWritersLeaveWholeRecords) {
  Json counter = make("Counter", "0");
  const std::string id = counter["id"];
  // The fixed seed repeats the same choices in each run, although the moment of the kill still
  // depends on timing.
  std::mt19937 random(20240501);
  long committed = 0;
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    Child writer({"churn", store.root().string(), id});
    writer.start();
    // Reads one to three reports, so the writer is known to be at work before it is killed.
    for (int i = 0, lines = static_cast<int>(random() % 3); i <= lines; ++i)
      committed = std::stol(writer.line());
    ::usleep(random() % 3000);  // lands the kill at a different step each round
    writer.kill();
    EXPECT_EQ(writer.wait(), 128 + SIGKILL);
    // The last value the writer reported before it died is in place.
    for (std::string line = writer.line(); !line.empty(); line = writer.line())
      committed = std::stol(line);

    Json record = store.read(id);
    const long value = std::stol(record["body"].get<std::string>());
    // One more than reported is possible when the kill fell between the swap and the report: after
    // a reported 7 the record may hold 8, but not 6 or 9.
    EXPECT_TRUE(value == committed || value == committed + 1) << value << " after " << committed;
    // Continues from what is really on disk, since that is where the next writer starts.
    committed = value;
    // A temporary left by the kill may hold the same title, so a single result shows that search
    // ignored it.
    Json found = store.search("Counter");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], record);
  }

  // Every replaced version has its whole snapshot; a snapshot of the current version may be
  // there too, from an update killed before its swap.
  std::set<long> values;
  for (const auto& name : snapshots_of(id)) {
    const std::string text = read_bytes(history() / name);
    EXPECT_EQ(name, id + "-" + sha256_hex(text) + ".md");
    EXPECT_NO_THROW(parse_record_text(text));
    values.insert(std::stol(body_of(text)));
  }
  // Every value below the current one was replaced at some time and so must have its snapshot,
  // whichever step the kills hit.
  for (long v = 0; v < committed; ++v) EXPECT_TRUE(values.count(v)) << v;
  // The largest may equal the current value but not exceed it: a snapshot is a copy of a version
  // that was in place.
  EXPECT_LE(*values.rbegin(), committed);
  // A killed process cannot clean up, so temporaries are tolerated here, unlike in the tests where
  // the failure is reported as an exception.
  for (const auto& name : entries(records()))
    EXPECT_TRUE(name == id + ".md" || name.starts_with(".tmp-")) << name;

  // Refusals after the crashes change nothing.
  Json current = store.read(id);
  // Includes any temporaries the kills left, so the refused calls may not touch those either.
  const auto before = vault_files(store.root());
  EXPECT_THROW_KIND(store.update(id, counter["revision"], "Counter", "x"), RevisionConflict,
                    CHANGED_ON_DISK);
  EXPECT_THROW_KIND(store.update(id, current["revision"], " ", "x"), InvalidRequest,
                    "revision, title and body are required");
  EXPECT_THROW_KIND(store.archive(id, counter["revision"]), RevisionConflict, MOVE_CHANGED);
  EXPECT_EQ(vault_files(store.root()), before);
  // The leftovers of the killed writers, including their locks, must not keep a later update from
  // succeeding.
  EXPECT_EQ(store.update(id, current["revision"], "Counter", "done")["body"], "done");
}

}  // namespace
}  // namespace tessalin
