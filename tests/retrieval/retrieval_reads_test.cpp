/*
 * Exercises the reading calls of Retrieval on a vault in a temporary directory, then reaches the
 * same calls by tool name through API. The tests write records with put, call the service and
 * compare the JSON that comes back, key order included where the keys are listed. GoogleTest
 * builds a fresh fixture for each test, so IDs such as "a" or "doc" can be reused without records
 * carrying over. The argument tests use tables whose rows often break several rules at once: the
 * message returned shows which check ran first.
 */
#include "tessalin/api/api.hpp"
#include "tessalin/platform/dates.hpp"
#include "tessalin/platform/text.hpp"
#include "tessalin/retrieval/retrieval.hpp"
#include "tessalin/store/store.hpp"
#include "tests/retrieval/retrieval_fixture.hpp"
#include "tests/support/support.hpp"

namespace tessalin {
namespace {

using testing::keys;
using testing::make_record;
using testing::TempDir;
using testing::write_bytes;


// The body ends in a line feed, which must not count as a further line: numbered_lines(1000) is
// expected to report 1000 lines, not 1001.
std::string numbered_lines(int count) {
  std::string body;
  for (int i = 1; i <= count; ++i) body += "line " + std::to_string(i) + "\n";
  return body;
}

using RetrievalReadsTest = testing::RetrievalFixture;

// ---- read_many ----

TEST_F(RetrievalReadsTest, ReadManyChecksItsArgumentsInOrder) {
  put("a", "A");
  const std::string identifiers = "identifiers must contain 1–20 record IDs";
  const std::string archived = "include_archived must be boolean";
  const std::string fields = "fields must be a nonempty list of supported field names";
  Json twenty_one = Json::array();
  // One valid ID repeated 21 times: the limit of 20 applies to the list as given, before repeats
  // are dropped.
  for (int i = 0; i < 21; ++i) twenty_one.push_back("a");
  // The arguments are Json rather than typed values so that rows can pass the wrong type, such as
  // a string for a boolean.
  struct Case {
    Json identifiers, fields, include_archived;
    std::string message;
  };
  // The rows fix the order identifiers, include_archived, fields. With [5], [] and "yes" all three
  // are wrong and the identifiers message wins; with ["a"] in place of [5] the include_archived
  // message is next. An explicit null is no boolean either, and "snippet" is not a field that
  // read_many can return.
  const std::vector<Case> cases = {
      {"a", nullptr, false, identifiers},
      {Json::array(), nullptr, false, identifiers},
      {twenty_one, nullptr, false, identifiers},
      {Json::array({"a", 5}), nullptr, false, identifiers},
      {Json::array({5}), Json::array(), "yes", identifiers},
      {Json::array({"a"}), Json::array(), "yes", archived},
      {Json::array({"a"}), Json::array(), nullptr, archived},
      {Json::array({"a"}), Json::array(), false, fields},
      {Json::array({"a"}), Json::array({"snippet"}), true, fields},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identifiers.dump() + " " + c.include_archived.dump());
    EXPECT_THROW_KIND(retrieval.read_many(c.identifiers, c.fields, c.include_archived),
                      InvalidRequest, c.message);
  }
  // "a.b" is a string, so it passes the shape check and fails as an ID. One malformed ID refuses
  // the whole batch, unlike a well-formed ID with no record, which becomes an entry in errors.
  EXPECT_THROW_KIND(retrieval.read_many(Json::array({"a", "a.b"})), InvalidRequest, "Invalid ID");
}

TEST_F(RetrievalReadsTest, ReadManyProjectsOnceEachInRequestOrder) {
  // Stores collection as an explicit null, so that the default projection below can show that a
  // null value is kept in the response.
  const Json a = put("a", "Alpha", "Alpha body", {{"collection", nullptr}});
  put("b", "Beta");
  // Four identifiers give two records and one error: the second "b" adds nothing, and "missing"
  // does not stop the others from being returned.
  const Json response = retrieval.read_many(Json::array({"b", "a", "b", "missing"}));
  EXPECT_EQ(keys(response), (std::vector<std::string>{"records", "errors", "max_chars"}));
  ASSERT_EQ(response["records"].size(), 2u);
  EXPECT_EQ(response["records"][0]["id"], "b");
  EXPECT_EQ(response["records"][1], (Json{{"id", "a"},
                                          {"title", "Alpha"},
                                          {"revision", a["revision"]},
                                          {"body", "Alpha body"},
                                          {"source", "test"},
                                          {"kind", "note"},
                                          {"collection", nullptr}}));
  EXPECT_EQ(response["errors"],
            Json::array({{{"id", "missing"},
                          {"code", "not_found"},
                          {"message", "Record not found in requested scope"}}}));
  EXPECT_EQ(response["max_chars"], 64000);
  // A record without tags simply lacks that key in the result, and a field named twice appears
  // once. Naming fields also replaces the default set, so not even id is added.
  EXPECT_EQ(
      retrieval.read_many(Json::array({"a"}), Json::array({"tags", "title", "title"}))["records"],
      Json::array({{{"title", "Alpha"}}}));
}

TEST_F(RetrievalReadsTest, ReadManySharesOneBudget) {
  const Json fields = Json::array({"body"});
  // The budget counts the JSON text of the projected record, not just its body. The wrapper
  // {"body":""} takes 11 characters, so a body of 60000 - 11 = 59989 makes a record of exactly
  // 60,000.
  const std::size_t wrapper = std::string("{\"body\":\"\"}").size();
  put("big", "Big", std::string(60000 - wrapper, 'x'));
  put("middle", "Middle", std::string(5000 - wrapper, 'y'));
  put("small", "Small", std::string(3000 - wrapper, 'z'));
  put("exact", "Exact", std::string(1000 - wrapper, 'w'));
  // After "big" has used 60,000 of the 64,000, "middle" would bring the total to 65,000 and is
  // refused without using up any budget. The loop goes on, so the smaller records after it still
  // fit.
  const Json response =
      retrieval.read_many(Json::array({"big", "middle", "small", "exact"}), fields);
  ASSERT_EQ(response["records"].size(), 3u);
  EXPECT_EQ(platform::text::length(response["records"][0]["body"].get<std::string>()),
            60000 - wrapper);
  // Bodies are told apart by their letter: "small" has moved up to index 1 because "middle" went
  // to errors.
  EXPECT_EQ(response["records"][1]["body"].get<std::string>()[0], 'z');
  // 60,000 + 3,000 + 1,000 fills the budget exactly.
  EXPECT_EQ(response["records"][2]["body"].get<std::string>()[0], 'w');
  EXPECT_EQ(response["errors"],
            Json::array({{{"id", "middle"},
                          {"code", "context_limit"},
                          {"message", "Use read_section or select fewer fields"}}}));
}

TEST_F(RetrievalReadsTest, ReadManyLooksInTheArchiveOnlyWhenAsked) {
  put("old", "Old", "Body.", Json::object(), "archive");
  // An archived record is reported with the same code as one that does not exist, unless the third
  // argument opens the archive.
  EXPECT_EQ(retrieval.read_many(Json::array({"old"}))["errors"][0]["code"], "not_found");
  EXPECT_EQ(retrieval.read_many(Json::array({"old"}), nullptr, true)["records"][0]["id"], "old");
}

// ---- read_section ----

TEST_F(RetrievalReadsTest, ReadSectionChecksItsArgumentsInOrder) {
  // Three lines with the same heading twice: this makes "one" ambiguous, whatever its case, and
  // puts start_line 5 past the end.
  put("doc", "Doc", "# One\ntext\n# One\n");
  const std::string window = "start_line must be >=1; max_chars must be 1–64000";
  const std::string archived = "include_archived must be boolean";
  const std::string end = "end_line must be >= start_line";
  const std::string section = "section must be a heading title";
  struct Case {
    Json identifier, start, end, section, max_chars, include_archived;
    std::string message;
  };
  // The order is start_line with max_chars, then include_archived, then end_line, and only then
  // the record. The "nope" rows prove the last step, since no such record exists and yet the
  // argument is blamed. Booleans and 1.0 are refused as line numbers, so a check that merely
  // converts to an integer would fail here. A section title must be nonblank, and one of 501
  // characters is refused.
  const std::vector<Case> cases = {
      {"doc", 0, nullptr, nullptr, 100, false, window},
      {"doc", true, nullptr, nullptr, 100, false, window},
      {"doc", 1.0, nullptr, nullptr, 100, false, window},
      {"doc", 1, nullptr, nullptr, 0, false, window},
      {"doc", 1, nullptr, nullptr, 64001, false, window},
      {"doc", 1, nullptr, nullptr, "10", false, window},
      {"nope", 0, 0, 5, 0, 1, window},
      {"nope", 1, 0, 5, 10, 1, archived},
      {"nope", 2, 1, 5, 10, false, end},
      {"nope", 1, true, 5, 10, false, end},
      {"doc", 1, nullptr, "", 10, false, section},
      {"doc", 1, nullptr, " \t", 10, false, section},
      {"doc", 1, nullptr, std::string(501, 's'), 10, false, section},
      {"doc", 1, nullptr, 5, 10, false, section},
      {"doc", 1, nullptr, "Two", 10, false, "Section not found; read line ranges instead"},
      {"doc", 1, nullptr, "one", 10, false, "Ambiguous section title; use line ranges"},
      {"doc", 5, nullptr, nullptr, 10, false, "start_line exceeds record length"},
      {"a.b", 1, nullptr, nullptr, 10, false, "Invalid ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identifier.dump() + " " + c.start.dump() + " " + c.section.dump());
    EXPECT_THROW_KIND(retrieval.read_section(c.identifier, c.start, c.end, c.section, c.max_chars,
                                             c.include_archived),
                      InvalidRequest, c.message);
  }
  // The record is looked up before the section is judged.
  EXPECT_THROW_KIND(retrieval.read_section("nope", 1, nullptr, ""), NotFound,
                    testing::missing_file(store.root() / "records" / "nope.md"));
}

TEST_F(RetrievalReadsTest, ReadSectionWindows) {
  put("long", "Long", numbered_lines(1000));
  put("gaps", "Gaps", "\n\nx");
  put("wide", "Wide", std::string(25, 'w') + "\nnext");
  put("pair", "Pair", "abc\ndef");
  put("empty", "Empty", "");
  std::string lines_400;
  // Line feeds go between lines only, as in a returned window, which has none after its last line.
  for (int i = 1; i <= 400; ++i) lines_400 += (i > 1 ? "\n" : "") + ("line " + std::to_string(i));
  // next is the line to continue from. It is null at the end of the record and also when the last
  // line was cut, because a line number cannot resume in the middle of a line.
  struct Case {
    std::string id;
    Json start, end, max_chars;
    std::string body;
    int start_line, end_line, total;
    bool truncated, partial;
    Json next;
  };
  const std::vector<Case> cases = {
      {"long", 1, nullptr, 12000, lines_400.substr(0, lines_400.find("\nline 201")), 1, 200, 1000,
       false, false, 201},
      {"long", 1, 1000, 64000, lines_400, 1, 400, 1000, true, false, 401},
      {"long", 999, nullptr, 12000, "line 999\nline 1000", 999, 1000, 1000, false, false, nullptr},
      {"long", 5, 6, 12000, "line 5\nline 6", 5, 6, 1000, false, false, 7},
      {"long", 995, 2000, 12000, "line 995\nline 996\nline 997\nline 998\nline 999\nline 1000", 995,
       1000, 1000, false, false, nullptr},
      {"long", 1000, nullptr, 3, "lin", 1000, 1000, 1000, true, true, nullptr},
      {"gaps", 1, 3, 100, "\n\nx", 1, 3, 3, false, false, nullptr},
      {"wide", 1, nullptr, 10, std::string(10, 'w'), 1, 1, 2, true, true, nullptr},
      {"wide", 1, nullptr, 27, std::string(25, 'w') + "\nn", 1, 2, 2, true, true, nullptr},
      {"pair", 1, nullptr, 4, "abc\n", 1, 2, 2, true, true, nullptr},
      {"pair", 1, nullptr, 3, "abc", 1, 2, 2, true, true, nullptr},
      {"pair", 1, 1, 3, "abc", 1, 1, 2, false, false, 2},
      {"empty", 1, nullptr, 100, "", 1, 0, 0, false, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.start.dump() + " " + c.end.dump() + " " + c.max_chars.dump());
    const Json read = retrieval.read_section(c.id, c.start, c.end, nullptr, c.max_chars);
    EXPECT_EQ(read["body"], c.body);
    EXPECT_EQ(read["start_line"], c.start_line);
    EXPECT_EQ(read["end_line"], c.end_line);
    EXPECT_EQ(read["total_lines"], c.total);
    EXPECT_EQ(read["truncated"], c.truncated);
    EXPECT_EQ(read["partial_last_line"], c.partial);
    EXPECT_EQ(read["next_line"], c.next);
  }
  // An empty record has no lines, yet start_line 1 is accepted for it and gives end_line 0; 2 is
  // the first start to be refused.
  EXPECT_THROW_KIND(retrieval.read_section("empty", 2), InvalidRequest,
                    "start_line exceeds record length");
}

TEST_F(RetrievalReadsTest, ReadSectionResponseShape) {
  const Json record = put("doc", "Doc", "one\ntwo");
  const Json read = retrieval.read_section("doc");
  EXPECT_EQ(keys(read), (std::vector<std::string>{"id", "title", "revision", "source", "body",
                                                  "start_line", "end_line", "total_lines",
                                                  "truncated", "partial_last_line", "next_line"}));
  // The revision is that of the whole record, even though the body may be only a part of it.
  EXPECT_EQ(read["revision"], record["revision"]);
  EXPECT_EQ(read["source"], "test");
  put("old", "Old", "archived text", Json::object(), "archive");
  // A record found only in the archive makes this call throw, with the path under records/ in the
  // message, where read_many would return an error entry.
  EXPECT_THROW_KIND(retrieval.read_section("old"), NotFound,
                    testing::missing_file(store.root() / "records" / "old.md"));
  EXPECT_EQ(retrieval.read_section("old", 1, nullptr, nullptr, 100, true)["body"], "archived text");
}

TEST_F(RetrievalReadsTest, SectionsByHeading) {
  const std::string body =
      "intro\n"
      "# Top\n"                        // 2
      "top text\n"                     // 3
      "## Plan ##\n"                   // 4
      "plan text\n"                    // 5
      "### Detail\n"                   // 6
      "detail text\n"                  // 7
      "## Next\n"                      // 8
      "```\n"                          // 9
      "## Hidden\n"                    // 10
      "~~~\n"                          // 11
      "   ## C#\n"                     // 12
      "    ## Indented\n"              // 13
      "####### Seven\n"                // 14
      "#NoSpace\n"                     // 15
      "## \u0643\u062A\u0627\u0628\n"  // 16
      "last";                          // 17
  put("doc", "Doc", body);
  struct Case {
    std::string section;
    int start, end;  // 0: refused
    std::string message;
  };
  const std::string missing = "Section not found; read line ranges instead";
  const std::vector<Case> cases = {
      {"plan", 4, 7, ""},         {"Top", 2, 17, ""},
      {"detail", 6, 7, ""},       {"Next", 8, 11, ""},
      {"c", 12, 15, ""},          {"\u06A9\u062A\u0627\u0628", 16, 17, ""},
      {"Hidden", 0, 0, missing},  {"Indented", 0, 0, missing},
      {"Seven", 0, 0, missing},   {"NoSpace", 0, 0, missing},
      {"Plan ##", 0, 0, missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section);
    if (!c.message.empty()) {
      EXPECT_THROW_KIND(retrieval.read_section("doc", 1, nullptr, c.section), InvalidRequest,
                        c.message);
      continue;
    }
    // The section replaces any range the caller gave.
    const Json read = retrieval.read_section("doc", 3, 3, c.section);
    EXPECT_EQ(read["start_line"], c.start);
    EXPECT_EQ(read["end_line"], c.end);
    EXPECT_EQ(read["truncated"], false);
  }
  // The heading line itself belongs to the section, and the line feed before the next heading does
  // not.
  EXPECT_EQ(retrieval.read_section("doc", 1, nullptr, "Plan")["body"],
            "## Plan ##\nplan text\n### Detail\ndetail text");
}

// ---- health ----

TEST_F(RetrievalReadsTest, HealthCountsAndReportsDegradedVaults) {
  const Json a = put("a", "A");
  put("b", "B");
  put("old", "Old", "Body.", Json::object(), "archive");
  const Json healthy = retrieval.health();
  EXPECT_EQ(keys(healthy),
            (std::vector<std::string>{"status", "active_records", "archived_records", "index",
                                      "version", "checked_at", "unreadable_records",
                                      "semantic_search", "automatic_capture", "limits"}));
  EXPECT_EQ(healthy["status"], "ok");
  EXPECT_EQ(healthy["active_records"], 2);
  EXPECT_EQ(healthy["archived_records"], 1);
  EXPECT_EQ(healthy["index"], "incremental-memory");
  // The version from health is not the one search returns, so the two cannot be compared to detect
  // a change.
  EXPECT_NE(healthy["version"], retrieval.search()["version"]);
  EXPECT_TRUE(platform::dates::parse_instant(healthy["checked_at"].get<std::string>()));
  EXPECT_EQ(healthy["unreadable_records"], 0);
  EXPECT_EQ(healthy["semantic_search"], false);
  EXPECT_EQ(healthy["automatic_capture"], false);
  // batch_size and read_chars repeat the bounds that read_many and read_section enforce above, so
  // they have to change together.
  EXPECT_EQ(
      healthy["limits"],
      (Json{{"page_size", 100}, {"batch_size", 20}, {"read_chars", 64000}, {"query_chars", 2000}}));

  // Archiving moves one record from one count to the other, 2 and 1 becoming 1 and 2, and must
  // also change the version although the total is still 3.
  store.archive("a", a["revision"]);
  const Json archived = retrieval.health();
  EXPECT_EQ(archived["active_records"], 1);
  EXPECT_EQ(archived["archived_records"], 2);
  EXPECT_NE(archived["version"], healthy["version"]);

  // Written past the store, since its front matter does not parse. The file is counted as
  // unreadable and not as active, so active_records stays at 1.
  write_bytes(store.root() / "records" / "broken.md", "---\n{]\n---\n");
  const Json degraded = retrieval.health();
  EXPECT_EQ(degraded["status"], "degraded");
  EXPECT_EQ(degraded["unreadable_records"], 1);
  EXPECT_EQ(degraded["active_records"], 1);
}

// ---- similar ----

TEST_F(RetrievalReadsTest, SimilarChecksLimitAndTarget) {
  put("a", "A");
  put("old", "Old", "Body.", Json::object(), "archive");
  // 2.0 is refused even though it is a whole number, and true is not taken as 1.
  for (const Json& limit : {Json(0), Json(21), Json(true), Json("5"), Json(2.0)}) {
    SCOPED_TRACE(limit.dump());
    EXPECT_THROW_KIND(retrieval.similar("a", limit), InvalidRequest, "limit must be 1–20");
  }
  EXPECT_THROW_KIND(retrieval.similar("old"), NotFound,
                    testing::missing_file(store.root() / "records" / "old.md"));
  EXPECT_THROW_KIND(retrieval.similar("../a"), InvalidRequest, "Invalid ID");
  // "old" has the same body as "a" but is archived, so it is not suggested, and the target is
  // never its own candidate.
  EXPECT_EQ(retrieval.similar("a"),
            (Json{{"id", "a"}, {"candidates", Json::array()}, {"action", "suggest_only"}}));
}

TEST_F(RetrievalReadsTest, SimilarCandidates) {
  const std::string long_title = "Quarterly planning notes for the research team";
  put("target", long_title, "Shared facts about the garden and the house",
      {{"source", "interview"}});
  put("copy", "Unrelated", "Shared facts about the garden and the house", {{"source", "email"}});
  // Differs from the target in case and in a doubled space, so it matches only after folding: the
  // score is 1.0 but the reason is similar_text, not same_body.
  put("cased", "Other", "SHARED  facts about the GARDEN and the house", {{"source", "interview"}});
  put("renamed", long_title + "s", "nothing in common");
  // The same length and the same folded text, but not the same raw body.
  put("upper", "Other", "Shared facts about the GARDEN and the house");
  // Shares its opening words with the target, which is not enough to make it a candidate.
  put("half", "Zzz", "shared facts about something else entirely here");
  put("unrelated", "Zzz", "completely different words");
  const Json response = retrieval.similar("target");
  ASSERT_EQ(response["candidates"].size(), 4u);
  EXPECT_EQ(
      keys(response["candidates"][0]),
      (std::vector<std::string>{"id", "title", "source", "score", "reason", "different_source"}));
  struct Expected {
    std::string id, reason;
    double score;
    bool different_source;
  };
  // Higher scores come first and the three equal ones follow in ID order. The score takes the
  // better of title and body: "renamed" has nothing in common but its title, 46 characters against
  // 47, and 2 * 46 / 93 rounds to 0.989.
  const std::vector<Expected> expected = {
      {"cased", "similar_text", 1.0, false},
      {"copy", "same_body", 1.0, true},
      {"upper", "similar_text", 1.0, true},
      {"renamed", "similar_text", 0.989, true},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].id);
    const Json& candidate = response["candidates"][i];
    EXPECT_EQ(candidate["id"], expected[i].id);
    EXPECT_EQ(candidate["reason"], expected[i].reason);
    EXPECT_DOUBLE_EQ(candidate["score"].get<double>(), expected[i].score);
    EXPECT_EQ(candidate["different_source"], expected[i].different_source);
  }
  EXPECT_EQ(response["candidates"][1]["title"], "Unrelated");
  EXPECT_EQ(response["candidates"][1]["source"], "email");
  EXPECT_EQ(retrieval.similar("target", 1)["candidates"].size(), 1u);
}

TEST_F(RetrievalReadsTest, PeopleWithEmptyBodiesAreSameBody) {
  // The extra fields overwrite the defaults of make_record, so kind becomes "person" while the
  // source stays "test" for all five.
  put("p1", "Alice Karimi", "", {{"kind", "person"}});
  put("p2", "Bob Smith", "", {{"kind", "person"}});
  put("p3", "Carol Jones", " ", {{"kind", "person"}});
  put("p4", "Dara Nouri", " ", {{"kind", "person"}});
  put("p5", "Erin Moss", "\t", {{"kind", "person"}});
  const Json candidates = retrieval.similar("p1")["candidates"];
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0]["id"], "p2");
  EXPECT_EQ(candidates[0]["reason"], "same_body");
  EXPECT_EQ(candidates[0]["different_source"], false);
  // The names are too unlike to give a high score, so "p2" is listed for its identical raw body
  // alone. "p3" to "p5" differ from "" in raw text and stay out.
  EXPECT_LT(candidates[0]["score"].get<double>(), 0.55);
  // Bodies of white space fold to nothing: only the one with the same raw text is a candidate.
  const Json blank = retrieval.similar("p3")["candidates"];
  ASSERT_EQ(blank.size(), 1u);
  EXPECT_EQ(blank[0]["id"], "p4");
  EXPECT_EQ(blank[0]["reason"], "same_body");
}

// ---- tools ----

TEST_F(RetrievalReadsTest, ToolsReachTheServiceWithItsDefaults) {
  // Starting at 100 keeps the IDs three digits long, so their text order is also their numeric
  // order. With "doc" there are 26 records, more than the default page of 20.
  for (int i = 0; i < 25; ++i) put("r" + std::to_string(100 + i), "Title " + std::to_string(i));
  put("doc", "Doc", numbered_lines(300));
  API api(store);
  EXPECT_EQ(api.call("search", {{"query", "doc"}})["results"][0]["id"], "doc");
  EXPECT_EQ(api.call("search")["results"].size(), 20u);
  const Json listed = api.call("list_records", {{"limit", 3}});
  // All records share one created_at, so the order has to come from elsewhere; ID and title order
  // both put "doc" before "r100".
  EXPECT_EQ(listed["results"][0]["id"], "doc");
  EXPECT_EQ(listed["results"][1]["title"], "Title 0");
  EXPECT_EQ(api.call("read_many", {{"identifiers", Json::array({"doc"})}})["records"][0]["id"],
            "doc");
  const Json section = api.call("read_section", {{"identifier", "doc"}});
  EXPECT_EQ(section["end_line"], 200);
  EXPECT_EQ(api.call("read_section", {{"identifier", "doc"}, {"start_line", 290}})["next_line"],
            nullptr);
  EXPECT_EQ(api.call("health")["active_records"], 26);
  // The other 24 numbered records all have the body "Body.", so the default limit of 10 is what
  // cuts the list.
  EXPECT_EQ(api.call("similar", {{"identifier", "r100"}})["candidates"].size(), 10u);
  // A limit of 0 must arrive as 0 and be refused, not be mistaken for an omitted argument and
  // replaced by the default.
  EXPECT_THROW_KIND(api.call("similar", {{"identifier", "r100"}, {"limit", 0}}), InvalidRequest,
                    "limit must be 1–20");
}

}  // namespace
}  // namespace tessalin
