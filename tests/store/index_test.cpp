/*
 * Tests two layers: references(), which pulls link targets out of a note body, and Index, which
 * turns a Store's records into a snapshot of records, edges and unresolved references. The scanner
 * is checked against a table of bodies, against pcre_references() and on long unclosed input. The
 * graph tests write records into a temporary store, take a snapshot and compare whole JSON arrays,
 * so order counts as well as content. The IndexChanges fixture edits files behind a living index
 * and runs with folder watching on and off, so both ways of noticing a change must give the same
 * results.
 */
#include "tessalin/store/index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/platform/json.hpp"
#include "tessalin/store/store.hpp"
#include "tests/store/references_pcre.hpp"
#include "tests/support/support.hpp"

namespace tessalin {
namespace {

namespace fs = platform::fs;
namespace json = platform::json;
using testing::TempDir;

// ---- references ----

struct ReferenceCase {
  std::string name;
  std::string body;
  // Targets in order of first appearance, each listed once, with the label, heading and fragment
  // cut off and percent escapes decoded.
  std::vector<std::string> expected;
};

// Shared by two tests: one compares with the expected lists, the other with the pattern matcher. A
// new row is therefore checked against both, and its expected list must agree with
// pcre_references().
std::vector<ReferenceCase> reference_cases() {
  return {
      {"empty body", "", {}},
      {"wiki link", "See [[Beta]].", {"Beta"}},
      {"label and blanks", "[[ Beta | the label ]]", {"Beta"}},
      {"heading", "[[Beta#Intro]]", {"Beta"}},
      {"each once, first order", "[[Gamma]] [[Beta]] [[Gamma]] [[Beta|b]]", {"Gamma", "Beta"}},
      {"fenced block", "```\n[[A]]\n```\n[[B]]", {"B"}},
      {"fence with info, tildes", "~~~~ python\n[[A]]\n~~~~\n[[B]]", {"B"}},
      {"indented fence, blanks after closer", "  ```\n[[A]]\n  ```  \n[[B]]", {"B"}},
      {"closer of another count", "```\n[[A]]\n````\n[[B]]", {"A", "B"}},
      {"closer of another character", "```\n[[A]]\n~~~\n[[B]]", {"A", "B"}},
      {"closer with text after it", "```\n[[A]]\n``` x\n[[B]]", {"A", "B"}},
      {"nearest closer ends the block", "```\n[[A]]\n```\n[[B]]\n```\n[[C]]\n```", {"B"}},
      {"empty block", "```\n```\n[[B]]", {"B"}},
      {"inline code", "`[[A]]` and [[B]]", {"B"}},
      {"double backticks", "``[[A]]`` [[B]]", {"B"}},
      {"inline code ends at a line feed", "`x\n[[A]]", {"A"}},
      {"comment", "<!-- [[A]] -->[[B]]", {"B"}},
      {"comment across lines", "<!--\n[[A]]\n-->\n[[B]]", {"B"}},
      {"unclosed comment", "<!-- [[A]]", {"A"}},
      {"backslash before wiki link", "\\[[A]] [[B]]", {"B"}},
      {"backslash before Markdown link", "\\[a](a.md) [b](b.md)", {"b.md"}},
      {"Markdown link", "[b](beta.md)", {"beta.md"}},
      {"dot slash and folder kept", "[b](./beta.md) [c](records/beta.md)",
       {"./beta.md", "records/beta.md"}},
      {"not a note", "[b](beta.txt)", {}},
      {"web address", "[b](https://example.com/beta.md)", {}},
      {"scheme-relative address", "[b](//example.com/beta.md)", {}},
      {"mail address", "[b](mailto:someone@example.md)", {}},
      {"letter case and fragment", "[b](Beta.MD#top)", {"Beta.MD"}},
      {"percent-encoded space", "[b](beta%20notes.md)", {"beta notes.md"}},
      {"angle brackets allow spaces", "[b](<beta notes.md>)", {"beta notes.md"}},
      {"title in quotes", "[b](beta.md \"The title\") [c](gamma.md 'other')",
       {"beta.md", "gamma.md"}},
      {"blanks inside parentheses", "[b]( beta.md )", {"beta.md"}},
      {"wiki target with a scheme", "[[Project: Alpha]] [[https://example.com]]", {}},
      {"wiki target only a fragment", "[[#Intro]] [[ | label]]", {}},
      {"no line feed inside a wiki link", "[[A\nB]]", {}},
      {"Persian title", "[[کتاب تازه]]", {"کتاب تازه"}},
      {"percent-encoded Persian", "[[%DA%A9%D8%AA%D8%A7%D8%A8]]", {"کتاب"}},
      {"truncated UTF-8 escape", "[[a%E2%82b]]", {"a\xEF\xBF\xBD" "b"}},
      {"two invalid escaped bytes", "[[%FF%FE]]", {"\xEF\xBF\xBD\xEF\xBF\xBD"}},
      {"percent without hex digits", "[[a%zzb]]", {"a%zzb"}},
      {"removed code joins the rest", "[[Be`x`ta]]", {"Beta"}},
      {"link text across a bracket", "[a [b](c.md)", {"c.md"}},
      {"wiki form first, then Markdown", "[[a](b.md)]] [[c]](d.md)", {"b.md", "c"}},
      {"angle destination across lines", "[a](<b\nc.md>)", {"b\nc.md"}},
      {"empty angle brackets are a plain destination", "[a](<>.md)", {".md"}},
      {"angle destination that the rest refuses", "[a](<b>c.md)", {"b>c.md"}},
      {"title of two kinds of quotes", "[a](b.md \"t') [c](d.md 'x\"y')", {"b.md", "d.md"}},
      {"the first closing quote that a ) follows", "[a](b.md \"x\" y\" )", {"b.md"}},
      {"a title cannot cross a line", "[a](b.md \"x\n\")", {}},
      {"white space and ) after the title across lines", "[a](b.md 'x'\n)", {"b.md"}},
      {"Unicode white space around the destination", "[a](\u00A0b.md\u2028)", {"b.md"}},
      {"no space, a ) ends the destination", "[a](b.md)c.md)", {"b.md"}},
      {"backslash only right before", "x\\ [a](b.md) \\[[c]] [[d]]", {"b.md", "d"}},
  };
}

TEST(References, FindsWikiAndMarkdownLinksOutsideCodeAndComments) {
  for (const auto& c : reference_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(references(c.body), c.expected);
  }
}

// The scanner finds what the former pattern matcher found, in the same order: on every body of
// the table above and on random bodies made of the characters that matter to either form.
TEST(References, TheScannerFindsWhatThePatternFound) {
  // The table goes first, so a difference in a known form is reported under its case name before
  // the random bodies run.
  for (const auto& c : reference_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(references(c.body), testing::pcre_references(c.body));
  }
  // "[" is listed twice and so is drawn twice as often. Openers such as "[[", "](" and "<!--" are
  // single pieces, because single characters would seldom line up into them. The last row mixes
  // Unicode white space with U+200B, which is not white space, a Persian letter and a byte that is
  // invalid in UTF-8.
  const std::vector<std::string> pieces = {
      "[", "[", "[[", "]", "]]", "](", "(", ")", "<", ">", "\"", "'", " ", "  ", "\n", "\t", "\\",
      "a", "b.md", ".md", "x:", "//", "#", "|", "%20", "%E2%82", "`", "```\n", "<!--", "-->",
      "\u00A0", "\u2028", "\u3000", "\u0085", "\u200B", "\u06A9", "\xFF"};
  // The starting state is fixed, so each run tests the same bodies and a failure can be repeated.
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  const auto random = [&](std::size_t bound) {
    // Unsigned arithmetic wraps modulo 2^64, which this generator relies on. The low bits of such
    // a sequence repeat after short periods, so the next line drops 33 of them before taking the
    // remainder.
    state = state * 6364136223846793005u + 1442695040888963407u;
    return static_cast<std::size_t>((state >> 33) % bound);
  };
  for (int round = 0; round < 20000; ++round) {
    std::string body;
    // Between 1 and 40 pieces, so the body is never empty here; the table covers the empty body.
    const std::size_t count = 1 + random(40);
    for (std::size_t i = 0; i < count; ++i) body += pieces[random(pieces.size())];
    // ASSERT stops at the first body that differs and prints it, instead of reporting up to 20000
    // failures.
    ASSERT_EQ(references(body), testing::pcre_references(body)) << body;
  }
}

// Unclosed link syntax repeated through one body: the pattern matcher took minutes on these, each
// attempt scanning to the end of the line; the scanner reads each once.
TEST(References, UnclosedLinkSyntaxCostsOnePass) {
  const auto repeated = [](const std::string& unit, std::size_t times) {
    std::string body;
    body.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i) body += unit;
    return body;
  };
  struct Case {
    std::string unit;
    std::vector<std::string> expected;
  };
  // No unit contains ")" or "]]", so no number of copies completes a link. Two copies of the third
  // unit give [](a "[](a ", where the second quote could close the title, but no ")" follows it.
  const std::vector<Case> cases = {
      {"[a](<", {}}, {"[[", {}}, {"[](a \"", {}}, {"[x](y ", {}}, {"[a](b.md '", {}},
      {"[a](<b.md", {}}, {"[a](", {}}, {"[", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unit);
    // With 100000 copies, work that grows with the square of the length shows up as a test that
    // takes far too long; there is no explicit time limit.
    std::string body = repeated(c.unit, 100000);
    EXPECT_EQ(references(body), c.expected);
    // One real link after it all is still found.
    body += "\n[[End]]";
    // The line feed puts the link on a line of its own. Without it, a run of "[[" would stand
    // directly before the real opener, and the case would test something else.
    EXPECT_EQ(references(body), std::vector<std::string>{"End"});
  }
}

TEST(References, ManyUnclosedFencesCostOnePass) {
  // Every line opens a fence of its own length that nothing closes.
  std::string body;
  // Writes 20000 lines with fence lengths cycling from 3 to 52: i = 3 gives 6 backticks, i = 49
  // gives 52 and i = 50 gives 3. The same length returns every 50 lines, and the x after the
  // backticks is what keeps that later line from closing the earlier fence.
  for (int i = 3; i < 20003; ++i) body += std::string(static_cast<std::size_t>(i % 50 + 3), '`') + "x\n";
  body += "[[End]]";
  EXPECT_EQ(references(body), std::vector<std::string>{"End"});
}

// ---- the graph ----

struct Rec {
  std::string id;
  // Links resolve by title as well as by identifier; the tests rely on letter case being folded in
  // the comparison.
  std::string title;
  std::string body;
  Json extra = Json::object();    // more front-matter members
  // Either "records" or "archive" in these tests. Archived records are no link targets and do not
  // count in record_count().
  std::string folder = "records";
};

// Builds the complete record from a Rec. The fixed members, including a constant creation time,
// make the result depend on the Rec alone, so the same Rec gives the same record again.
Json record_of(const Rec& rec) {
  Json record = Json::object();
  record["id"] = rec.id;
  record["title"] = rec.title;
  record["source"] = "notebook";
  record["created_at"] = "2024-01-01T00:00:00+00:00";
  record["kind"] = "note";
  record["certainty"] = "reported";
  // Extra members are set after the fixed ones and replace those of the same name. The body is
  // assigned last, so extra cannot change it.
  for (const auto& [key, value] : rec.extra.items()) record[key] = value;
  record["body"] = rec.body;
  return record;
}

// The expected form of an edge that comes from a link. Edges from relations carry origin,
// relation_type and relation_id as well, so the cases spell those out.
Json link(const std::string& source, const std::string& target) {
  return Json{{"source", source}, {"target", target}};
}
// The reason is "missing" when no live record matches and "ambiguous" when several do. Problems
// from relations have an additional origin member and are written out in the cases.
Json problem(const std::string& source, const std::string& target, const std::string& reason) {
  return Json{{"source", source}, {"target", target}, {"reason", reason}};
}

struct GraphCase {
  std::string name;
  std::vector<Rec> records;
  Json edges;
  Json unresolved;
};

// One entry of a record's "relations" member. In the resulting edge, id reappears as relation_id
// and type as relation_type.
Json relation(const std::string& id, const std::string& target, const std::string& type) {
  return Json{{"id", id}, {"target", target}, {"type", type}};
}

TEST(IndexGraph, ResolvesLinksAndRelationsAsWritten) {
  // Its identifier and its title differ only in letter case, so [[Beta]], [[beta]] and beta.md all
  // lead to the same record.
  const Rec beta{"beta", "Beta", "Plain."};
  // In "edges are a set, problems a list", two wiki links, a Markdown link and a "links" entry
  // give one edge to beta. The problems stay apart: first "nowhere" and "./nowhere" from the
  // "links" member, then "nowhere" from the body, where references() has already merged the two
  // mentions.
  const std::vector<GraphCase> cases = {
      {"code, comments and escapes hide links",
       {{"alpha", "Alpha",
         "```\n[[Beta]]\n```\nUse `[[Beta]]` here.\n<!-- [[Beta]]\n-->\n\\[[Beta]]"},
        beta},
       Json::array(),
       Json::array()},
      {"label and heading both refer to Beta",
       {{"alpha", "Alpha", "[[Beta|the label]] and [[Beta#Intro]]"}, beta},
       Json::array({link("alpha", "beta")}),
       Json::array()},
      {"Markdown links by file name, ./ and records/",
       {{"alpha", "Alpha", "[b](beta.md)"},
        {"gamma", "Gamma", "[c](./beta.md)"},
        {"delta", "Delta", "[d](records/beta.md)"},
        beta},
       Json::array({link("alpha", "beta"), link("delta", "beta"), link("gamma", "beta")}),
       Json::array()},
      {"other files and addresses are no references",
       {{"alpha", "Alpha", "[b](beta.txt) [c](https://example.com/beta.md) [[Project: Beta]]"},
        beta},
       Json::array(),
       Json::array()},
      {"percent-encoded and angle-bracketed names reach the title",
       {{"alpha", "Alpha", "[n](beta%20notes.md)"},
        {"gamma", "Gamma", "[m](<Beta Notes.md>)"},
        {"beta-notes", "Beta Notes", ""}},
       Json::array({link("alpha", "beta-notes"), link("gamma", "beta-notes")}),
       Json::array()},
      {"titles fold letter case and Arabic letter forms",
       // The title has Arabic kaf and yeh; the links have the Persian forms and capitals.
       {{"ketab", "\u0643\u062A\u0627\u0628 \u0639\u0631\u0628\u064A", ""},
        {"alpha", "Alpha", "[[\u06A9\u062A\u0627\u0628 \u0639\u0631\u0628\u06CC]]"},
        {"gamma", "Gamma", "[[KETAB]] [[  Beta  ]]"},
        beta},
       Json::array({link("alpha", "ketab"), link("gamma", "beta"), link("gamma", "ketab")}),
       Json::array()},
      {"aliases resolve",
       {{"alpha", "Alpha", "[[old name]]"},
        {"beta", "Beta", "", Json{{"aliases", Json::array({"Old Name"})}}}},
       Json::array({link("alpha", "beta")}),
       Json::array()},
      {"two records with one title are ambiguous; nothing is missing",
       {{"alpha", "Alpha", "[[Twin]] [[Nowhere]]"},
        {"twin-1", "Twin", ""},
        {"twin-2", "twin", ""}},
       Json::array(),
       Json::array({problem("alpha", "Twin", "ambiguous"), problem("alpha", "Nowhere", "missing")})},
      {"a record referring to itself is neither edge nor problem",
       {{"alpha", "Alpha", "[[Alpha]] [[alpha]] [a](alpha.md) [b](./records/alpha.md)"}},
       Json::array(),
       Json::array()},
      {"edges are a set, problems a list",
       {{"alpha", "Alpha", "[[Beta]] [[beta]] [b](beta.md) [[nowhere]] [[nowhere]]",
         Json{{"links", Json::array({"beta", "nowhere", "./nowhere"})}}},
        beta},
       Json::array({link("alpha", "beta")}),
       Json::array({problem("alpha", "nowhere", "missing"),
                    problem("alpha", "./nowhere", "missing"),
                    problem("alpha", "nowhere", "missing")})},
      {"link edges sorted by identifiers, relation edges after, unlinked to archived missing",
       {{"zed", "Zed", "[[Alpha]]",
         Json{{"relations", Json::array({relation("r-1", "alpha", "related_to"),
                                         relation("r-2", "old", "depends_on")})}}},
        {"alpha", "Alpha", "[[Zed]] [[Beta]]",
         Json{{"relations", Json::array({relation("r-3", "zed", "part_of")})}}},
        beta,
        {"old", "Old", "", Json::object(), "archive"}},
       Json::array({link("alpha", "beta"), link("alpha", "zed"), link("zed", "alpha"),
                    // In cache order: alpha was seen before zed.
                    Json{{"source", "alpha"},
                         {"target", "zed"},
                         {"origin", "explicit_relation"},
                         {"relation_type", "part_of"},
                         {"relation_id", "r-3"}},
                    Json{{"source", "zed"},
                         {"target", "alpha"},
                         {"origin", "explicit_relation"},
                         {"relation_type", "related_to"},
                         {"relation_id", "r-1"}}}),
       Json::array({Json{{"source", "zed"},
                         {"target", "old"},
                         {"reason", "missing"},
                         {"origin", "explicit_relation"}}})},
      {"archived records are not linked to; link problems come before relation problems",
       {{"alpha", "Alpha", "",
         Json{{"relations", Json::array({relation("r-1", "gone", "related_to")})}}},
        {"beta", "Beta", "[[nowhere]] [[Gone]] [g](gone.md)"},
        {"gone", "Gone", "", Json::object(), "archive"}},
       Json::array(),
       Json::array({problem("beta", "nowhere", "missing"), problem("beta", "Gone", "missing"),
                    problem("beta", "gone.md", "missing"),
                    Json{{"source", "alpha"},
                         {"target", "gone"},
                         {"reason", "missing"},
                         {"origin", "explicit_relation"}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps the records of one case from resolving the links of
    // another.
    TempDir dir;
    Store store(dir.path());
    // Records are written in the order listed, which need not be identifier order: one case writes
    // zed before alpha and still expects alpha's relation edge first.
    for (const auto& rec : c.records) store.write_new(rec.folder, record_of(rec));
    Index index(store);
    const auto snapshot = index.snapshot();
    EXPECT_EQ(snapshot->edges(), c.edges);
    EXPECT_EQ(snapshot->unresolved(), c.unresolved);
    std::size_t live = 0;
    // The comparison adds 1 or 0. The case with zed, alpha, beta and the archived old therefore
    // expects a count of 3.
    for (const auto& rec : c.records) live += rec.folder == "records";
    EXPECT_EQ(snapshot->record_count(), live);
  }
}

TEST(IndexGraph, VersionAndVaultIdFollowTheirRules) {
  TempDir dir;
  Store store(dir.path());
  // Written out of order on purpose, so that a, b, c below shows the snapshot's own sorting and
  // not the order of writing.
  for (const char* id : {"b", "a", "c"}) store.write_new("records", record_of({id, id, "[[a]]"}));
  Index index(store);
  const auto snapshot = index.snapshot();
  Json pairs = Json::array();
  std::vector<std::string> order;
  for (const auto& record : snapshot->records()) {
    // Pairs are collected in snapshot order. The version is a hash over that list, so the same
    // records in another order give another version.
    pairs.push_back(Json::array({record["id"], record["revision"]}));
    order.push_back(record["id"].get<std::string>());
    EXPECT_EQ(record, store.read(record["id"]));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(snapshot->version, platform::crypto::sha256_hex(json::line(pairs, true)));
  // The first 16 hex digits of the hash of the root path. It depends on where the vault lies, not
  // on its records.
  EXPECT_EQ(snapshot->vault_id,
            platform::crypto::sha256_hex(store.root().string()).substr(0, 16));

  const Json whole = snapshot->json();
  EXPECT_EQ(testing::keys(whole),
            (std::vector<std::string>{"records", "edges", "unresolved", "version", "vault_id"}));
  EXPECT_EQ(snapshot->text(), json::line(whole));
  // Compares addresses: both calls must return the same stored string and not a text built anew.
  EXPECT_EQ(&snapshot->text(), &snapshot->text());

  TempDir empty_dir;
  Store empty(empty_dir.path());
  Index none(empty);
  // With no records the list of pairs is empty, so the version is the hash of the two characters
  // "[]".
  EXPECT_EQ(none.snapshot()->version, platform::crypto::sha256_hex("[]"));
  EXPECT_EQ(none.snapshot()->text(),
            "{\"records\": [], \"edges\": [], \"unresolved\": [], \"version\": \"" +
                platform::crypto::sha256_hex("[]") + "\", \"vault_id\": \"" +
                none.snapshot()->vault_id + "\"}");
}

// ---- unchanged and changed, with and without change notifications ----

class IndexChanges : public ::testing::TestWithParam<bool> {
 protected:
  // Declaration order matters: the store is built from the folder and the index from the store,
  // and they are destroyed in reverse, so the folder outlives both.
  TempDir dir;
  Store store{dir.path()};
  Index index{store};

  // Runs before the test body and so before the first snapshot; a test never changes from one mode
  // to the other midway.
  void SetUp() override { index._watch_folder(GetParam()); }

  std::filesystem::path file(const std::string& id) {
    return store.root() / "records" / (id + ".md");
  }
  // The title is "Title " plus the identifier, which is why bodies in these tests link to b as
  // [[Title b]].
  void add(const std::string& id, const std::string& body = "Body.") {
    store.write_new("records", record_of({id, "Title " + id, body}));
  }
  // The record file with a new body, written over the old bytes in place.
  void write_in_place(const std::filesystem::path& path, const std::string& id,
                      const std::string& body) {
    testing::write_bytes(path, record_text(record_of({id, "Title " + id, body})));
  }
  // Takes a snapshot on each call, so it also makes the index notice whatever changed since the
  // previous call. Where it is called between changes is part of the test.
  std::vector<std::string> order() {
    std::vector<std::string> ids;
    for (const auto& record : index.snapshot()->records())
      ids.push_back(record["id"].get<std::string>());
    return ids;
  }
  // Repeats a change until the file's stamp shows it: stamps have the clock's granularity.
  template <typename Change>
  void until_stamp_changes(const std::filesystem::path& path, Change change) {
    const auto before = fs::stamp(path);
    // Up to 200 tries with 5 ms between them, about a second in all. The change may run many
    // times, so it must be one that can be repeated.
    for (int tries = 0; tries < 200; ++tries) {
      change();
      if (fs::stamp(path) != before) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // FAIL leaves only this helper. The calling test is marked as failed but carries on with its
    // next line.
    FAIL() << "the stamp of " << path << " never changed";
  }
};

TEST_P(IndexChanges, AnUnchangedVaultGivesTheSameObjectAndReadsNothing) {
  add("a", "[[Title b]]");
  add("b");
  const auto first = index.snapshot();
  EXPECT_EQ(index.loads(), 2u);
  // Snapshots are shared pointers, so this compares identity: the index must return the same
  // object, not an equal one.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(index.snapshot(), first);
  EXPECT_EQ(index.loads(), 2u);
  EXPECT_EQ(first->edges(), Json::array({link("a", "b")}));
}

TEST_P(IndexChanges, EveryStampChangeGivesANewGraphAndRereadsOnlyThatFile) {
  add("a", "[[Title b]]");
  add("b");
  add("c");
  auto previous = index.snapshot();
  std::size_t loads = index.loads();

  struct Step {
    std::string name;
    std::function<void()> change;
    // False where only the file's metadata changes: the graph object is new, but the revisions and
    // so the version stay the same.
    bool new_version;
  };
  const std::vector<Step> steps = {
      {"modification time set",
       [&] {
         const auto path = file("b");
         // The second entry is the modification time, 123 ns after second 1000000000, long before
         // the file was written. The index must therefore react to a stamp that differs, not just
         // to one that is later.
         const struct timespec times[2] = {{1000000000, 0}, {1000000000, 123}};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       },
       false},
      {"permissions changed",
       [&] {
         until_stamp_changes(file("c"), [&] {
           // Static, so that the mode alternates between tries. Setting one fixed mode could leave
           // the file as it was, and the stamp might then never change.
           static bool flip = false;
           flip = !flip;
           std::filesystem::permissions(file("c"), flip ? std::filesystem::perms(0640)
                                                        : std::filesystem::perms(0600));
         });
       },
       false},
      {"body rewritten in place",
       [&] {
         until_stamp_changes(file("a"), [&] { write_in_place(file("a"), "a", "[[Title c]] now"); });
       },
       true},
      {"file replaced by rename",
       [&] { fs::replace_atomic(file("b"), record_text(record_of({"b", "Title b", "[[Title a]]"}))); },
       true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    const auto next = index.snapshot();
    EXPECT_NE(next, previous);
    // One more load than before: the two files that did not change must come from what the index
    // already holds.
    EXPECT_EQ(index.loads(), loads + 1);
    EXPECT_EQ(next->version != previous->version, step.new_version);
    // Asking again without a change shows that the new stamp was recorded; otherwise the file
    // would be read on each call.
    EXPECT_EQ(index.snapshot(), next);
    previous = next;
    loads = index.loads();
  }
  EXPECT_EQ(previous->edges(), Json::array({link("a", "c"), link("b", "a")}));
}

TEST_P(IndexChanges, OneChangedRecordResolvesEveryoneAgainWhoseKeysItTouched) {
  // Each step changes one file; the index that saw every step must agree with a new index that
  // reads the vault as it now is. Identifiers are added in order, so both have one cache order
  // until a record comes back, which then takes the last place.
  store.write_new("records", record_of({"a-alpha", "Alpha", "[[Beta]] [n](beta%20notes.md) [[Twin]]"}));
  store.write_new("records", record_of({"b-beta", "Beta", "[[Alpha]]"}));
  store.write_new("records", record_of({"c-notes", "Beta Notes", "", Json{{"aliases", {"Twin"}}}}));
  store.write_new(
      "records",
      record_of({"d-delta", "Delta", "[[Gamma]]",
                 Json{{"relations", Json::array({relation("r-1", "b-beta", "related_to")})}}}));
  // Fills the index before the first step. Without this call the first step would be seen by a new
  // index and would test no update.
  index.snapshot();
  // Replaces the record's file, or creates it if there is none, as for e-twin and f-files.
  const auto put = [&](const std::string& id, const std::string& title, const std::string& body,
                       Json extra = Json::object()) {
    fs::replace_atomic(file(id), record_text(record_of({id, title, body, extra})));
  };
  struct Step {
    std::string name;
    std::function<void()> change;
    // Whether the long-lived index and a new one list the records in the same order. This decides
    // if versions and texts can be compared for equality.
    bool same_order = true;
  };
  // Most steps alter links of files that are not touched. When b-beta takes the title Gamma,
  // [[Beta]] in a-alpha loses its target and [[Gamma]] in d-delta gains one. Later the alias "Beta
  // Notes.md" draws a-alpha's Markdown link from c-notes to f-files, while [[Twin]] still leads to
  // c-notes.
  const std::vector<Step> steps = {
      {"a title changes hands", [&] { put("b-beta", "Gamma", "[[Alpha]]"); }},
      {"a new record makes a title ambiguous", [&] { put("e-twin", "Twin", ""); }},
      {"an alias takes a file name from the title fallback",
       [&] { put("f-files", "Files", "", Json{{"aliases", {"Beta Notes.md"}}}); }},
      {"the ambiguity goes with the record", [&] { std::filesystem::remove(file("e-twin")); }},
      {"a relation's target is archived",
       [&] { std::filesystem::rename(file("b-beta"), store.root() / "archive" / "b-beta.md"); }},
      {"the linked record comes back", [&] { put("b-beta", "Beta", "[[Delta]]"); }, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    const auto kept = index.snapshot();
    Index fresh(store);
    const auto truth = fresh.snapshot();
    EXPECT_EQ(kept->edges(), truth->edges());
    EXPECT_EQ(kept->unresolved(), truth->unresolved());
    // After b-beta comes back, the old index has it last and the new one has it second. The same
    // records then give different versions, while edges and problems must still agree.
    EXPECT_EQ(kept->version == truth->version, step.same_order);
    if (step.same_order) {
      EXPECT_EQ(kept->text(), truth->text());
    }
  }
  const auto last = index.snapshot();
  EXPECT_EQ(last->edges(), Json::array({link("a-alpha", "b-beta"), link("a-alpha", "c-notes"),
                                         link("a-alpha", "f-files"), link("b-beta", "d-delta"),
                                         Json{{"source", "d-delta"},
                                              {"target", "b-beta"},
                                              {"origin", "explicit_relation"},
                                              {"relation_type", "related_to"},
                                              {"relation_id", "r-1"}}}));
  // Gamma was the title of b-beta for a while and is nobody's now, so d-delta's link is missing
  // again, just as at the start.
  EXPECT_EQ(last->unresolved(), Json::array({problem("d-delta", "Gamma", "missing")}));
}

TEST_P(IndexChanges, ATextHandedOutStaysWholeWhileNewOnesAreWritten) {
  add("a", "[[Title b]]");
  add("b", "[[Nowhere]]");
  auto held = index.snapshot();
  const std::string first_text = held->text();
  fs::replace_atomic(file("a"), record_text(record_of({"a", "Title a", "Changed [[Title b]]"})));
  auto second = index.snapshot();
  EXPECT_EQ(held->text(), first_text);  // a caller still holds it: its text is untouched
  EXPECT_EQ(second->text(), json::line(second->json()));
  held.reset();
  // A copy, not a reference, because the snapshot that owns the text is about to go and the
  // comparison below still needs it.
  const std::string second_text = second->text();
  fs::replace_atomic(file("b"), record_text(record_of({"b", "Title b", "[[Title a]]"})));
  // A weak pointer watches the snapshot without keeping it alive. Once the caller's reference is
  // gone and a newer snapshot exists, the index must not hold the old one either.
  const std::weak_ptr<const Index::Snapshot> gone = second;
  {
    const auto keep = std::move(second);  // the last outside reference ends here
  }
  const auto third = index.snapshot();
  EXPECT_TRUE(gone.expired());
  // The expected text is written from the snapshot's JSON, so anything left over from an earlier
  // text would show as a difference.
  EXPECT_EQ(third->text(), json::line(third->json()));
  EXPECT_NE(third->text(), second_text);
  EXPECT_EQ(third->edges(), Json::array({link("a", "b"), link("b", "a")}));
}

TEST_P(IndexChanges, RecordsKeepTheirPlacesAndNewOnesFollowInIdentifierOrder) {
  add("m");
  add("k");
  EXPECT_EQ(order(), (std::vector<std::string>{"k", "m"}));
  add("z");
  add("a");
  // z and a arrive between two snapshots, so they are appended together after k and m, sorted
  // between themselves, though z was written first.
  EXPECT_EQ(order(), (std::vector<std::string>{"k", "m", "a", "z"}));
  std::filesystem::remove(file("m"));
  EXPECT_EQ(order(), (std::vector<std::string>{"k", "a", "z"}));
  add("m");
  // Removal gives up the place: when m comes back it counts as new and goes last, not between k
  // and a.
  EXPECT_EQ(order(), (std::vector<std::string>{"k", "a", "z", "m"}));
}

TEST_P(IndexChanges, AWriteThroughAnotherNameOfTheFileIsSeen) {
  add("a");
  TempDir outside;
  const auto other = outside / "a-copy.md";
  std::filesystem::create_hard_link(file("a"), other);
  const auto first = index.snapshot();
  // The write uses the name outside the vault while the stamp is read through the name inside.
  // Both names share one file, so the change must show although nothing in the records folder was
  // written by its own name.
  until_stamp_changes(file("a"), [&] { write_in_place(other, "a", "Changed elsewhere."); });
  const auto next = index.snapshot();
  EXPECT_NE(next, first);
  EXPECT_EQ(next->records().at(0)["body"], "Changed elsewhere.");
}

TEST_P(IndexChanges, AnUnreadableRecordFailsUntilItIsMended) {
  add("a");
  add("b");
  const auto first = index.snapshot();
  // The front matter ends before its JSON object is closed, so the record cannot be parsed.
  testing::write_bytes(file("b"), "---\n{\"id\": \"b\",\n---\nbroken");
  std::string message;
  try {
    store.read("b");
  } catch (const InvalidRequest& failure) {
    message = failure.what();
  }
  // Guards the comparison below: if the store had read the broken file without an error, message
  // would still be empty.
  ASSERT_FALSE(message.empty());
  EXPECT_THROW_KIND(index.snapshot(), InvalidRequest, message);
  // Asked twice, because a failed update must not leave the index returning the earlier snapshot
  // on the next call.
  EXPECT_THROW_KIND(index.snapshot(), InvalidRequest, message);

  fs::replace_atomic(file("b"), record_text(record_of({"b", "Title b", "[[Title a]]"})));
  const auto mended = index.snapshot();
  EXPECT_NE(mended, first);
  EXPECT_EQ(mended->edges(), Json::array({link("b", "a")}));
  EXPECT_EQ(index.snapshot(), mended);
}

TEST_P(IndexChanges, ALinkInPlaceOfARecordFileFailsAsTheStoreRefusesIt) {
  add("a");
  // The target is a well-formed record, so the failure below comes from the link and not from the
  // content.
  testing::write_bytes(dir / "elsewhere.md", record_text(record_of({"b", "B", ""})));
  std::filesystem::create_symlink(dir / "elsewhere.md", file("b"));
  EXPECT_THROW_KIND(index.snapshot(), InvalidRequest, "Unsafe path");
  // Removes the link itself and leaves its target in place. The index must then recover without
  // being rebuilt.
  std::filesystem::remove(file("b"));
  EXPECT_EQ(order(), std::vector<std::string>{"a"});
}

TEST_P(IndexChanges, HiddenFilesFoldersAndOtherNamesAreNoRecords) {
  add("a");
  testing::write_bytes(store.root() / "records" / ".hidden.md", "not a record");
  testing::write_bytes(store.root() / "records" / "notes.txt", "not a record");
  // The folder and .hidden.md both end in .md, so the extension alone must not make something a
  // record.
  std::filesystem::create_directory(store.root() / "records" / "folder.md");
  EXPECT_EQ(order(), std::vector<std::string>{"a"});
}

TEST_P(IndexChanges, ConcurrentCallersShareOneResult) {
  // Each record links to the next, r0 to r1 and so on. r49 names "Title r50", which does not
  // exist, so 50 records give 49 edges.
  for (int i = 0; i < 50; ++i) add("r" + std::to_string(i), "[[Title r" + std::to_string(i + 1) + "]]");
  // Sized before the threads start, so each one writes its own element and the vector never moves
  // while they run.
  std::vector<std::shared_ptr<const Index::Snapshot>> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t)
    threads.emplace_back([&, t] { seen[t] = index.snapshot(); });
  for (auto& thread : threads) thread.join();
  for (const auto& snapshot : seen) EXPECT_EQ(snapshot, seen[0]);
  // Eight callers arrive at an index that has read nothing, yet each of the 50 files is loaded
  // once and not once for each caller.
  EXPECT_EQ(index.loads(), 50u);
  EXPECT_EQ(seen[0]->edges().size(), 49u);
}

// Runs every IndexChanges test twice: "watched" passes true to _watch_folder() and "stamped"
// passes false.
INSTANTIATE_TEST_SUITE_P(Notifications, IndexChanges, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "watched" : "stamped"; });

}  // namespace
}  // namespace tessalin
