/*
 * Runs ingest against a store in a temporary folder and compares what it returns, what lands on
 * disk and what a refusal or failure leaves behind. A Request holds one set of arguments, so a
 * test or table row states only what departs from the defaults. The identifier is "entry-" plus
 * the SHA-256 digest of a one-line text of the trimmed content, with tags and links put in order,
 * which is how equal content finds the stored record again. Listing the records folder before and
 * after a call shows whether anything was written.
 */
#include <sys/stat.h>

#include <regex>
#include <thread>

#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/retrieval/retrieval.hpp"
#include "tessalin/store/store.hpp"
#include "tests/support/support.hpp"

namespace tessalin {
namespace {

namespace fault = platform::fs::fault;
using platform::crypto::sha256_hex;
using testing::entries;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

const std::string REQUIRED =
    "Title and source must be nonempty; body is required except for people";

// The arguments of one ingest, with the store's defaults.
struct Request {
  // The fields are Json rather than strings so that a case can pass a number or null where text is
  // expected. Designated initializers must follow this declaration order, so moving a field breaks
  // the calls that name several.
  Json title = "Title";
  Json body = "Body";
  Json source = "Source";
  Json kind = "research";
  Json tags = nullptr;
  Json links = nullptr;
  Json certainty = "reported";
  Json collection = nullptr;
  Json properties = nullptr;
  Json status = "active";
  Json evidence = nullptr;
  Json relations = nullptr;
  Json actor = "local";
  Json contact = nullptr;
};

std::vector<std::string> keys_of(const Json& record) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  return keys;
}

class IngestTest : public ::testing::Test {
 protected:
  TempDir dir;
  Store store{dir.path()};

  // Faults are armed through free functions, not through the fixture, so one left armed by a test
  // that stops early would hit the next test.
  void TearDown() override { fault::reset(); }

  Json ingest(const Request& r) {
    return store.ingest(r.title, r.body, r.source, r.kind, r.tags, r.links, r.certainty,
                        r.collection, r.properties, r.status, r.evidence, r.relations, r.actor,
                        r.contact);
  }
  std::filesystem::path records() const { return store.root() / "records"; }
  std::string file_of(const Json& record) const {
    return read_bytes(records() / (record["id"].get<std::string>() + ".md"));
  }
};

TEST_F(IngestTest, StoresTrimmedFieldsInTheirOrderUnderTheContentFingerprint) {
  Request r;
  r.title = "  Caf\u00e9 notes \n";
  r.body = "\n  First line.\n\nSecond line.  \n";
  r.source = "\tinterview ";
  r.tags = Json::array({"b", "a"});
  r.actor = "  agent-7 ";
  Json record = ingest(r);

  // One line, sorted keys, non-ASCII written as itself, tags in code-point order.
  const std::string expected_id =
      "entry-" + sha256_hex(
                     "[\"Caf\u00e9 notes\", \"First line.\\n\\nSecond line.\", "
                     "\"interview\", \"research\", [\"a\", \"b\"], [], \"reported\"]");
  EXPECT_EQ(record["id"], expected_id);
  // "entry-" is 6 characters and the digest 64 hex digits, which makes 70.
  EXPECT_EQ(record["id"].get<std::string>().size(), 70u);
  // The order is part of the expectation. body and revision close the record, and the arguments
  // left null still appear, as an empty list, an empty object or null.
  EXPECT_EQ(keys_of(record), (std::vector<std::string>{
                                 "id", "kind", "title", "source", "created_at", "certainty", "tags",
                                 "links", "collection", "properties", "status", "evidence",
                                 "relations", "created_by", "schema_version", "body", "revision"}));
  EXPECT_EQ(record["title"], "Caf\u00e9 notes");
  EXPECT_EQ(record["body"], "First line.\n\nSecond line.");
  EXPECT_EQ(record["source"], "interview");
  EXPECT_EQ(record["tags"], Json::array({"b", "a"}));  // stored as given
  EXPECT_EQ(record["links"], Json::array());
  EXPECT_EQ(record["collection"], nullptr);
  EXPECT_EQ(record["properties"], Json::object());
  EXPECT_EQ(record["status"], "active");
  EXPECT_EQ(record["evidence"], Json::array());
  EXPECT_EQ(record["relations"], Json::array());
  EXPECT_EQ(record["created_by"], "agent-7");
  EXPECT_EQ(record["schema_version"], 1);
  EXPECT_TRUE(std::regex_match(record["created_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)")));

  // The revision is the digest of the whole file, so it cannot be stored inside the file and is
  // added when the record is returned.
  EXPECT_EQ(sha256_hex(file_of(record)), record["revision"]);
  EXPECT_EQ(store.read(record["id"]), record);
  struct stat st {};
  ASSERT_EQ(::stat((records() / (expected_id + ".md")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(IngestTest, ModelMetadataJoinsTheFingerprintOnlyWhenItDepartsFromTheDefaults) {
  store.schema_define("recipe",
                      {{"servings", {{"type", "integer"}}}, {"cuisine", {{"type", "string"}}}});
  struct Case {
    std::string name;
    Request request;
    std::string fingerprinted;  // the one-line text the identifier is digested from
  };
  auto with = [](auto change) {
    Request r;
    r.title = "T";
    r.body = "B";
    r.source = "S";
    change(r);
    return r;
  };
  // Left without its closing bracket on purpose. With default metadata a case adds only "]",
  // giving seven elements; otherwise an eighth element follows, an object holding the metadata
  // with its keys sorted.
  const std::string base = R"(["T", "B", "S", "research", [], [], "reported")";
  const std::vector<Case> cases = {
      {"defaults", with([](Request&) {}), base + "]"},
      {"explicit defaults", with([](Request& r) {
         r.properties = Json::object();
         r.evidence = Json::array();
         r.relations = Json::array();
       }),
       base + "]"},
      {"draft", with([](Request& r) { r.status = "draft"; }),
       base + R"(, {"collection": null, "evidence": [], "properties": {}, "relations": [], )"
              R"("status": "draft"}])"},
      {"properties sorted", with([](Request& r) {
         // servings is given first but cuisine comes first in the expected text, so the order in
         // which properties are passed cannot change the identifier.
         r.kind = "recipe";
         r.properties = {{"servings", 4}, {"cuisine", "thai"}};
       }),
       R"(["T", "B", "S", "recipe", [], [], "reported", {"collection": null, "evidence": [], )"
       R"("properties": {"cuisine": "thai", "servings": 4}, "relations": [], "status": "active"}])"},
      {"empty contact counts", with([](Request& r) {
         // Unlike empty properties or evidence, an empty contact object departs from the default,
         // which is null, and so adds the eighth element.
         r.kind = "person";
         r.contact = Json::object();
       }),
       R"(["T", "B", "S", "person", [], [], "reported", {"collection": null, "contact": {}, )"
       R"("evidence": [], "properties": {}, "relations": [], "status": "active"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ingest(c.request)["id"], "entry-" + sha256_hex(c.fingerprinted));
  }
}

TEST_F(IngestTest, SameContentReturnsTheStoredRecordAndWritesNothing) {
  // The linked records have to exist first, because ingest refuses a link to a record that is not
  // in the records folder.
  Json first_link = ingest({.title = "Link one"});
  Json second_link = ingest({.title = "Link two"});
  Request original{.tags = Json::array({"x", "y z"}),
                   .links = Json::array({first_link["id"], second_link["id"]})};
  Json stored = ingest(original);

  struct Case {
    std::string name;
    Request request;
    bool same;
  };
  auto variant = [&](auto change) {
    Request r = original;
    change(r);
    return r;
  };
  const std::vector<Case> cases = {
      {"identical", original, true},
      {"white space around title, body and source", variant([](Request& r) {
         r.title = " Title\t";
         r.body = "\n Body \n";
         r.source = "  Source";
       }),
       true},
      {"tags in another order", variant([](Request& r) {
         r.tags = Json::array({"y z", "x"});
       }),
       true},
      {"links in another order", variant([&](Request& r) {
         r.links = Json::array({second_link["id"], first_link["id"]});
       }),
       true},
      {"explicit empty metadata", variant([](Request& r) {
         r.properties = Json::object();
         r.evidence = Json::array();
       }),
       true},
      {"another actor", variant([](Request& r) { r.actor = "someone else"; }), true},
      {"tag with a space", variant([](Request& r) {
         // Tags are not trimmed, unlike title, body and source: "x " and "x" are different tags
         // and give a different identifier.
         r.tags = Json::array({"x ", "y z"});
       }),
       false},
      {"tag case", variant([](Request& r) {
         r.tags = Json::array({"X", "y z"});
       }),
       false},
      {"other body", variant([](Request& r) { r.body = "Body."; }), false},
      {"other kind", variant([](Request& r) { r.kind = "idea"; }), false},
      {"other certainty", variant([](Request& r) { r.certainty = "verified"; }), false},
      {"draft status", variant([](Request& r) { r.status = "draft"; }), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = entries(records());
    const std::string bytes = file_of(stored);
    Json again = ingest(c.request);
    // Equality with stored covers created_at and created_by too, so the case with another actor
    // shows that the first writer's name is kept and the new one is dropped.
    if (c.same) {
      EXPECT_EQ(again, stored);
      EXPECT_EQ(entries(records()), before);
      EXPECT_EQ(file_of(stored), bytes);
    } else {
      EXPECT_NE(again["id"], stored["id"]);
      EXPECT_EQ(again["id"].get<std::string>().size(), 70u);
      // Counts on each differing case being new content: a case that repeated an earlier one would
      // find that record and add no file.
      EXPECT_EQ(entries(records()).size(), before.size() + 1);
    }
  }
}

TEST_F(IngestTest, EditedFingerprintNameGivesTheContentASecondName) {
  Json original = ingest({});
  const std::string name = original["id"].get<std::string>();
  const std::string text = file_of(original);
  // The file ends with the body, so cutting 4 bytes removes "Body". The file keeps its name, which
  // no longer fits its content.
  write_bytes(records() / (name + ".md"), text.substr(0, text.size() - 4) + "Edited");

  Json second = ingest({});
  const std::string id = second["id"].get<std::string>();
  // 6 for "entry-", 48 digits of the fingerprint, a hyphen and 12 more digits make 67. The
  // assertion stops the test before substr could run past a shorter identifier.
  ASSERT_EQ(id.size(), 67u);
  EXPECT_EQ(id.substr(0, 54), name.substr(0, 54));  // "entry-" and 48 digits of the fingerprint
  EXPECT_TRUE(std::regex_match(id.substr(54), std::regex("-[0-9a-f]{12}")));
  EXPECT_EQ(second["body"], "Body");
  EXPECT_EQ(store.read(name)["body"], "Edited");

  // The content now lives under its second name, and ingesting it again finds it there.
  EXPECT_EQ(ingest({.title = "  Title "}), second);
  EXPECT_EQ(entries(records()).size(), 2u);
}

TEST_F(IngestTest, PeopleMayHaveAnEmptyBody) {
  Json person = ingest({.title = "Ada", .body = "  ", .kind = "person"});
  EXPECT_EQ(person["body"], "");
  EXPECT_EQ(person["kind"], "person");
}

TEST_F(IngestTest, RefusalsWriteNothing) {
  Json live = ingest({.title = "Live"});
  Json archived = ingest({.title = "Gone"});
  // Archiving moves the file out of the records folder, so a link to this identifier fails with
  // the path it would have there.
  store.archive(archived["id"], archived["revision"]);
  const std::string archived_id = archived["id"];
  const std::string missing_path = (records() / (archived_id + ".md")).string();

  struct Case {
    std::string name;
    Request request;
    std::string message;
    bool not_found = false;
  };
  // Cases with two faults pin the order in which they are reported: the title comes before the
  // kind, and the kind before the status. The long actor is 201 characters, one over the limit. In
  // the archived-link case the first link is live, so the error can come only from the second.
  const std::vector<Case> cases = {
      {"blank title", {.title = " \n "}, REQUIRED},
      {"title not text", {.title = 5}, REQUIRED},
      {"missing title", {.title = nullptr}, REQUIRED},
      {"empty body", {.body = ""}, REQUIRED},
      {"body not text even for a person", {.body = nullptr, .kind = "person"}, REQUIRED},
      {"blank source", {.source = "\t"}, REQUIRED},
      {"title before kind", {.title = "", .kind = "nope"}, REQUIRED},
      {"unknown kind", {.kind = "nope"}, "Invalid kind"},
      {"kind not text", {.kind = 3}, "Invalid kind"},
      {"unknown kind before other metadata", {.kind = "nope", .status = "bogus"}, "Invalid kind"},
      {"certainty", {.certainty = "sure"}, "Invalid certainty"},
      {"tags not a list", {.tags = "a"}, "tags and links must be lists of strings"},
      {"tag not text", {.tags = Json::array({"a", 1})}, "tags and links must be lists of strings"},
      {"link not text",
       {.links = Json::array({nullptr})},
       "tags and links must be lists of strings"},
      {"link not an identifier", {.links = Json::array({"a.b"})}, "Invalid ID"},
      {"link to an archived record",
       {.links = Json::array({live["id"], archived_id})},
       "No such file or directory: '" + missing_path + "'",
       true},
      {"blank actor", {.actor = " "}, "actor must be nonempty text, at most 200 characters"},
      {"long actor",
       {.actor = std::string(201, 'a')},
       "actor must be nonempty text, at most 200 characters"},
      {"status", {.status = "bogus"}, "Invalid status"},
      {"collection", {.collection = "collection-0"}, "Unknown collection"},
      {"contact on a project",
       {.kind = "project", .contact = {{"emails", Json::array({"a@example.org"})}}},
       "Contact details belong to person nodes"},
  };
  const auto before = entries(records());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.not_found)
      EXPECT_THROW_KIND(ingest(c.request), NotFound, c.message);
    else
      EXPECT_THROW_KIND(ingest(c.request), InvalidRequest, c.message);
    EXPECT_EQ(entries(records()), before);
  }
}

// The store refuses exactly the files that search leaves out.
static_assert(static_cast<std::int64_t>(MAX_RECORD_FILE) == retrieval::MAX_RECORD_BYTES);

TEST_F(IngestTest, RecordsSearchCouldNotIndexAreRefusedAndTheLimitItselfIsAccepted) {
  const std::string TOO_LARGE = "Record exceeds 8,000,000 bytes, the largest that search indexes";
  // Everything but the body: the same for every body of this title and source.
  const Json small = ingest({.title = "Big", .body = "x"});
  // Taking off the one byte of the body "x" leaves the size of everything around a body. The limit
  // minus that is the longest body whose file still fits, so the test follows the record format
  // without a fixed number.
  const std::size_t around_body = file_of(small).size() - 1;
  const std::size_t fitting = MAX_RECORD_FILE - around_body;
  const auto before = entries(records());

  struct Case {
    std::string name;
    std::string body;
  };
  // The first body is too long by itself. The second is within the limit but makes the file one
  // byte too large. The third does the same after its two outer spaces are trimmed, so its size is
  // that of the stored text.
  const std::vector<Case> cases = {
      {"body alone over the limit", std::string(MAX_RECORD_FILE + 1, 'b')},
      {"body within, the file one byte over", std::string(fitting + 1, 'c')},
      {"trimmed body within, the file over", " " + std::string(fitting + 1, 'd') + " "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW_KIND(ingest({.title = "Big", .body = c.body}), InvalidRequest, TOO_LARGE);
    EXPECT_EQ(entries(records()), before);
  }

  // Exactly at the limit and accepted, so the comparison must refuse only files larger than
  // MAX_RECORD_FILE.
  const Json largest = ingest({.title = "Big", .body = std::string(fitting, 'e')});
  EXPECT_EQ(file_of(largest).size(), MAX_RECORD_FILE);
  EXPECT_EQ(store.read(largest["id"])["body"].get_ref<const std::string&>().size(), fitting);
}

TEST_F(IngestTest, RelationsMayTargetArchivedRecords) {
  Json target = ingest({.title = "Target"});
  store.archive(target["id"], target["revision"]);
  // The same target would be refused as a link; a relation accepts it because archived records
  // count as existing there.
  Json relation = {{"id", "rel-1"}, {"type", "related_to"}, {"target", target["id"]}};
  Json record = ingest({.relations = Json::array({relation})});
  EXPECT_EQ(record["relations"], Json::array({relation}));
}

TEST_F(IngestTest, SchemaVersionFollowsTheKind) {
  store.schema_define("recipe", {{"servings", {{"type", "integer"}}}});
  EXPECT_EQ(ingest({.title = "Soup", .kind = "recipe"})["schema_version"], 1);
  Json schema = store.schema_get();
  // Changing a kind that is already defined takes the current schema revision. This second
  // definition raises the version of recipe to 2, which records made from now on carry.
  store.schema_define("recipe", {{"servings", {{"type", "number"}}}}, schema["revision"]);
  EXPECT_EQ(ingest({.title = "Stew", .kind = "recipe"})["schema_version"], 2);
}

// Every file operation of an ingest in turn fails once: the vault holds the whole record or
// nothing, never a partial file or a temporary.
TEST_F(IngestTest, AFailureAtAnyFileOperationLeavesNoTrace) {
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    // Bounds the search: without it, an ingest that failed for some other reason on each pass
    // would keep the loop running for ever.
    ASSERT_LT(n, 200u);
    fault::fail_at(n);
    try {
      // Returns normally once n is past the last file operation, which ends the loop. If an
      // earlier pass failed after creating the record, this call finds it by its fingerprint, so
      // one file is still the right count.
      Json record = ingest({});
      // Disarmed before the folder is read, so that a fault still pending cannot hit the
      // expectations instead of the ingest.
      fault::reset();
      EXPECT_EQ(entries(records()),
                (std::vector<std::string>{record["id"].get<std::string>() + ".md"}));
      EXPECT_EQ(sha256_hex(file_of(record)), record["revision"]);
      break;
    } catch (const Failure&) {
      fault::reset();
      // A failure after the link (syncing the folder) has already created the whole record.
      for (const auto& name : entries(records())) {
        // A temporary file left behind would have another ending. The name without its 3-character
        // suffix is the identifier, and reading it shows that the record is complete.
        ASSERT_TRUE(name.ends_with(".md")) << name;
        EXPECT_EQ(store.read(name.substr(0, name.size() - 3))["body"], "Body");
      }
    }
  }
}

TEST_F(IngestTest, ThreadsIngestingTheSameContentMakeOneRecord) {
  constexpr int THREADS = 4;
  std::vector<Json> results(THREADS);
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i) {
    // i is captured by value because the loop goes on changing it. Each thread writes only its own
    // element of results, which has its full size from the start, so the threads need no lock
    // among themselves.
    threads.emplace_back([&, i] {
      Store own(dir.path());  // its own lock file descriptors, as another process would have
      results[i] = own.ingest("Shared", "Same text", "Source");
    });
  }
  for (auto& thread : threads) thread.join();
  // Whole records are compared, created_at included, so the threads that came later must have
  // returned the first one's record and not a copy of their own.
  for (const auto& result : results) EXPECT_EQ(result, results[0]);
  EXPECT_EQ(entries(records()).size(), 1u);
}

}  // namespace
}  // namespace tessalin
