/*
 * Checks the store at the level of its files: which folders and names it accepts, how a record's
 * text is parsed, written and hashed into a revision, and how search ranks and caches records.
 * Some tests write through the store and inspect the bytes on disk; others plant files directly
 * and see how the store reads them. The revision ties the two together, being the SHA-256 of the
 * file's text, so any change to the text gives a new one. The rest covers the timestamp and text
 * folding helpers and the lock files.
 */
#include "tessalin/store/store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "tessalin/platform/crypto.hpp"
#include "tests/support/support.hpp"

namespace tessalin {
namespace {

using testing::entries;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Holds the fields that reading a record demands and no revision, since the store computes that.
// Tests erase or add fields to get the variant they need.
Json make_record(const std::string& id, const std::string& title = "A title",
                 const std::string& body = "Body text.") {
  Json record = Json::object();
  record["id"] = id;
  record["kind"] = "note";
  record["title"] = title;
  record["source"] = "test";
  record["created_at"] = "2024-01-01T00:00:00+00:00";
  record["certainty"] = "reported";
  record["body"] = body;
  return record;
}

class StoreTest : public ::testing::Test {
 protected:
  TempDir dir;
  Store store{dir.path()};

  std::filesystem::path records() const { return store.root() / "records"; }
  // Writes straight to disk without the store's checks, so a test can plant malformed files or
  // change a record behind the search cache.
  void put(const std::string& name, const std::string& text) {
    write_bytes(records() / name, text);
  }
  // The extra text is pasted inside the JSON object, so it must begin with a comma, as in ",
  // \"tags\": \"a\"". The id is independent of the file name, which lets a test make the two
  // disagree.
  std::string well_formed(const std::string& id, const std::string& extra = "") {
    return "---\n{\"id\": \"" + id +
           "\", \"kind\": \"note\", \"title\": \"T\", \"source\": \"s\", \"created_at\": \"c\", "
           "\"certainty\": \"reported\"" +
           extra + "}\n---\nbody";
  }
};

TEST_F(StoreTest, CreatesItsFoldersAndRefusesLinkedOnes) {
  // Constructing the store is enough to create the three folders.
  EXPECT_EQ(entries(store.root()), (std::vector<std::string>{"archive", "proposals", "records"}));

  TempDir other;
  std::filesystem::create_directory(other / "elsewhere");
  // The link leads to an existing directory, so it is refused for being a link and not for being
  // broken.
  std::filesystem::create_directory_symlink(other / "elsewhere", other / "proposals");
  EXPECT_THROW_KIND(Store{other.path()}, InvalidRequest, "Store folders cannot be symlinks");
}

TEST_F(StoreTest, RootIsResolved) {
  TempDir other;
  std::filesystem::create_directory_symlink(dir.path(), other / "link");
  Store through_link(other / "link");
  // The root is the real directory, not the link that was passed in.
  EXPECT_EQ(through_link.root(), std::filesystem::canonical(dir.path()));
}

TEST_F(StoreTest, PathRule) {
  struct Case {
    std::string folder;
    Json identifier;
    std::string message;  // empty: accepted
  };
  // The length limit is tested from both sides: 100 characters pass and 101 do not. Folder names
  // must match exactly, including case.
  const std::vector<Case> cases = {
      {"records", std::string(100, 'a'), ""},
      {"records", "A-z_09", ""},
      {"archive", "x", ""},
      {"records", std::string(101, 'a'), "Invalid ID"},
      {"records", "", "Invalid ID"},
      {"records", "a.b", "Invalid ID"},
      {"records", "a/b", "Invalid ID"},
      {"records", "..", "Invalid ID"},
      {"records", "caf\u00e9", "Invalid ID"},
      {"records", 12, "Invalid ID"},
      {"records", nullptr, "Invalid ID"},
      {".history", "x", "Invalid record folder"},
      {"", "x", "Invalid record folder"},
      {"Records", "x", "Invalid record folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder + " " + c.identifier.dump());
    if (c.message.empty()) {
      // None of these files exist; path checks the names and builds the result without looking for
      // the record.
      EXPECT_EQ(store.path(c.folder, c.identifier),
                store.root() / c.folder / (c.identifier.get<std::string>() + ".md"));
    } else {
      EXPECT_THROW_KIND(store.path(c.folder, c.identifier), InvalidRequest, c.message);
    }
  }
}

TEST_F(StoreTest, LinkedRecordIsUnsafe) {
  put("real.md", well_formed("real"));
  // The link points to a valid record in the same folder, so the refusal can come only from the
  // link itself.
  std::filesystem::create_symlink(records() / "real.md", records() / "alias.md");
  EXPECT_THROW_KIND(store.read("alias"), InvalidRequest, "Unsafe path");
}

TEST_F(StoreTest, ReadKeepsFileOrderAndAppendsBodyAndRevision) {
  // The title stands before the id, and the body has its own "---" line. The first separator after
  // the JSON ends the front matter; later ones belong to the body.
  const std::string text =
      "---\n{\n  \"title\": \"T\",\n  \"id\": \"r1\",\n  \"source\": \"s\",\n"
      "  \"created_at\": \"c\",\n  \"kind\": \"note\",\n  \"certainty\": \"verified\",\n"
      "  \"tags\": [\"x\"]\n}\n---\nline one\n---\nstill body";
  put("r1.md", text);
  Json record = store.read("r1");
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  // File order is kept, and body and revision, which are not in the front matter, come last.
  EXPECT_EQ(keys, (std::vector<std::string>{"title", "id", "source", "created_at", "kind",
                                            "certainty", "tags", "body", "revision"}));
  EXPECT_EQ(record["body"], "line one\n---\nstill body");
  EXPECT_EQ(record["revision"], platform::crypto::sha256_hex(text));
}

TEST_F(StoreTest, OpeningLineIsOptionalAndCrLfReadsAsLf) {
  std::string with_opening = well_formed("a");
  put("a.md", with_opening);
  // Cuts off the four characters of the opening "---" line and its line break.
  put("b.md", well_formed("b").substr(4));
  EXPECT_EQ(store.read("b")["body"], "body");

  std::string lf = well_formed("c") + "\nsecond line\nthird";
  std::string crlf = std::regex_replace(lf, std::regex("\n"), "\r\n");
  put("c.md", crlf);
  Json record = store.read("c");
  EXPECT_EQ(record["body"], "body\nsecond line\nthird");
  // The hash is taken after line endings are converted, so the same text saved with CRLF keeps its
  // revision.
  EXPECT_EQ(record["revision"], platform::crypto::sha256_hex(lf));

  // A carriage return on its own counts as a line break too, with the same revision again.
  std::string lone_cr = std::regex_replace(lf, std::regex("\n"), "\r");
  put("c.md", lone_cr);
  EXPECT_EQ(store.read("c")["revision"], platform::crypto::sha256_hex(lf));
}

TEST_F(StoreTest, ReadRefusesMalformedFiles) {
  struct Case {
    std::string name;
    std::string text;
    std::string message;
  };
  // Several cases break more than one rule to fix which message wins. In "aliases before sources"
  // both lists are wrong and sources comes first in the file, yet aliases is reported, so the
  // checks do not follow file order.
  const std::vector<Case> cases = {
      {"id differs", well_formed("other"), "Record metadata ID must match its filename"},
      {"not an object", "---\n[1]\n---\nbody", "Record metadata ID must match its filename"},
      {"no separator", "---\n{\"id\": \"x\"}\nbody", "Record file has no front matter separator"},
      {"bad json", "---\n{\"id\": \n---\nbody", "Record front matter is not valid JSON"},
      {"bad utf-8", well_formed("x") + "\xff\xfe", "Record file is not valid UTF-8"},
      {"missing title", "---\n{\"id\": \"x\", \"source\": \"s\", \"created_at\": \"c\"}\n---\n",
       "Record requires text title"},
      {"blank title",
       "---\n{\"id\": \"x\", \"title\": \" \\t\\u3000\", \"source\": \"s\", \"created_at\": "
       "\"c\"}\n---\n",
       "Record requires text title"},
      {"source before created_at", "---\n{\"id\": \"x\", \"title\": \"t\", \"source\": 5}\n---\n",
       "Record requires text source"},
      {"missing created_at", "---\n{\"id\": \"x\", \"title\": \"t\", \"source\": \"s\"}\n---\n",
       "Record requires text created_at"},
      {"tags not a list", well_formed("x", ", \"tags\": \"a\""),
       "Record tags must be a list of strings"},
      {"links with a number", well_formed("x", ", \"links\": [\"a\", 1]"),
       "Record links must be a list of strings"},
      {"aliases before sources", well_formed("x", ", \"sources\": 1, \"aliases\": {}"),
       "Record aliases must be a list of strings"},
      {"attachments", well_formed("x", ", \"attachments\": [null]"),
       "Record attachments must be a list of strings"},
      {"kind missing",
       "---\n{\"id\": \"x\", \"title\": \"t\", \"source\": \"s\", \"created_at\": \"c\", "
       "\"certainty\": \"reported\"}\n---\n",
       "Record kind and certainty must be text"},
      {"certainty not text",
       "---\n{\"id\": \"x\", \"title\": \"t\", \"source\": \"s\", \"created_at\": \"c\", "
       "\"kind\": \"note\", \"certainty\": 1}\n---\n",
       "Record kind and certainty must be text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same file is overwritten for each case, so all but the mismatch cases carry the id x.
    put("x.md", c.text);
    EXPECT_THROW_KIND(store.read("x"), InvalidRequest, c.message);
  }
}

TEST_F(StoreTest, ProposalsNeedNoKindOrCertainty) {
  write_bytes(store.root() / "proposals" / "p.md",
              "---\n{\"id\": \"p\", \"title\": \"t\", \"source\": \"s\", \"created_at\": "
              "\"c\"}\n---\nproposal");
  EXPECT_EQ(store.read("p", "proposals")["body"], "proposal");
  // Without a folder argument, read looks in "records" and does not search the proposals.
  EXPECT_THROW_KIND(store.read("p"), NotFound,
                    "No such file or directory: '" + (records() / "p.md").string() + "'");
}

TEST_F(StoreTest, WriteNewWritesTheExactFileFormat) {
  Json record = Json::object();
  record["id"] = "w1";
  record["kind"] = "note";
  record["title"] = "کتاب \"quoted\"";
  record["source"] = "a/b";
  record["created_at"] = "2024-01-01T00:00:00+00:00";
  record["certainty"] = "reported";
  record["tags"] = Json::array({"x", "y"});
  record["properties"] = Json::object();
  record["links"] = Json::array();
  record["weight"] = 1.5;
  // A separator inside the body must be written as it is and read back unharmed.
  record["body"] = "first\n---\nsecond";
  // A revision passed in is dropped: it is absent from the file, and the returned one is computed
  // from the text.
  record["revision"] = "ignored";
  Json written = store.write_new("records", record);

  // Two-space indentation, fields in insertion order, non-ASCII text unescaped and empty
  // containers on one line. A change in any of these would alter the revisions of rewritten
  // records.
  const std::string expected =
      "---\n{\n"
      "  \"id\": \"w1\",\n"
      "  \"kind\": \"note\",\n"
      "  \"title\": \"کتاب \\\"quoted\\\"\",\n"
      "  \"source\": \"a/b\",\n"
      "  \"created_at\": \"2024-01-01T00:00:00+00:00\",\n"
      "  \"certainty\": \"reported\",\n"
      "  \"tags\": [\n    \"x\",\n    \"y\"\n  ],\n"
      "  \"properties\": {},\n"
      "  \"links\": [],\n"
      "  \"weight\": 1.5\n"
      "}\n---\nfirst\n---\nsecond";
  EXPECT_EQ(read_bytes(records() / "w1.md"), expected);
  EXPECT_EQ(written["revision"], platform::crypto::sha256_hex(expected));
  EXPECT_EQ(written["body"], "first\n---\nsecond");

  struct stat info {};
  ASSERT_EQ(::stat((records() / "w1.md").c_str(), &info), 0);
  // The mask keeps the permission bits: the owner may read and write, others have no access.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // No temporary or helper file may remain next to the record.
  EXPECT_EQ(entries(records()), (std::vector<std::string>{"w1.md"}));
}

TEST_F(StoreTest, WriteNewNeverReplaces) {
  store.write_new("records", make_record("dup", "First"));
  const std::string before = read_bytes(records() / "dup.md");
  EXPECT_THROW_KIND(store.write_new("records", make_record("dup", "Second")), AlreadyExists,
                    "File exists: '" + (records() / "dup.md").string() + "'");
  // The bytes are compared, so the refused write must not have touched the first record at all.
  EXPECT_EQ(read_bytes(records() / "dup.md"), before);
  EXPECT_EQ(entries(records()), (std::vector<std::string>{"dup.md"}));
}

TEST_F(StoreTest, WriteNewRefusesUnreadableRecordsBeforeWriting) {
  Json no_title = make_record("bad");
  no_title.erase("title");
  EXPECT_THROW_KIND(store.write_new("records", no_title), InvalidRequest,
                    "Record requires text title");
  EXPECT_THROW_KIND(store.write_new("records", make_record("a.b")), InvalidRequest, "Invalid ID");
  EXPECT_THROW_KIND(store.write_new("elsewhere", make_record("ok")), InvalidRequest,
                    "Invalid record folder");
  // The checks come before any file is created, so the folder is still empty after three refusals.
  EXPECT_TRUE(entries(records()).empty());
}

TEST_F(StoreTest, RevisionsFollowTheText) {
  Json a = store.write_new("records", make_record("same1", "T", "body"));
  Json moved = make_record("same1", "T", "body");
  // Same id and same text in another folder: the folder has no part in the revision.
  Json b = store.write_new("archive", moved);
  EXPECT_EQ(a["revision"], b["revision"]);
  Json c = store.write_new("records", make_record("same2", "T", "body"));
  EXPECT_NE(a["revision"], c["revision"]);  // the id differs
  // Appends one character to the body on disk, which is enough to change the revision.
  put("same1.md", read_bytes(records() / "same1.md") + "!");
  EXPECT_NE(store.read("same1")["revision"], a["revision"]);
}

TEST_F(StoreTest, EmptySearchListsTheSmallestIdentifiers) {
  // Created from r12 down to r00, so the expected order cannot come from the order of creation.
  for (int i = 12; i >= 0; --i) {
    char id[8];
    // Zero padding makes text order agree with number order: "r02" sorts before "r10".
    std::snprintf(id, sizeof id, "r%02d", i);
    store.write_new("records", make_record(id));
  }
  Json found = store.search("", 10);
  ASSERT_EQ(found.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "r%02d", i);
    EXPECT_EQ(found[i]["id"], id);
  }
  // A query of spaces alone behaves like an empty one, and the limit still applies.
  EXPECT_EQ(store.search("   ", 3).size(), 3u);
}

TEST_F(StoreTest, SearchScoresFieldsAndTheTitleBonus) {
  // Each record holds "kiwi" in one field only; "zz" ranks by identifier on equal scores.
  Json title = make_record("t-title", "kiwi pie");
  // Differs from the query in case, yet it counts as an exact title, because both are folded
  // before the comparison.
  Json exact = make_record("t-exact", "Kiwi");
  Json aliases = make_record("t-aliases");
  aliases["aliases"] = Json::array({"old", "kiwi"});
  Json tags = make_record("t-tags");
  tags["tags"] = Json::array({"KIWI"});
  Json body = make_record("t-body", "Other", "a kiwi, another kiwi");
  Json none = make_record("t-none", "Other", "nothing here");
  for (const auto& record : {title, exact, aliases, tags, body, none})
    store.write_new("records", record);

  Json found = store.search("kiwi", 50);
  std::vector<std::string> order;
  for (const auto& record : found) order.push_back(record["id"]);
  // exact title: 12 + 24; title: 12; aliases: 8; tags: 6; body: 1 (counted once).
  EXPECT_EQ(order,
            (std::vector<std::string>{"t-exact", "t-title", "t-aliases", "t-tags", "t-body"}));
  // The score serves the ranking and must not leak into the returned records.
  EXPECT_FALSE(found[0].contains("score"));

  // Every term must be found somewhere; a repeated term counts again.
  EXPECT_EQ(store.search("kiwi pie", 50).size(), 1u);
  Json mixed = make_record("t-mixed", "plum", "kiwi");
  store.write_new("records", mixed);
  // A repeated term doubles every count: exact and title 24 each (no bonus, the query is not the
  // title), aliases 16, tags 12, body and mixed 2 each; ties go by identifier.
  Json twice = store.search("kiwi kiwi", 50);
  std::vector<std::string> twice_order;
  for (const auto& record : twice) twice_order.push_back(record["id"]);
  EXPECT_EQ(twice_order, (std::vector<std::string>{"t-exact", "t-title", "t-aliases", "t-tags",
                                                   "t-body", "t-mixed"}));
}

TEST_F(StoreTest, TitleBonusLiftsAnOtherwiseEqualMatch) {
  // The letter ß folds to "ss", so this title matches too. By identifier "a" would win a tie, so
  // "b" coming first proves the bonus.
  store.write_new("records", make_record("a", "Straße map"));
  store.write_new("records", make_record("b", "strasse"));
  Json found = store.search("STRASSE");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0]["id"], "b");  // 12 + 24 against 12
  EXPECT_EQ(found[1]["id"], "a");
}

TEST_F(StoreTest, SearchArgumentsAreChecked) {
  // A boolean and 1.0 are refused although they convert to valid numbers. The last value is one
  // more than a signed 64-bit integer can hold, and must be refused as well.
  const std::vector<std::pair<Json, Json>> cases = {
      {"", 0},   {"", 51},      {"", true},
      {"", 1.0}, {"", "5"},     {"", -1},
      {5, 10},   {nullptr, 10}, {"", static_cast<std::uint64_t>(1) << 63},
  };
  for (const auto& [query, limit] : cases) {
    SCOPED_TRACE(query.dump() + " " + limit.dump());
    EXPECT_THROW_KIND(store.search(query, limit), InvalidRequest,
                      "query must be text; limit must be 1–50");
  }
  // Both ends of the range are allowed.
  EXPECT_NO_THROW(store.search("", 1));
  EXPECT_NO_THROW(store.search("", 50));
}

TEST_F(StoreTest, SearchCacheFollowsFileStamps) {
  for (const char* id : {"c1", "c2", "c3"}) store.write_new("records", make_record(id, "apple"));
  EXPECT_EQ(store.search("apple").size(), 3u);
  // Taken after the first search has filled the cache, so later differences count fresh reads.
  const auto loads = store.cache_loads();
  EXPECT_EQ(store.search("apple").size(), 3u);
  EXPECT_EQ(store.cache_loads(), loads);  // nothing changed, nothing read

  // Changed behind the store's back; the next search has to notice this without being told.
  put("c2.md", read_bytes(records() / "c2.md") + " pear");
  Json found = store.search("pear");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["id"], "c2");
  // One more load: c2 was read again, while c1 and c3 came from the cache.
  EXPECT_EQ(store.cache_loads(), loads + 1);

  // A deleted file must drop out of the results even though its record had been cached.
  std::filesystem::remove(records() / "c3.md");
  EXPECT_EQ(store.search("apple").size(), 2u);

  // Results are copies: changing them leaves the cache alone.
  Json copy = store.search("apple");
  copy[0]["title"] = "changed";
  EXPECT_EQ(store.search("apple")[0]["title"], "apple");
}

TEST_F(StoreTest, AStrayFileFailsTheSearch) {
  store.write_new("records", make_record("good"));
  // The dot makes the identifier invalid. The search reports that instead of skipping the file, so
  // a record cannot go missing unnoticed.
  put("not.valid.md", well_formed("not.valid"));
  EXPECT_THROW_KIND(store.search(""), InvalidRequest, "Invalid ID");
  std::filesystem::remove(records() / "not.valid.md");
  // Hidden files and files without the .md ending are passed over; their content would not parse
  // as a record.
  put(".hidden.md", "ignored");
  put("notes.txt", "ignored");
  EXPECT_EQ(store.search("").size(), 1u);
}

TEST_F(StoreTest, AllRecordsInIdentifierOrder) {
  for (const char* id : {"b", "a", "c"}) store.write_new("records", make_record(id));
  std::vector<std::string> ids;
  for (const auto& record : store.all_records()) ids.push_back(record["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(StoreHelpers, NowHasTheTimestampForm) {
  // The fraction is either six digits or left out, and the offset is UTC.
  std::regex form(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})?\+00:00)");
  // Repeated because the fraction differs from call to call.
  for (int i = 0; i < 20; ++i) {
    std::string stamp = now();
    EXPECT_TRUE(std::regex_match(stamp, form)) << stamp;
    // Zero microseconds must be shown by leaving the fraction out, not by writing zeros.
    EXPECT_EQ(stamp.find(".000000"), std::string::npos);
  }
}

TEST(StoreHelpers, NormalizeIsTheTextFolding) {
  // The Arabic kaf becomes the Persian letter, and the Persian digits become ASCII ones.
  EXPECT_EQ(normalize("كتاب ۱۲"), "کتاب 12");
  // The ends are trimmed, a run of mixed white space shrinks to one space, and ß becomes "ss".
  EXPECT_EQ(normalize(" Straße \t\n WAY "), "strasse way");
}

TEST_F(StoreTest, LockFilesArePrivate) {
  {
    // Both locks are held together until the block ends, then released in reverse order. The files
    // stay behind, so their mode can be checked afterwards.
    auto guard = store._write_guard();
    auto model = store._model_lock();
  }
  for (const char* name : {".write.lock", ".model.lock"}) {
    struct stat info {};
    ASSERT_EQ(::stat((store.root() / name).c_str(), &info), 0) << name;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
  }
}

}  // namespace
}  // namespace tessalin
