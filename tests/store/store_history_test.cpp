/*
 * Exercises a store's version history through real files in a temporary folder. An update or
 * restore leaves the text it replaces in .history, as a snapshot named after the record's
 * identifier and the SHA-256 digest of that text, while the current version stays in the live
 * record. The tests chain calls by handing on the revision the previous one returned. Where normal
 * calls would not produce the needed history, a test writes, alters or links the snapshot files
 * itself.
 */
#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tessalin/platform/crypto.hpp"
#include "tessalin/store/store.hpp"
#include "tests/support/support.hpp"

namespace tessalin {
namespace {

using testing::keys;
using testing::missing_file;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

constexpr const char* CHANGED_ON_DISK = "This note changed on disk. Your draft has been kept.";

Json revisions(const Json& list) {
  Json out = Json::array();
  for (const auto& entry : list) out.push_back(entry["revision"]);
  return out;
}

Json entry(const Json& revision, const Json& title, const Json& updated_at, const Json& actor,
           bool current) {
  return {{"revision", revision},
          {"title", title},
          {"updated_at", updated_at},
          {"actor", actor},
          {"current", current}};
}

class HistoryTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Declared after dir because members are constructed in declaration order and destroyed in
  // reverse: the folder exists before the store opens it and outlives the store.
  Store store{dir.path()};

  std::filesystem::path history() const { return store.root() / ".history"; }
  std::filesystem::path snapshot(const Json& id, const Json& version) const {
    return history() / (id.get<std::string>() + "-" + version.get<std::string>() + ".md");
  }
  // A record with exactly these members, written as they are.
  Json put(const std::string& id, const std::string& title, const std::string& body) {
    // The members keep this order in the file, and the line numbers expected in the diff test
    // depend on it. No updated_at, actor or tags are given, so tests can see how missing members
    // are handled.
    Json record = {{"id", id},
                   {"kind", "research"},
                   {"title", title},
                   {"source", "s"},
                   {"created_at", "2024-01-01T00:00:00+00:00"},
                   {"certainty", "reported"},
                   {"body", body}};
    // Goes around ingest, which would derive the identifier and add default members; the returned
    // record carries the revision later calls need.
    return store.write_new("records", record);
  }
  // Stores text as a snapshot of `id` under the name its digest gives; returns the version.
  std::string put_snapshot(const std::string& id, const std::string& text) {
    std::filesystem::create_directories(history());
    // Naming the file by the digest of its own text lets it pass the checksum comparison when it
    // is read.
    std::string version = platform::crypto::sha256_hex(text);
    write_bytes(snapshot(id, version), text);
    return version;
  }
};

// With no snapshot on disk the list still holds the live record. Its updated_at and actor fall
// back to the creation time and the creator, because nothing has updated it.
TEST_F(HistoryTest, ARecordNeverUpdatedListsOnlyItself) {
  Json record = store.ingest("First", "one", "notebook", "research", nullptr, nullptr, "reported",
                             nullptr, nullptr, "active", nullptr, nullptr, "ann");
  Json list = store.history_list(record["id"]);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(keys(list[0]),
            (std::vector<std::string>{"revision", "title", "updated_at", "actor", "current"}));
  EXPECT_EQ(list[0], entry(record["revision"], "First", record["created_at"], "ann", true));
}

TEST_F(HistoryTest, UpdatesAreListedNewestFirstAndReadBack) {
  Json v0 = store.ingest("First", "one", "notebook");
  Json v1 = store.update(v0["id"], v0["revision"], "Second", "two", Json{{"updated_by", "bob"}});
  Json v2 = store.update(v0["id"], v1["revision"], "Third", "three");

  EXPECT_EQ(store.history_list(v0["id"]),
            Json::array({entry(v2["revision"], "Third", v2["updated_at"], "local", true),
                         entry(v1["revision"], "Second", v1["updated_at"], "bob", false),
                         entry(v0["revision"], "First", v0["created_at"], "local", false)}));

  // A version reads back exactly as the record read then, its revision being the version.
  EXPECT_EQ(store.history_read(v0["id"], v0["revision"]), v0);
  EXPECT_EQ(store.history_read(v0["id"], v1["revision"]), v1);
  // The current revision is the live record itself; it has no snapshot.
  EXPECT_FALSE(std::filesystem::exists(snapshot(v0["id"], v2["revision"])));
  EXPECT_EQ(store.history_read(v0["id"], v2["revision"]), v2);
}

TEST_F(HistoryTest, EntriesComeFromEachVersionsOwnMembers) {
  Json live = put("n", "Live", "now");
  // Snapshots made by hand: older files need not pass today's field checks.
  const std::string edited = put_snapshot(
      "n",
      "---\n{\"id\": \"n\", \"title\": \"Edited\", \"created_at\": \"2024-01-01T00:00:00+00:00\", "
      "\"created_by\": \"y\", \"updated_at\": \"2024-03-01T00:00:00+00:00\", \"updated_by\": "
      "\"x\"}\n---\nbody");
  // Has no actor members, so its entry must say unknown, and shares its time with the snapshot
  // above to force a tie.
  const std::string same_time =
      put_snapshot("n",
                   "---\n{\"id\": \"n\", \"title\": \"Same time\", \"updated_at\": "
                   "\"2024-03-01T00:00:00+00:00\"}\n---\nother");
  const std::string created = put_snapshot(
      "n",
      "---\n{\"id\": \"n\", \"title\": \"Created\", \"created_at\": \"2024-02-01T00:00:00+00:00\", "
      "\"created_by\": \"y\", \"updated_at\": null, \"updated_by\": null}\n---\n");

  // Equal times fall back to the revision, descending.
  Json edited_entry = entry(edited, "Edited", "2024-03-01T00:00:00+00:00", "x", false);
  Json same_time_entry =
      entry(same_time, "Same time", "2024-03-01T00:00:00+00:00", "unknown", false);
  // The digests follow from the snapshot texts, so the expected order is worked out by comparing
  // them instead of being written down.
  Json expected = edited > same_time ? Json::array({edited_entry, same_time_entry})
                                     : Json::array({same_time_entry, edited_entry});
  // A null updated_at counts as missing, so created_at 2024-02-01 places this entry and created_by
  // gives y as the actor.
  expected.push_back(entry(created, "Created", "2024-02-01T00:00:00+00:00", "y", false));
  // The live record comes last although it is current: its 2024-01-01 is the oldest time, and the
  // flag does not move it up.
  expected.push_back(entry(live["revision"], "Live", "2024-01-01T00:00:00+00:00", "unknown", true));
  EXPECT_EQ(store.history_list("n"), expected);

  Json read = store.history_read("n", created);
  EXPECT_EQ(keys(read), (std::vector<std::string>{"id", "title", "created_at", "created_by",
                                                  "updated_at", "updated_by", "body", "revision"}));
  EXPECT_EQ(read["body"], "");
  EXPECT_EQ(read["revision"], created);
}

// One identifier is a prefix of the other, so snapshots of notes-2024 also begin with "notes-".
// Matching on that prefix alone would mix the two histories.
TEST_F(HistoryTest, OnlyTheRecordsOwnSnapshotsAreListed) {
  Json notes = put("notes", "Notes", "a");
  Json later = put("notes-2024", "Later", "b");
  notes = store.update("notes", notes["revision"], "Notes", "a2");
  later = store.update("notes-2024", later["revision"], "Later", "b2");
  later = store.update("notes-2024", later["revision"], "Later", "b3");

  // Names that only look like snapshots of "notes" are not taken for them.
  const std::string hex(64, 'a');
  // In turn: upper-case digits, an extra suffix, 63 digits, 65 digits, an underscore for the
  // hyphen, a letter outside hex, and a temporary-file prefix. The elements must all be
  // std::string, or the braced list has no single type to deduce.
  for (const std::string& name :
       {"notes-" + std::string(64, 'A') + ".md", "notes-" + hex + ".md.tmp",
        "notes-" + hex.substr(1) + ".md", "notes-" + hex + "0.md", "notes_" + hex + ".md",
        "notes-" + std::string(63, 'a') + "g.md", ".tmp-notes-" + hex})
    write_bytes(history() / name, "junk");

  EXPECT_EQ(store.history_list("notes").size(), 2u);
  EXPECT_EQ(store.history_list("notes-2024").size(), 3u);
  EXPECT_EQ(store.history_list("notes")[0]["revision"], notes["revision"]);
}

TEST_F(HistoryTest, AlteredSnapshotsAreRefused) {
  Json v0 = store.ingest("First", "one", "notebook");
  Json v1 = store.update(v0["id"], v0["revision"], "First", "two");
  auto file = snapshot(v0["id"], v0["revision"]);
  std::string bytes = read_bytes(file);
  // Swaps the final byte, the last letter of the body "one", for E. Length and front matter stay
  // as they were, so only the digest can reveal the change.
  write_bytes(file, bytes.substr(0, bytes.size() - 1) + "E");

  const std::string message = "History snapshot checksum mismatch";
  EXPECT_THROW_KIND(store.history_read(v0["id"], v0["revision"]), InvalidRequest, message);
  // The list takes titles and times from the snapshots, so a single altered file makes the whole
  // listing fail rather than drop one entry.
  EXPECT_THROW_KIND(store.history_list(v0["id"]), InvalidRequest, message);
  EXPECT_THROW_KIND(store.history_diff(v0["id"], v0["revision"]), InvalidRequest, message);
  EXPECT_THROW_KIND(store.history_restore(v0["id"], v1["revision"], v0["revision"]), InvalidRequest,
                    message);
  EXPECT_EQ(store.read(v0["id"]), v1);
}

TEST_F(HistoryTest, ASnapshotSavedWithCrLfReadsAsItsLfText) {
  Json v0 = store.ingest("First", "one\ntwo", "notebook");
  store.update(v0["id"], v0["revision"], "First", "changed");
  auto file = snapshot(v0["id"], v0["revision"]);
  std::string bytes = read_bytes(file), crlf;
  // Turns each line feed into CR LF, which changes the raw bytes and thus their digest. The read
  // below can succeed only if the digest is taken over the text with its LF line ends.
  for (char c : bytes) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  write_bytes(file, crlf);
  EXPECT_EQ(store.history_read(v0["id"], v0["revision"]), v0);
}

TEST_F(HistoryTest, VersionsMustBeLowerCaseHexDigests) {
  Json v0 = store.ingest("First", "one", "notebook");
  const std::string good(64, 'a');
  // Lengths 63 and 65, upper case, a non-hex letter, a trailing file suffix, empty text, and two
  // values that are not text. A well-formed version is 64 characters from 0-9 and a-f.
  const std::vector<Json> versions = {good.substr(1),
                                      good + "a",
                                      std::string(64, 'A'),
                                      std::string(63, 'a') + "g",
                                      good + ".md",
                                      "",
                                      Json(12),
                                      Json()};
  for (const auto& version : versions) {
    SCOPED_TRACE(version.dump());
    EXPECT_THROW_KIND(store.history_read(v0["id"], version), InvalidRequest,
                      "Invalid version hash");
  }
  EXPECT_THROW_KIND(store.history_diff(v0["id"], "ABC"), InvalidRequest, "Invalid version hash");
  EXPECT_THROW_KIND(store.history_restore(v0["id"], v0["revision"], "ABC"), InvalidRequest,
                    "Invalid version hash");
  // The identifier is checked first.
  EXPECT_THROW_KIND(store.history_read("../x", "ABC"), InvalidRequest, "Invalid ID");
  EXPECT_THROW_KIND(store.history_list("a.b"), InvalidRequest, "Invalid ID");
  EXPECT_EQ(store.read(v0["id"]), v0);
}

TEST_F(HistoryTest, LinkedHistoryPathsAreRefused) {
  Json v0 = store.ingest("First", "one", "notebook");
  Json v1 = store.update(v0["id"], v0["revision"], "First", "two");
  const std::string message = "Unsafe history path";

  TempDir elsewhere;
  // Moves the real history aside and puts a link in its place, so the files are intact and only
  // the path differs. rename works within one file system, so both temporary folders must be on
  // the same one.
  std::filesystem::rename(history(), elsewhere / "history");
  std::filesystem::create_directory_symlink(elsewhere / "history", history());
  EXPECT_THROW_KIND(store.history_read(v0["id"], v0["revision"]), InvalidRequest, message);
  // Even the current revision, which has no snapshot to open, is refused while the folder is a
  // link.
  EXPECT_THROW_KIND(store.history_read(v0["id"], v1["revision"]), InvalidRequest, message);
  EXPECT_THROW_KIND(store.history_list(v0["id"]), InvalidRequest, message);

  // remove deletes the link and not the folder it points to, so the moved snapshot is still there
  // for the next link to target.
  std::filesystem::remove(history());
  std::filesystem::create_directory(history());
  std::filesystem::create_symlink(
      elsewhere / "history" / snapshot(v0["id"], v0["revision"]).filename(),
      snapshot(v0["id"], v0["revision"]));
  EXPECT_THROW_KIND(store.history_read(v0["id"], v0["revision"]), InvalidRequest, message);
  EXPECT_THROW_KIND(store.history_list(v0["id"]), InvalidRequest, message);
}

TEST_F(HistoryTest, MissingVersionsAndRecordsAreNotFound) {
  Json v0 = store.ingest("First", "one", "notebook");
  // Has the form of a version, so the call passes the format rule and gets as far as looking for
  // the file.
  const std::string unknown(64, '0');
  // Without any history folder yet, and with one that lacks the snapshot.
  EXPECT_THROW_KIND(store.history_read(v0["id"], unknown), NotFound,
                    missing_file(snapshot(v0["id"], unknown)));
  Json v1 = store.update(v0["id"], v0["revision"], "First", "two");
  EXPECT_THROW_KIND(store.history_read(v0["id"], unknown), NotFound,
                    missing_file(snapshot(v0["id"], unknown)));

  // An archived record has no history to read until it is restored.
  store.archive(v0["id"], v1["revision"]);
  // The error names the live file, not the snapshot: the live record is looked up first, so v0 is
  // out of reach although the update saved it.
  const std::string live_file =
      missing_file(store.root() / "records" / (v0["id"].get<std::string>() + ".md"));
  EXPECT_THROW_KIND(store.history_list(v0["id"]), NotFound, live_file);
  EXPECT_THROW_KIND(store.history_read(v0["id"], v0["revision"]), NotFound, live_file);
  EXPECT_THROW_KIND(store.history_diff(v0["id"], v0["revision"]), NotFound, live_file);
}

TEST_F(HistoryTest, DiffOfTheCurrentVersionIsEmpty) {
  Json v0 = store.ingest("First", "one", "notebook");
  Json diff = store.history_diff(v0["id"], v0["revision"]);
  EXPECT_EQ(keys(diff),
            (std::vector<std::string>{"identifier", "from_revision", "to_revision", "diff"}));
  EXPECT_EQ(diff["identifier"], v0["id"]);
  EXPECT_EQ(diff["from_revision"], v0["revision"]);
  EXPECT_EQ(diff["to_revision"], v0["revision"]);
  EXPECT_EQ(diff["diff"], "");
}

TEST_F(HistoryTest, DiffComparesWholeVersionsLineByLine) {
  Json v0 = put("n", "T", "old\nline");
  Json v1 = store.update("n", v0["revision"], "T", "new");
  const std::string from = v0["revision"], to = v1["revision"];

  // The body is one JSON string, so a body with line feeds is still one line of the diff.
  EXPECT_EQ(store.history_diff("n", from)["diff"],
            "--- " + from + "\n+++ " + to +
                "\n"
                "@@ -5,5 +5,8 @@\n"
                "   \"source\": \"s\",\n"
                "   \"created_at\": \"2024-01-01T00:00:00+00:00\",\n"
                "   \"certainty\": \"reported\",\n"
                "-  \"body\": \"old\\nline\"\n"
                "+  \"updated_at\": \"" +
                v1["updated_at"].get<std::string>() +
                "\",\n"
                "+  \"aliases\": [],\n"
                "+  \"updated_by\": \"local\",\n"
                "+  \"body\": \"new\"\n"
                " }");
  EXPECT_EQ(store.history_diff("n", from)["to_revision"], to);
}

TEST_F(HistoryTest, RestoreMakesAnEarlierVersionCurrentAndKeepsWhatItReplaces) {
  Json v0 = store.ingest("First", "one", "notebook");
  Json v1 = store.update(v0["id"], v0["revision"], "Second", "two");

  // Takes the live revision first and the version to bring back second; swapped, the call would be
  // a conflict. The spaces around fay are trimmed.
  Json restored = store.history_restore(v0["id"], v1["revision"], v0["revision"], " fay ");
  EXPECT_EQ(restored, store.read(v0["id"]));
  EXPECT_EQ(restored["title"], "First");
  EXPECT_EQ(restored["body"], "one");
  EXPECT_EQ(restored["restored_from"], v0["revision"]);
  EXPECT_EQ(restored["updated_by"], "fay");
  EXPECT_EQ(restored["aliases"], Json::array({"First", "Second"}));
  EXPECT_EQ(restored["sources"], Json::array({"notebook"}));
  EXPECT_EQ(restored["created_at"], v0["created_at"]);

  // Nothing is lost: the content current before the restore is now a version of its own.
  EXPECT_EQ(store.history_read(v0["id"], v1["revision"]), v1);
  // The restored record has a revision of its own rather than that of v0: members such as
  // restored_from and updated_by change its text, and so its digest.
  EXPECT_EQ(revisions(store.history_list(v0["id"])),
            Json::array({restored["revision"], v1["revision"], v0["revision"]}));
}

TEST_F(HistoryTest, RestoreResetsMembersTheVersionDidNotHave) {
  Json other = store.ingest("Other", "x", "notebook");
  Json v0 = put("n", "T", "plain");
  Json collection = store.collection_create("Projects");
  Json live = store.organize("n", v0["revision"], Json::array({"tag"}), "idea", collection["id"],
                             nullptr, "draft", Json::array({{{"source", "paper"}}}));
  live = store.relate("n", live["revision"], other["id"]);
  live = store.update("n", live["revision"], "T", "plain",
                      Json{{"account_user_id", "user-1"}, {"sources", Json::array({"x", "s"})}});

  Json restored = store.history_restore("n", live["revision"], v0["revision"]);
  EXPECT_EQ(restored["kind"], "research");
  // The version has no tags, collection, status, evidence or relations, so each goes back to its
  // default instead of keeping the live value.
  EXPECT_EQ(restored["tags"], Json::array());
  EXPECT_EQ(restored["collection"], nullptr);
  EXPECT_EQ(restored["status"], "active");
  EXPECT_EQ(restored["evidence"], Json::array());
  EXPECT_EQ(restored["relations"], Json::array());
  EXPECT_EQ(restored["certainty"], "reported");
  // Members a restore does not name stay as they are live; sources only grow.
  EXPECT_EQ(restored["account_user_id"], "user-1");
  // The version's source s is already in the live list, so nothing is added and the order x, s is
  // kept.
  EXPECT_EQ(restored["sources"], Json::array({"x", "s"}));
  for (const char* never :
       {"properties", "contact", "attachments", "profile_image", "user_profile"})
    EXPECT_FALSE(restored.contains(never)) << never;

  // Restoring the organized version brings its metadata back.
  Json again = store.history_restore("n", restored["revision"], live["revision"]);
  // The first restore turned the organized version into a snapshot, which is why it can be
  // restored in its turn.
  EXPECT_EQ(again["collection"], collection["id"]);
  EXPECT_EQ(again["tags"], Json::array({"tag"}));
  EXPECT_EQ(again["kind"], "idea");
  EXPECT_EQ(again["relations"], live["relations"]);
}

TEST_F(HistoryTest, RefusedRestoresChangeNothing) {
  Json target = store.ingest("Target", "t", "notebook");
  Json v0 = store.ingest("First", "one", "notebook");
  // Builds three versions: without the relation, with it, and without it again, so that only the
  // history still holds the relation.
  Json v1 = store.relate(v0["id"], v0["revision"], target["id"]);
  Json v2 = store.unrelate(v0["id"], v1["revision"], v1["relations"][0]["id"]);

  EXPECT_THROW_KIND(store.history_restore(v0["id"], v1["revision"], v0["revision"]),
                    RevisionConflict, CHANGED_ON_DISK);
  EXPECT_THROW_KIND(store.history_restore(v0["id"], v2["revision"], v0["revision"], "  "),
                    InvalidRequest, "actor must be nonempty text, at most 200 characters");
  // The version's relation points to a record that no longer exists anywhere.
  std::filesystem::remove(store.root() / "records" / (target["id"].get<std::string>() + ".md"));
  // The message names the archive path because a relation may also point to an archived record, so
  // the lookup extends to that folder.
  EXPECT_THROW_KIND(
      store.history_restore(v0["id"], v2["revision"], v1["revision"]), NotFound,
      missing_file(store.root() / "archive" / (target["id"].get<std::string>() + ".md")));
  EXPECT_EQ(store.read(v0["id"]), v2);
}

}  // namespace
}  // namespace tessalin
