/*
 * Checks searching over a vault of record files, from text folding, date parsing and snippets up
 * to paged searches over files on disk. The first group calls the module's free functions directly
 * with tables of inputs and expected results. The later groups use a fixture whose `put` and
 * `file` change the vault while `retrieval` answers from the same folders. Those tests compare the
 * returned ids, the version hash and the issue list, and read `loads()` to see how many record
 * files had to be read again. The snapshot group runs twice, once for each argument of
 * `_watch_folders`, and must give the same answers both times.
 */
#include "tessalin/retrieval/retrieval.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/text.hpp"
#include "tessalin/store/store.hpp"
#include "tests/retrieval/retrieval_fixture.hpp"
#include "tests/support/support.hpp"

namespace tessalin {
namespace {

using testing::make_record;
using testing::TempDir;
using testing::write_bytes;
namespace r = retrieval;


// Keeps the order of the results, so comparing against a list checks ranking as well as
// membership.
std::vector<std::string> ids(const Json& response) {
  std::vector<std::string> out;
  for (const auto& result : response["results"]) out.push_back(result["id"]);
  return out;
}

// Sets a file's modification time to a fixed second, so that a rewrite within one clock tick
// still changes its stamp.
void set_mtime(const std::filesystem::path& path, long seconds) {
  // Both the access and the modification time are set, each with zero nanoseconds. A failed ASSERT
  // in a helper leaves the helper alone, so the calling test would carry on with the old stamp.
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Rebuilds the expected version independently of the search: the SHA-256 of the canonical JSON of
// the parts. Since the parts form an array, their order changes the hash, so a caller must list
// them exactly as the snapshot does.
std::string version_of(const Json& parts) {
  return platform::crypto::sha256_hex(platform::json::canonical(parts));
}

// Code and message are the same whatever made the file unreadable, so an expected issue needs just
// its id and folder.
Json issue(const std::string& id, const std::string& folder) {
  return {{"id", id},
          {"folder", folder},
          {"code", "unreadable_record"},
          {"message", "Record was not indexed; validate its format and size."}};
}

using RetrievalTest = testing::RetrievalFixture;

// ---- Module pieces ----

TEST(RetrievalModule, Tables) {
  // A set drops repeats, so a size of 25 means 25 distinct names.
  EXPECT_EQ(std::set<std::string>(r::FIELDS.begin(), r::FIELDS.end()).size(), 25u);
  EXPECT_EQ(r::DEFAULT_FIELDS,
            (std::vector<std::string>{"id", "title", "kind", "collection", "tags", "source",
                                      "certainty", "status", "updated_at", "revision"}));
  std::vector<std::string> names;
  int total = 0;
  for (const auto& weight : r::WEIGHTS) {
    names.emplace_back(weight.field);
    total += weight.weight;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"title", "aliases", "tags", "properties", "contact",
                                             "user_profile", "source", "body"}));
  // The total is 41. It does not say which field has which weight; the scores in
  // ScoresMatchesAndTitleBonus do that for title 12, aliases 8, tags 6, properties 3 and body 1.
  EXPECT_EQ(total, 12 + 8 + 6 + 3 + 5 + 4 + 2 + 1);
}

TEST(RetrievalModule, NormalizeFoldsValuesOfEveryType) {
  struct Case {
    Json value;
    std::string folded;
  };
  // Text is case folded (ß becomes ss), trimmed, and its runs of white space become one space.
  // Numbers and booleans fold to their JSON text, null to nothing, and an array to its compact
  // JSON in lower case. The Arabic kaf U+0643 becomes the Persian U+06A9, so a word typed on
  // either keyboard matches the other.
  const std::vector<Case> cases = {
      {"  Straße\tGROSS ", "strasse gross"},
      {5, "5"},
      {1.5, "1.5"},
      {true, "true"},
      {nullptr, ""},
      {"\u0643\u062A\u0627\u0628", "\u06A9\u062A\u0627\u0628"},
      {Json::array({"A", 1}), "[\"a\",1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(r::normalize(c.value), c.folded);
  }
}

TEST(RetrievalModule, DatesParseToUtcOrFailWithTheirLabel) {
  // 19723 is the number of days from 1970-01-01 to 2024-01-01: 54 years of 365 days make 19710,
  // and 13 leap days are added. The result is in microseconds.
  const std::int64_t day = 19723LL * 86400 * 1000000;  // 2024-01-01T00:00:00Z
  const std::int64_t hour = 3600LL * 1000000;
  struct Case {
    Json value;
    std::optional<std::int64_t> micros;  // nullopt: refused
  };
  // An offset is subtracted, so 12:00 at +02:00 is 10:00 UTC, and a time without a zone counts as
  // UTC. A fraction of .5 adds 500000 microseconds. The type matters too: the text "20240101" is a
  // date, but the number 20240101 is refused.
  const std::vector<Case> cases = {
      {"2024-01-01", day},
      {"20240101", day},
      {"2024-01-01T10:00:00Z", day + 10 * hour},
      {"2024-01-01 12:00:00+02:00", day + 10 * hour},
      {"2024-01-01T10:00:00.5", day + 10 * hour + 500000},
      {"2024-W01-1", day},  // Monday of week 1 of 2024 is January 1
      {"2024-01", std::nullopt},
      {"2024", std::nullopt},
      {"2024-001", std::nullopt},
      {"2024-01-01T10.5", std::nullopt},
      {"yesterday", std::nullopt},
      {"2024-01-01T00:00:00.000000+00:00" + std::string(20, ' '), std::nullopt},  // 52 chars
      {20240101, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    if (c.micros) {
      EXPECT_EQ(r::_date(c.value, "created_after"), *c.micros);
    } else {
      // The label passed in comes back at the head of the message, so the caller learns which
      // filter was wrong.
      EXPECT_THROW_KIND(r::_date(c.value, "created_after"), InvalidRequest,
                        "created_after must be an ISO date or timestamp");
    }
  }
}

TEST(RetrievalModule, CanonicalJson) {
  // Members come out sorted by name although "b" is given first, without spaces, with é kept as
  // UTF-8 and the line break escaped. A stable text matters wherever it is hashed or compared.
  EXPECT_EQ(r::_json(Json::parse(R"({"b": [1, 2.5, "é\n"], "a": {"d": null, "c": true}})")),
            "{\"a\":{\"c\":true,\"d\":null},\"b\":[1,2.5,\"é\\n\"]}");
  // JSON has no way to write NaN, so it is refused instead of being turned into null.
  EXPECT_THROW_KIND(r::_json(Json(std::nan(""))), InvalidRequest,
                    "Out of range float values are not JSON compliant");
}

TEST(RetrievalModule, FieldLists) {
  const std::string refused = "fields must be a nonempty list of supported field names";
  struct Case {
    Json fields;
    std::vector<std::string> projection;  // empty: refused
  };
  Json all = Json::array();
  for (const char* name : r::FIELDS) all.push_back(name);
  // Holds 26 entries but 25 distinct names, because "id" is repeated. Its refusal shows that the
  // length is checked before repeats are dropped.
  Json too_many = all;
  too_many.push_back("id");
  // Thirteen times "title" and twelve times "id", starting with "title". At 25 entries the list is
  // still accepted and shrinks to those two names, in order of first mention.
  Json twenty_five_with_repeats = Json::array();
  for (int i = 0; i < 25; ++i) twenty_five_with_repeats.push_back(i % 2 ? "id" : "title");
  std::vector<std::string> all_names(r::FIELDS.begin(), r::FIELDS.end());
  const std::vector<Case> cases = {
      {nullptr, r::DEFAULT_FIELDS},
      {Json::array({"body", "id", "body", "title", "id"}), {"body", "id", "title"}},
      {all, all_names},
      {twenty_five_with_repeats, {"title", "id"}},
      {too_many, {}},
      {Json::array(), {}},
      {Json::array({"id", "snippet"}), {}},
      {Json::array({"id", 3}), {}},
      {"id", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields.dump());
    // An accepted list has at least one name, so an empty projection is free to mark the refused
    // cases.
    if (c.projection.empty()) {
      EXPECT_THROW_KIND(r::_fields(c.fields), InvalidRequest, refused);
    } else {
      EXPECT_EQ(r::_fields(c.fields), c.projection);
    }
  }
  // The second argument is the list returned when the caller gives null.
  EXPECT_EQ(r::_fields(nullptr, r::READ_FIELDS), r::READ_FIELDS);
}

TEST(RetrievalModule, ProjectionCopiesPresentMembersInProjectionOrder) {
  Json record = {{"id", "a"}, {"title", "T"}, {"tags", Json::array({"x"})}};
  // "collection" is missing from the record and is left out, not written as null. The order comes
  // from the projection, so "tags" precedes "id" although the record has them the other way round.
  Json projected = r::_project(record, {"tags", "collection", "id"});
  EXPECT_EQ(testing::keys(projected), (std::vector<std::string>{"tags", "id"}));
  // Changing the projection must not reach the record it came from, so nested values have to be
  // copied as well.
  projected["tags"].push_back("y");
  EXPECT_EQ(record["tags"], Json::array({"x"}));
}

TEST(RetrievalModule, TermsSplitAtWhiteSpaceAndQuotes) {
  struct Case {
    std::string query;
    std::vector<std::string> terms;
  };
  // A quote opens a phrase just at the start of a term, so ab"cd ef" splits at the space and keeps
  // its quote marks. Empty and blank phrases give no term. Repeats are dropped after folding,
  // which leaves one "word", while "wörd" stays apart because accents are kept. No-break and
  // ideographic spaces also separate terms.
  const std::vector<Case> cases = {
      {"alpha beta", {"alpha", "beta"}},
      {"say \"Hello   World\" now", {"say", "hello world", "now"}},
      {"\"line\nbreak\"", {"line break"}},
      {"ab\"cd ef\"", {"ab\"cd", "ef\""}},
      {"\"open only", {"\"open", "only"}},
      {"  \"\"  \" \"  ", {}},
      {"Word word WORD wörd", {"word", "wörd"}},
      {"\u00A0x\u3000y", {"x", "y"}},
      {"\"a\"\"b\"", {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(r::_terms(c.query), c.terms);
  }
}

TEST(RetrievalModule, Snippets) {
  // The term takes up characters 501 to 506. The window from 240 ends at 479, before it, while the
  // one from 360 runs to 599 and holds it whole.
  const std::string long_line = std::string(500, 'a') + " needle " + std::string(500, 'b');
  struct Case {
    std::string body;
    std::vector<std::string> terms;
    std::string snippet;
  };
  const std::string ellipsis = "\u2026";
  // A snippet has at most 240 characters of text, with an ellipsis at each end where the line goes
  // on. Without terms, or without a match, it starts at the beginning of the body. The phrase in
  // the last case is 10 + 1 + 250 = 261 characters long, more than a window can hold, and the
  // expected text is 110 + 1 + 129 = 240 characters.
  const std::vector<Case> cases = {
      {"short body", {}, "short body"},
      {std::string(300, 'x'), {}, std::string(240, 'x') + ellipsis},
      {"first\nsecond has Needle\nthird", {"needle"}, "second has Needle"},
      // Windows start at 0, 120, 240...: the first holding the term starts at 360.
      {long_line, {"needle"}, ellipsis + long_line.substr(360, 240) + ellipsis},
      {"no match here\n" + std::string(300, 'y'),
       {"zzz"},
       ("no match here\n" + std::string(300, 'y')).substr(0, 240) + ellipsis},
      // A phrase straddling every window of its line: the line's start without ellipsis.
      {std::string(110, 'p') + " " + std::string(260, 'q'),
       {std::string(10, 'p') + " " + std::string(250, 'q')},
       std::string(110, 'p') + " " + std::string(129, 'q')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 30));
    EXPECT_EQ(r::_snippet(c.body, c.terms), c.snippet);
  }
}

// A small fixed generator, so that every run tries the same cases.
struct Lcg {
  std::uint64_t state = 12345;
  // Returns a value from 0 to n - 1. The argument must not be zero, since it is the divisor of a
  // remainder; callers add 1 or check for empty text first.
  std::size_t below(std::size_t n) {
    // Unsigned overflow wraps modulo 2^64, which the generator relies on. The low bits of such a
    // generator repeat after short periods, so the result is taken from the upper 31 bits.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::size_t>((state >> 33) % n);
  }
};

std::string random_text(Lcg& rng, std::size_t size) {
  // Few distinct bytes, so that partial matches, first- and last-byte hits are frequent.
  static const std::string ALPHABET[] = {"a", "b", "ab", " ", "\u00e9", "\n"};
  std::string out;
  while (out.size() < size) out += ALPHABET[rng.below(std::size(ALPHABET))];
  // The last piece may be two bytes long and overshoot by one, so the text is cut to the exact
  // size. The cut can split an "é" and leave half a character, which is fine for functions that
  // work on bytes.
  out.resize(size);
  return out;
}

TEST(RetrievalModule, ContainsAgreesWithFindAtEveryLengthAndPosition) {
  Lcg rng;
  for (int n = 0; n < 3000; ++n) {
    const std::string haystack = random_text(rng, rng.below(300));
    std::string needle;
    if (rng.below(2) == 0 && !haystack.empty()) {
      const std::size_t at = rng.below(haystack.size());
      // The start lies inside the text and the length is at least 1, so the needle is never empty.
      // substr stops at the end of the text, so a needle near the end may be shorter than the
      // length drawn.
      needle = haystack.substr(at, 1 + rng.below(40));  // present, anywhere, block edges too
    } else {
      // May or may not occur in the haystack; either way std::string_view::find supplies the
      // expected answer.
      needle = random_text(rng, 1 + rng.below(12));
    }
    SCOPED_TRACE(::testing::Message() << haystack.size() << " / " << needle);
    ASSERT_EQ(r::_contains(haystack, needle),
              std::string_view(haystack).find(needle) != std::string_view::npos);
  }
  // The text is 1006 bytes long. "xn" sits at bytes 999 and 1000, where the filler meets the word,
  // and "needles" would need one byte beyond the end, so it must not be reported.
  const std::string tail = std::string(1000, 'x') + "needle";
  EXPECT_TRUE(r::_contains(tail, "needle"));
  EXPECT_TRUE(r::_contains(tail, "xn"));
  EXPECT_FALSE(r::_contains(tail, "needles"));
  EXPECT_FALSE(r::_contains("", "a"));
}

TEST(RetrievalModule, SignaturesNeverRuleOutASubstring) {
  Lcg rng;
  // True when each bit of the part is also set for the text. The test is one-sided: a missing bit
  // proves that the part is absent, while full cover still leaves a real comparison to be done.
  const auto covers = [](const r::Signature& text, const r::Signature& part) {
    for (std::size_t w = 0; w < text.size(); ++w)
      if ((text[w] & part[w]) != part[w]) return false;
    return true;
  };
  for (int n = 0; n < 500; ++n) {
    const std::string text = random_text(rng, 1 + rng.below(500));
    // The cut is made at byte offsets, so a part can begin or end inside a two-byte character and
    // must still be covered.
    const std::string part = text.substr(rng.below(text.size()), 1 + rng.below(30));
    r::Signature text_signature{}, part_signature{};
    r::_sign(text, text_signature);
    r::_sign(part, part_signature);
    ASSERT_TRUE(covers(text_signature, part_signature)) << part;
  }
  r::Signature memory{}, persian{};
  r::_sign("memory", memory);
  r::_sign("\u062D\u0627\u0641\u0638\u0647 \u06A9\u062A\u0627\u0628", persian);
  // Signatures with all bits set would pass the loop above and yet rule out nothing. This pair
  // shows that an English word really can be excluded from a Persian text.
  EXPECT_FALSE(covers(persian, memory));
}

// ---- Filters ----

TEST_F(RetrievalTest, FilterValidationReportsTheFirstFailureInOrder) {
  const std::string unsupported = "Unsupported filters; inspect capabilities for supported names";
  // One more than the 50 tags allowed. The 33 properties further down are likewise too many for a
  // bounded object.
  Json many_tags = Json::array();
  for (int i = 0; i < 51; ++i) many_tags.push_back("t" + std::to_string(i));
  Json many_properties = Json::object();
  for (int i = 0; i < 33; ++i) many_properties["p" + std::to_string(i)] = i;
  struct Case {
    Json filters;
    std::string message;  // empty: accepted
  };
  // Unknown names are judged before any value, so a wrong "kind" beside "colour" reports the
  // unknown name. After that the filters are checked in the order the caller wrote them, as the
  // last two cases show by swapping "kind" and "archived". The 7995 letters become 8003 characters
  // once written as {"p":"..."}, so it is the encoded size that counts.
  const std::vector<Case> cases = {
      {nullptr, ""},
      {Json::object(), ""},
      {{{"archived", "all"}, {"tags", Json::array({"a"})}, {"kind", "note"}}, ""},
      {{{"properties", {{"n", 1}}}, {"created_after", "2024-01-01"}}, ""},
      {"kind", unsupported},
      {Json::array(), unsupported},
      {{{"kind", 5}, {"colour", "red"}}, unsupported},
      {{{"archived", "yes"}}, "archived must be true, false, or all"},
      {{{"archived", 1}}, "archived must be true, false, or all"},
      {{{"tags", many_tags}}, "tags must be a list of up to 50 strings"},
      {{{"tags", Json::array({std::string(201, 't')})}}, "tags must be a list of up to 50 strings"},
      {{{"tags", Json::array({std::string(200, 't')})}}, ""},
      {{{"tags", "a"}}, "tags must be a list of up to 50 strings"},
      {{{"properties", Json::array()}}, "properties filter must be a bounded object"},
      {{{"properties", many_properties}}, "properties filter must be a bounded object"},
      {{{"properties", {{"p", std::string(7995, 'x')}}}},
       "properties filter must be a bounded object"},
      {{{"properties", {{"p", std::nan("")}}}}, "properties filter must be a bounded object"},
      {{{"updated_before", "2024-13-01"}}, "updated_before must be an ISO date or timestamp"},
      {{{"created_after", 2024}}, "created_after must be an ISO date or timestamp"},
      {{{"kind", 5}}, "kind must be text"},
      {{{"source", std::string(2001, 's')}}, "source must be text"},
      {{{"certainty", nullptr}}, "certainty must be text"},
      {{{"kind", 5}, {"archived", "x"}}, "kind must be text"},
      {{{"archived", "x"}, {"kind", 5}}, "archived must be true, false, or all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filters.dump());
    if (c.message.empty()) {
      // Null turns into an empty object, so later steps can treat the filters as an object.
      // Accepted filters come back unchanged.
      EXPECT_EQ(retrieval._validate_filters(c.filters),
                c.filters.is_null() ? Json::object() : c.filters);
    } else {
      EXPECT_THROW_KIND(retrieval._validate_filters(c.filters), InvalidRequest, c.message);
    }
  }
}

TEST_F(RetrievalTest, FilterMatching) {
  const Json plain = make_record("a", "T");
  const Json rich = make_record("b", "T", "x",
                                {{"tags", Json::array({"alpha", "Beta"})},
                                 {"sources", Json::array({"an example", "other"})},
                                 {"collection", "Work"},
                                 {"status", "archived"},
                                 {"properties",
                                  {{"n", 1},
                                   {"f", 1.5},
                                   {"b", true},
                                   {"s", "hello"},
                                   {"o", {{"x", 1}, {"y", Json::array({1, 2})}}}}},
                                 {"updated_at", "2024-03-01T12:00:00+00:00"}});
  // "alphabet" begins with "alpha", which shows that tags are compared whole and not by prefix.
  const Json alphabet = make_record("c", "T", "x", {{"tags", Json::array({"alphabet"})}});
  // The creation date cannot be parsed. Such a record fails a date filter but still passes filters
  // on other fields.
  const Json bad_date = make_record("d", "T", "x", {{"created_at", "last week"}});
  // A null status counts as "active", the same as on a record made with the defaults.
  const Json null_status = make_record("e", "T", "x", {{"status", nullptr}});
  // The table points at the records above, so they must be declared before it and stay unchanged
  // while it is used.
  struct Case {
    const Json* record;
    Json filters;
    bool passes;
  };
  // Each filter given must pass, and each tag asked for must be present. Date bounds include the
  // bound itself: 13:00 at +01:00 is 12:00 UTC, exactly the update time of `rich`, and passes.
  // Property values keep their JSON type, so 1 matches neither 1.0 nor true, while text ignores
  // case. An object must match whole, in any member order, and null asks for a property that is
  // missing.
  const std::vector<Case> cases = {
      {&plain, Json::object(), true},
      {&rich, {{"archived", true}}, true},
      {&rich, {{"tags", Json::array({"ALPHA"})}}, true},
      {&rich, {{"tags", Json::array({"alpha", "beta"})}}, true},
      {&rich, {{"tags", Json::array({"alpha", "gamma"})}}, false},
      {&alphabet, {{"tags", Json::array({"Alpha"})}}, false},
      {&plain, {{"tags", Json::array()}}, true},
      {&rich, {{"source", "Example"}}, true},
      {&rich, {{"source", "test an"}}, true},  // source and sources joined by a space
      {&plain, {{"source", "example"}}, false},
      {&rich, {{"properties", {{"n", 1}}}}, true},
      {&rich, {{"properties", {{"n", 1.0}}}}, false},
      {&rich, {{"properties", {{"f", 1}}}}, false},
      {&rich, {{"properties", {{"b", 1}}}}, false},
      {&rich, {{"properties", {{"n", true}}}}, false},
      {&rich, {{"properties", {{"s", "HELLO"}}}}, true},
      {&rich, {{"properties", {{"missing", nullptr}}}}, true},
      {&rich, {{"properties", {{"n", nullptr}}}}, false},
      {&plain, {{"properties", {{"n", nullptr}}}}, true},
      {&rich, {{"properties", {{"o", {{"y", Json::array({1, 2})}, {"x", 1}}}}}}, true},
      {&rich, {{"properties", {{"o", {{"x", 1}}}}}}, false},
      {&plain, {{"created_after", "2024-01-01"}}, true},
      {&plain, {{"created_before", "2024-01-01"}}, true},
      {&plain, {{"created_after", "2024-01-01T00:00:01Z"}}, false},
      {&plain, {{"created_before", "2023-12-31T23:59:59Z"}}, false},
      {&plain, {{"updated_before", "2024-01-01"}}, true},  // compares created_at
      {&plain, {{"updated_after", "2024-02-01"}}, false},
      {&rich, {{"updated_after", "2024-02-01"}}, true},
      {&rich, {{"updated_after", "2024-03-01T13:00:00+01:00"}}, true},
      {&rich, {{"updated_before", "2024-02-01"}}, false},
      {&bad_date, {{"created_after", "2000-01-01"}}, false},
      {&bad_date, {{"kind", "NOTE"}}, true},
      {&plain, {{"status", "Active"}}, true},
      {&null_status, {{"status", "active"}}, true},
      {&rich, {{"status", "active"}}, false},
      {&plain, {{"collection", ""}}, true},
      {&rich, {{"collection", "work"}}, true},
      {&rich, {{"collection", "wor"}}, false},
      {&plain, {{"certainty", "Reported"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((*c.record)["id"].get<std::string>() + " " + c.filters.dump());
    // Validation comes first, so a filter that is not accepted throws here and cannot pass for a
    // record that merely fails to match.
    EXPECT_EQ(retrieval._matches(*c.record, retrieval._validate_filters(c.filters)), c.passes);
  }
}

// ---- Cursors ----

TEST_F(RetrievalTest, CursorsCarryTheirOffsetAndRefuseEveryChange) {
  // Three values of 64 characters, the length of a SHA-256 in hex, for the query and the version a
  // cursor is bound to.
  const std::string query(64, 'a');
  const std::string version(64, 'b');
  const std::string other(64, 'c');
  const std::string invalid = "Invalid cursor or changed query; restart search from the first page";
  const std::string stale = "Stale cursor: vault changed; restart search from the first page";
  const std::string refused = "Invalid cursor; start a new search";

  const std::string cursor = retrieval._cursor(37, query, version);
  // The alphabet is that of URL-safe base64, and no "=" appears, so a cursor can be put in a URL
  // without escaping.
  EXPECT_EQ(
      cursor.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  EXPECT_EQ(retrieval._offset(cursor, query, version), 37);
  // Null stands for the first page. The empty string does not: further down it is refused as an
  // invalid cursor.
  EXPECT_EQ(retrieval._offset(nullptr, query, version), 0);

  for (std::size_t at : {std::size_t{0}, std::size_t{20}, std::size_t{50}, cursor.size() - 1}) {
    std::string changed = cursor;
    // Picks "B" when the character is already "A", so the character differs in each round. Start,
    // middle and end are all tried.
    changed[at] = changed[at] == 'A' ? 'B' : 'A';
    SCOPED_TRACE(at);
    EXPECT_THROW_KIND(retrieval._offset(changed, query, version), InvalidRequest, invalid);
  }
  // Padding the caller adds is accepted as the decoder would add it; more is not.
  EXPECT_EQ(cursor.size() % 4, 3u);
  EXPECT_EQ(retrieval._offset(cursor + "=", query, version), 37);
  EXPECT_THROW_KIND(retrieval._offset(cursor + "==", query, version), InvalidRequest, invalid);
  EXPECT_THROW_KIND(retrieval._offset(cursor + "A", query, version), InvalidRequest, invalid);
  EXPECT_THROW_KIND(retrieval._offset("!!!!", query, version), InvalidRequest, invalid);
  EXPECT_THROW_KIND(retrieval._offset("", query, version), InvalidRequest, invalid);
  EXPECT_THROW_KIND(retrieval._offset(cursor, other, version), InvalidRequest, invalid);
  EXPECT_THROW_KIND(retrieval._offset(cursor, query, other), InvalidRequest, stale);
  // The query is judged first, so another query is invalid even when the vault changed too.
  EXPECT_THROW_KIND(retrieval._offset(cursor, other, other), InvalidRequest, invalid);
  // A cursor made by the same object with the right query and version is still refused when its
  // offset is negative, so the decoded number is checked too.
  EXPECT_THROW_KIND(retrieval._offset(retrieval._cursor(-1, query, version), query, version),
                    InvalidRequest, invalid);
  // A value that is not text, or text of more than 2000 characters, gets a different message from
  // a cursor whose content does not hold up.
  EXPECT_THROW_KIND(retrieval._offset(5, query, version), InvalidRequest, refused);
  EXPECT_THROW_KIND(retrieval._offset(std::string(2001, 'A'), query, version), InvalidRequest,
                    refused);

  // Another object has another key, as a restarted process would.
  Retrieval restarted(store);
  // Query and version are both right here, so the key alone decides. A cursor therefore lasts no
  // longer than the object that issued it.
  EXPECT_THROW_KIND(restarted._offset(cursor, query, version), InvalidRequest, invalid);
}

// ---- Snapshot ----

class RetrievalSnapshotTest : public RetrievalTest, public ::testing::WithParamInterface<bool> {
 protected:
  // Runs before the test body, so the mode is in place before the first search builds a snapshot.
  void SetUp() override { retrieval._watch_folders(GetParam()); }
  // An empty query matches each record, and "all" takes in both folders. The limit of 100 caps the
  // ids returned, so tests with more records look at "total" instead.
  Json all() { return retrieval.search("", 100, nullptr, {{"archived", "all"}}); }
};

TEST_P(RetrievalSnapshotTest, VersionCoversItemsInFolderAndNameOrderThenIssues) {
  // "a-b" comes before "a" because the file names are compared with their extension: in "a-b.md"
  // and "a.md" the second characters are "-" (0x2D) and "." (0x2E).
  const Json ab = put("a-b", "First");
  const Json a = put("a", "Second");
  const Json z = put("z", "Archived", "Body.", Json::object(), "archive");
  write_bytes(file("broken.md"), "no front matter");

  const Json response = all();
  EXPECT_EQ(response["version"],
            version_of(Json::array({Json::array({"records", "a-b", ab["revision"]}),
                                    Json::array({"records", "a", a["revision"]}),
                                    Json::array({"archive", "z", z["revision"]}),
                                    issue("broken", "records")})));
  EXPECT_EQ(response["issues"], Json::array({issue("broken", "records")}));
  EXPECT_EQ(response["issues_count"], 1);

  // The default scope leaves out the archive, so its version omits "z". A change confined to the
  // archive therefore does not disturb cursors of an ordinary search.
  const Json active = retrieval.search();
  EXPECT_EQ(active["version"],
            version_of(Json::array({Json::array({"records", "a-b", ab["revision"]}),
                                    Json::array({"records", "a", a["revision"]}),
                                    issue("broken", "records")})));
  // The broken file lies in the records folder, so its issue does not enter the version of the
  // archive scope.
  EXPECT_EQ(retrieval.search("", 20, nullptr, {{"archived", true}})["version"],
            version_of(Json::array({Json::array({"archive", "z", z["revision"]})})));
}

TEST_P(RetrievalSnapshotTest, UnindexableFilesBecomeIssuesUntilFixed) {
  put("good", "Good");
  put("target", "Target");
  // The link points to a perfectly readable record, yet it is reported as an issue: links are not
  // followed, and `target` is indexed once, under its own name.
  std::filesystem::create_symlink(file("target.md"), file("linked.md"));
  // One byte over 8,000,000.
  write_bytes(file("huge.md"), std::string(8'000'001, 'x'));
  write_bytes(file("malformed.md"), "---\n{\"id\": \"malformed\", \"title\": 5}\n---\nbody");
  write_bytes(file("bad name.md"), "whatever");
  // Whole records but for bad bytes in the body or in the front matter.
  const auto with_bad_bytes = [](const Json& record) {
    // The marker "@@" must occur in the record, otherwise `find` gives npos and `replace` throws.
    // C3 28 is a lead byte without its continuation, and ED A0 80 encodes a surrogate; UTF-8
    // allows neither.
    std::string text = platform::text::to_lf(record_text(record));
    const std::size_t at = text.find("@@");
    return text.replace(at, 2, "\xC3\x28 \xED\xA0\x80");
  };
  write_bytes(file("bad-body.md"), with_bad_bytes(make_record("bad-body", "B", "ok @@ ok")));
  write_bytes(file("bad-front.md"), with_bad_bytes(make_record("bad-front", "B @@")));

  const Json before = all();
  EXPECT_EQ(ids(before), (std::vector<std::string>{"good", "target"}));
  EXPECT_EQ(before["issues"],
            Json::array({issue("bad name", "records"), issue("bad-body", "records"),
                         issue("bad-front", "records"), issue("huge", "records"),
                         issue("linked", "records"), issue("malformed", "records")}));
  EXPECT_EQ(retrieval.health()["unreadable_records"], 6);

  // The repairs take different routes: removed and written anew, removed for good, or overwritten
  // in place. An issue must disappear in each case, and the record must appear where there is now
  // a good one.
  std::filesystem::remove(file("huge.md"));
  store.write_new("records", make_record("huge", "Huge fixed"));
  std::filesystem::remove(file("linked.md"));
  write_bytes(file("malformed.md"),
              platform::text::to_lf(record_text(make_record("malformed", "M"))));
  write_bytes(file("bad-body.md"),
              platform::text::to_lf(record_text(make_record("bad-body", "B", "ok ok"))));
  std::filesystem::remove(file("bad-front.md"));
  const Json after = all();
  EXPECT_EQ(ids(after),
            (std::vector<std::string>{"bad-body", "good", "huge", "malformed", "target"}));
  // "bad name.md" was not touched, so its issue has to survive the new listing.
  EXPECT_EQ(after["issues"], Json::array({issue("bad name", "records")}));
  EXPECT_NE(after["version"], before["version"]);
}

TEST_P(RetrievalSnapshotTest, AFirstLoadOfManyFilesKeepsNameOrderAndEveryIssue) {
  // Enough files for the load to be shared between threads, in many batches of names.
  std::vector<std::pair<std::string, Json>> records;
  // Files are created from the highest number down, so an order taken from creation would show up
  // as wrong.
  for (int i = 599; i >= 0; --i) {
    char id[8];
    // The zero padding makes text order equal number order. The name takes 4 characters and a
    // terminator, which fits the buffer.
    std::snprintf(id, sizeof id, "r%03d", i);
    records.emplace_back(id, put(id, "Many " + std::to_string(i)));
  }
  std::vector<std::string> broken;
  // Gives seven broken files, at 0, 97, 194, 291, 388, 485 and 582, spread through the whole range
  // of names.
  for (int i = 0; i < 600; i += 97) {
    char name[12];
    std::snprintf(name, sizeof name, "r%03d-bad", i);
    broken.emplace_back(name);
    write_bytes(file(broken.back() + ".md"), "no front matter");
  }
  // The ids are distinct, so the pairs are ordered by id and the records themselves do not affect
  // the result.
  std::sort(records.begin(), records.end());
  Json expected = Json::array();
  for (const auto& [id, record] : records)
    expected.push_back(Json::array({"records", id, record["revision"]}));
  Json issues = Json::array();
  for (const auto& name : broken) issues.push_back(issue(name, "records"));
  // Issues follow all the records, even though their file names fall between those of the records.
  for (const auto& one : issues) expected.push_back(one);

  const Json first = retrieval.search("many", 5);
  // "total" counts all matches, not the five on the page.
  EXPECT_EQ(first["total"], 600);
  EXPECT_EQ(first["version"], version_of(expected));
  EXPECT_EQ(first["issues"], issues);
  // The folder holds 607 files, but the seven broken ones are not counted as loads. The second
  // search below adds nothing to the count.
  EXPECT_EQ(retrieval.loads(), 600u);
  EXPECT_EQ(retrieval.search("many", 5)["version"], first["version"]);
  EXPECT_EQ(retrieval.loads(), 600u);
}

TEST_P(RetrievalSnapshotTest, SeesEveryChangeAndReadsOnlyChangedFiles) {
  const Json a = put("a", "Alpha");
  put("b", "Beta");
  const Json first = all();
  EXPECT_EQ(retrieval.loads(), 2u);
  EXPECT_EQ(all()["version"], first["version"]);
  EXPECT_EQ(retrieval.loads(), 2u);

  // Rewritten in place with a text of the same size.
  std::string text = testing::read_bytes(file("a.md"));
  // Both words are five bytes long, so the file size gives no hint of the edit and the stamp has
  // to reveal it.
  text.replace(text.find("Body."), 5, "Bodz.");
  write_bytes(file("a.md"), text);
  set_mtime(file("a.md"), 1000000000);
  const Json edited = all();
  EXPECT_NE(edited["version"], first["version"]);
  // Two loads from the first search plus one for the edited file; "b" was not read again.
  EXPECT_EQ(retrieval.loads(), 3u);
  EXPECT_EQ(retrieval.search("bodz", 20, nullptr, nullptr, "relevance",
                             Json::array({"body"}))["results"][0]["body"],
            "Bodz.");

  // A new stamp with the same text keeps the version.
  ::utimensat(AT_FDCWD, file("a.md").c_str(), nullptr, 0);
  // The version covers folder, id and revision but not the file's stamp, so touching a file leaves
  // cursors valid.
  EXPECT_EQ(all()["version"], edited["version"]);

  // Replaced by rename, removed, added.
  write_bytes(file(".tmp-new"), platform::text::to_lf(record_text(make_record("b", "Bravo"))));
  // The rename puts a different file under the name "b.md" without the name ever being absent, so
  // a check for added or missing names would not notice it.
  std::filesystem::rename(file(".tmp-new"), file("b.md"));
  EXPECT_EQ(retrieval.search("bravo")["results"][0]["title"], "Bravo");
  std::filesystem::remove(file("a.md"));
  put("c", "Charlie");
  EXPECT_EQ(ids(all()), (std::vector<std::string>{"b", "c"}));
}

TEST_P(RetrievalSnapshotTest, AFolderReplacedAsAWholeIsListedAfresh) {
  put("a", "Alpha");
  EXPECT_EQ(ids(all()), std::vector<std::string>{"a"});
  // The old folder still exists under another name with "a" in it. Anything still tied to that
  // folder would go on reporting "a".
  std::filesystem::rename(store.root() / "records", store.root() / "records.old");
  std::filesystem::create_directory(store.root() / "records");
  put("b", "Beta");
  EXPECT_EQ(ids(all()), std::vector<std::string>{"b"});
  // A second change inside the new folder shows that it is followed from now on and was not merely
  // listed once.
  put("c", "Gamma");
  EXPECT_EQ(ids(all()), (std::vector<std::string>{"b", "c"}));
}

TEST_P(RetrievalSnapshotTest, ArchivedScopeAndFlags) {
  put("active", "Shared word");
  put("old", "Shared word", "Body.", Json::object(), "archive");
  struct Case {
    Json archived;
    std::vector<std::string> ids;
  };
  for (const auto& c :
       std::vector<Case>{{false, {"active"}}, {true, {"old"}}, {"all", {"active", "old"}}}) {
    SCOPED_TRACE(c.archived.dump());
    const Json response = retrieval.search("shared", 20, nullptr, {{"archived", c.archived}});
    EXPECT_EQ(ids(response), c.ids);
    // The flag follows from the folder the record lies in; nothing in the records put here sets
    // it.
    for (const auto& result : response["results"])
      EXPECT_EQ(result["archived"], result["id"] == "old");
  }
}

INSTANTIATE_TEST_SUITE_P(Watching, RetrievalSnapshotTest, ::testing::Bool());

// ---- Search ----

TEST_F(RetrievalTest, SearchChecksItsArgumentsInOrderBeforeReadingFiles) {
  put("a", "Alpha");
  const std::string arguments = "query must be <=2000 characters; limit must be 1–100";
  const std::string sort = "sort must be relevance, title, updated, or created";
  const std::string filters = "Unsupported filters; inspect capabilities for supported names";
  const std::string fields = "fields must be a nonempty list of supported field names";
  const std::string unclosed = "Unclosed quote: use matching double quotes for exact phrases";
  // `terms_65` holds 65 distinct terms, one over the limit. `words_65` also holds 65 words, but
  // "W0" and "w0" fold to a term already present, which leaves 63, so the limit applies after
  // repeats are dropped.
  std::string terms_65, words_65;
  for (int i = 0; i < 65; ++i) terms_65 += "t" + std::to_string(i) + " ";
  for (int i = 0; i < 63; ++i) words_65 += "w" + std::to_string(i) + " ";
  words_65 += "W0 w0";
  struct Case {
    Json query, limit, sort, filters, fields;
    std::string message;  // empty: accepted
  };
  // Cases with several wrong arguments show the order of checks: query and limit, then sort,
  // filters, fields, an unclosed quote, and last the number of terms. The limit must be an
  // integer, so true and 2.0 are refused. Null is accepted for filters and fields but not for
  // sort.
  const std::vector<Case> cases = {
      {5, 20, "relevance", nullptr, nullptr, arguments},
      {std::string(2001, 'q'), 20, "relevance", nullptr, nullptr, arguments},
      {std::string(2000, 'q'), 20, "relevance", nullptr, nullptr, ""},
      {"", 0, "relevance", nullptr, nullptr, arguments},
      {"", 101, "relevance", nullptr, nullptr, arguments},
      {"", true, "relevance", nullptr, nullptr, arguments},
      {"", 2.0, "relevance", nullptr, nullptr, arguments},
      {"", 100, "relevance", nullptr, nullptr, ""},
      {5, 0, "bogus", 7, 7, arguments},
      {"", 20, "bogus", 7, 7, sort},
      {"", 20, nullptr, nullptr, nullptr, sort},
      {"", 20, "title", 7, 7, filters},
      {"\"", 20, "title", nullptr, 7, fields},
      {"a \"b\" \"c", 20, "created", nullptr, nullptr, unclosed},
      {terms_65 + "\"", 20, "updated", nullptr, nullptr, unclosed},
      {terms_65, 20, "updated", nullptr, nullptr, "Use at most 64 terms or phrases"},
      {words_65, 20, "updated", nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query.dump().substr(0, 40) + " " + c.limit.dump() + " " + c.sort.dump());
    // A new object for each case starts with a load count of zero, so the check below sees the
    // reads of this one search.
    Retrieval fresh(store);
    if (c.message.empty()) {
      EXPECT_NO_THROW(fresh.search(c.query, c.limit, nullptr, c.filters, c.sort, c.fields));
    } else {
      EXPECT_THROW_KIND(fresh.search(c.query, c.limit, nullptr, c.filters, c.sort, c.fields),
                        InvalidRequest, c.message);
      EXPECT_EQ(fresh.loads(), 0u);
    }
  }
}

TEST_F(RetrievalTest, ScoresMatchesAndTitleBonus) {
  put("a", "Alpha Beta", "nothing");
  put("b", "Alpha Beta Gamma", "nothing");
  put("c", "Other", "alpha and beta in the body",
      {{"tags", Json::array({"Alpha"})},
       {"aliases", Json::array({"Beta release"})},
       {"properties", {{"colour", "alpha"}}}});
  struct Case {
    std::string query;
    std::vector<std::pair<std::string, int>> ranked;  // id, score
  };
  // Each term adds the weight of each field it is found in, and a title equal to the whole query
  // adds 24. For "alpha beta", `a` gets 12 + 12 + 24 = 48 and `b` gets 12 + 12 = 24. As a phrase
  // it is a single term: `a` gets 12 + 24 = 36, `b` gets 12, and `c` drops out because its body
  // has "and" between the words. "colour" is found in a property's name.
  const std::vector<Case> cases = {
      // c: alpha in aliases? no; tags 6, properties 3, body 1 for alpha; aliases 8, body 1 for
      // beta.
      {"alpha beta", {{"a", 48}, {"b", 24}, {"c", 19}}},
      {"\"Alpha Beta\"", {{"a", 36}, {"b", 12}}},
      {"ALPHA  beta ", {{"a", 48}, {"b", 24}, {"c", 19}}},
      {"colour", {{"c", 3}}},
      {"gamma", {{"b", 12}}},
      {"", {{"a", 0}, {"b", 0}, {"c", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const Json response = retrieval.search(c.query);
    std::vector<std::pair<std::string, int>> ranked;
    for (const auto& result : response["results"])
      ranked.emplace_back(result["id"], result["score"]);
    EXPECT_EQ(ranked, c.ranked);
    EXPECT_EQ(response["total"], c.ranked.size());
  }
  // With the words swapped no title equals the query, so `a` and `b` tie at 24 and `c` stays third
  // with 19. Fields are listed in the order of the weight table, and the terms within a field in
  // the order of the query.
  const Json c_result = retrieval.search("beta alpha")["results"][2];
  EXPECT_EQ(c_result["matches"], Json::parse(R"([{"field": "aliases", "terms": ["beta"]},
                           {"field": "tags", "terms": ["alpha"]},
                           {"field": "properties", "terms": ["alpha"]},
                           {"field": "body", "terms": ["beta", "alpha"]}])"));
}

TEST_F(RetrievalTest, TermsMatchAsSubstringsAndPhrasesKeepTheirSpaces) {
  put("party", "P", "Let us have a party.");
  // The spaces, line break and tab fold to single spaces, so the phrase is found although the body
  // is spread over two lines. The hyphen in the next record is not white space and keeps the
  // phrase from matching there.
  put("spaced", "S", "hello   big\n\tworld");
  put("joined", "J", "hello big-world");
  EXPECT_EQ(ids(retrieval.search("art")), std::vector<std::string>{"party"});
  EXPECT_EQ(ids(retrieval.search("\"hello big world\"")), std::vector<std::string>{"spaced"});
  EXPECT_EQ(ids(retrieval.search("hello world")), (std::vector<std::string>{"joined", "spaced"}));
  // Each term must be found somewhere in the record; one that matches does not make up for one
  // that does not.
  EXPECT_EQ(ids(retrieval.search("hello nowhere")), std::vector<std::string>{});
}

TEST_F(RetrievalTest, ResultShapeAndProvenance) {
  // The source is 1200 characters long so that its cut to 1000 in the provenance can be seen.
  // Evidence and sources appear there as counts.
  put("a", "Alpha", "line one\nthe alpha line",
      {{"evidence", Json::array({{{"source", "x"}}, {{"source", "y"}}})},
       {"sources", Json::array({"s1", "s2", "s3"})},
       {"source", std::string(1200, 's')}});
  const Json result = retrieval.search("alpha", 20, nullptr, nullptr, "relevance",
                                       Json::array({"title", "body", "id"}))["results"][0];
  // The requested fields come first, in the order asked for, followed by the members that each
  // result carries. "body_truncated" appears because the body was requested; the default result
  // below has none.
  EXPECT_EQ(testing::keys(result),
            (std::vector<std::string>{"title", "body", "id", "body_truncated", "snippet", "matches",
                                      "score", "archived", "provenance"}));
  EXPECT_EQ(result["body_truncated"], false);
  EXPECT_EQ(result["snippet"], "the alpha line");
  EXPECT_EQ(
      result["provenance"],
      (Json{{"source", std::string(1000, 's')}, {"evidence_count", 2}, {"sources_count", 3}}));

  put("b", "Beta");
  const Json plain = retrieval.search("beta")["results"][0];
  // The default list also names fields such as "collection" and "tags", but this record has none
  // of them, so they are left out.
  EXPECT_EQ(testing::keys(plain),
            (std::vector<std::string>{"id", "title", "kind", "source", "certainty", "revision",
                                      "snippet", "matches", "score", "archived", "provenance"}));
  EXPECT_EQ(plain["snippet"], "Body.");
  EXPECT_EQ(plain["provenance"],
            (Json{{"source", "test"}, {"evidence_count", 0}, {"sources_count", 1}}));
}

TEST_F(RetrievalTest, LongBodiesAreCutAndLargeMetadataMakesTheCompactForm) {
  // One repeat is 9 characters but 11 bytes, since é takes two bytes in UTF-8. A cut made at a
  // plain byte count would fall in a different place and could split a letter.
  std::string body;
  while (platform::text::length(body) < 20000) body += "word \u00e9t\u00e9 ";
  put("long", "Long", body);
  const Json cut = retrieval.search("long", 20, nullptr, nullptr, "relevance",
                                    Json::array({"id", "body"}))["results"][0];
  EXPECT_EQ(cut["body_truncated"], true);
  EXPECT_EQ(cut["body"], std::string(r::_prefix(body, 12000)));

  // The property alone is 17000 characters, which pushes the metadata over the budget. The
  // 600-letter title also lets the cut to 500 be seen.
  put("meta", std::string(600, 'm'), "Body.",
      {{"properties", {{"blob", std::string(17000, 'b')}}}});
  const Json compact =
      retrieval.search(std::string(600, 'm'), 20, nullptr, nullptr, "relevance",
                       Json::array({"properties", "kind", "collection", "title"}))["results"][0];
  // The compact form has a fixed set of members: "id" and "revision" are there without being
  // requested, so the caller can still fetch the record.
  EXPECT_EQ(testing::keys(compact),
            (std::vector<std::string>{"id", "title", "revision", "snippet", "matches", "score",
                                      "archived", "provenance", "omitted_fields", "notice"}));
  EXPECT_EQ(compact["title"], std::string(500, 'm'));
  // Lists requested fields that the record has but the compact form drops. "title" is kept and
  // "collection" does not exist on this record, so neither is named.
  EXPECT_EQ(compact["omitted_fields"], Json::array({"properties", "kind"}));
  EXPECT_EQ(compact["notice"],
            "Metadata exceeds compact-result budget; retrieve selected fields separately");
  // The score comes from the full title: 12 for the match and 24 because all 600 letters equal the
  // query. Shortening the title for display does not change it.
  EXPECT_EQ(compact["score"], 12 + 24);
}

TEST_F(RetrievalTest, CursorPagesAndTheirFailures) {
  // Created in reverse, with equal scores, so the expected order has to come from the tie-break on
  // id.
  for (const char* id : {"e", "d", "c", "b", "a"}) put(id, std::string("Page ") + id);
  std::vector<std::string> seen;
  Json cursor;
  int pages = 0;
  // A null cursor starts at the first page, and a null "next_cursor" ends the loop. Five records
  // at two a page make 2 + 2 + 1, hence three pages. The bound of 10 stops the loop if the cursor
  // never becomes null.
  do {
    const Json page = retrieval.search("page", 2, cursor);
    EXPECT_EQ(page["total"], 5);
    for (const auto& id : ids(page)) seen.push_back(id);
    cursor = page["next_cursor"];
    ++pages;
  } while (!cursor.is_null() && pages < 10);
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "d", "e"}));

  const Json first = retrieval.search("page", 2);
  // The limit and the filters belong to what the cursor is bound to, so changing either counts as
  // a different query.
  EXPECT_THROW_KIND(retrieval.search("page", 3, first["next_cursor"]), InvalidRequest,
                    "Invalid cursor or changed query; restart search from the first page");
  EXPECT_THROW_KIND(retrieval.search("page", 2, first["next_cursor"], {{"kind", "note"}}),
                    InvalidRequest,
                    "Invalid cursor or changed query; restart search from the first page");
  // The refused attempts do not use the cursor up; with the original arguments it still gives the
  // second page.
  EXPECT_EQ(ids(retrieval.search("page", 2, first["next_cursor"])),
            (std::vector<std::string>{"c", "d"}));
  // One more record can shift positions, so an old offset could skip or repeat results. The cursor
  // is refused instead.
  store.ingest("Another page", "text", "test");
  EXPECT_THROW_KIND(retrieval.search("page", 2, first["next_cursor"]), InvalidRequest,
                    "Stale cursor: vault changed; restart search from the first page");
}

TEST_F(RetrievalTest, APageEndsEarlyAtItsCharacterBudget) {
  // Each body is cut to 12000 characters, so three results take a little over 36000. A fourth
  // would pass 48000 once its other members are counted, so the page stops at three although the
  // limit is 10.
  for (const char* id : {"a", "b", "c", "d", "e"}) put(id, "Big", std::string(14000, 'x'));
  const Json fields = Json::array({"id", "body"});
  const Json first = retrieval.search("big", 10, nullptr, nullptr, "relevance", fields);
  EXPECT_EQ(ids(first), (std::vector<std::string>{"a", "b", "c"}));
  std::size_t total = 0;
  for (const auto& result : first["results"]) total += platform::text::length(r::_json(result));
  EXPECT_LE(total, 48000u);
  // The cursor continues after the three results actually returned, not after the ten asked for,
  // so "d" is not skipped.
  const Json second =
      retrieval.search("big", 10, first["next_cursor"], nullptr, "relevance", fields);
  EXPECT_EQ(ids(second), (std::vector<std::string>{"d", "e"}));
  EXPECT_TRUE(second["next_cursor"].is_null());
}

TEST_F(RetrievalTest, SortOrders) {
  put("m", "banana", "x", {{"created_at", "2024-03-01T00:00:00+00:00"}});
  put("k", "Apple", "x",
      {{"created_at", "2024-01-01T00:00:00+00:00"}, {"updated_at", "2024-06-01T00:00:00+00:00"}});
  put("z", "apple", "x", {{"created_at", "2024-02-01T00:00:00+00:00"}});
  put("a", "Cherry", "x", {{"created_at", "2024-03-01T00:00:00+00:00"}});
  put("b", "apple", "x", {{"created_at", "2024-02-01T00:00:00+00:00"}}, "archive");
  struct Case {
    Json sort;
    std::vector<std::string> ids;
  };
  // Ties are broken by id in each order. With an empty query all scores are zero, so relevance is
  // plain id order. Titles ignore case, which puts the three apples together as b, k, z. The two
  // date orders run from newest to oldest, and a record without an update time uses its creation
  // time: just `k` moves, from last by creation to first by update.
  const std::vector<Case> cases = {
      {"relevance", {"a", "b", "k", "m", "z"}},
      {"title", {"b", "k", "z", "m", "a"}},
      {"updated", {"k", "a", "m", "b", "z"}},
      {"created", {"a", "m", "b", "z", "k"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sort.dump());
    EXPECT_EQ(ids(retrieval.search("", 20, nullptr, {{"archived", "all"}}, c.sort)), c.ids);
  }
  // `b` would come first by title, but it is archived and so is not listed by default.
  EXPECT_EQ(ids(retrieval.list_records(2)), (std::vector<std::string>{"k", "z"}));
}

TEST_F(RetrievalTest, ListRecordsDefaultsToTwentyInTitleOrder) {
  std::vector<std::string> expected;
  for (int i = 0; i < 25; ++i) {
    const std::string id = "r" + std::to_string(i);
    // The letters run backwards from "z" for r0 to "b" for r24, so title order is the reverse of
    // the order of creation.
    put(id, "Title " + std::string(1, static_cast<char>('z' - i)));
    expected.push_back(id);
  }
  std::reverse(expected.begin(), expected.end());
  // After the reversal the first twenty are r24 down to r5. Five records remain, which is why a
  // next cursor is expected.
  expected.resize(20);
  const Json listed = retrieval.list_records();
  EXPECT_EQ(ids(listed), expected);
  EXPECT_EQ(listed["total"], 25);
  EXPECT_FALSE(listed["next_cursor"].is_null());
}

TEST_F(RetrievalTest, IssuesAreCountedAndTheFirstFiftyListed) {
  // Starting at 100 gives all names three digits, so text order follows the numbers from bad100 to
  // bad151, and the fiftieth is bad149.
  for (int i = 0; i < 52; ++i) write_bytes(file("bad" + std::to_string(100 + i) + ".md"), "x");
  const Json response = retrieval.search();
  EXPECT_EQ(response["issues_count"], 52);
  ASSERT_EQ(response["issues"].size(), 50u);
  EXPECT_EQ(response["issues"][49]["id"], "bad149");
}

TEST_F(RetrievalTest, ConcurrentSearchesShareOneSnapshot) {
  for (int i = 0; i < 30; ++i) put("r" + std::to_string(i), "Common " + std::to_string(i));
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&]() {
      // Four threads with ten searches each give the 40 expected below. The counter is atomic
      // because all the threads add to it.
      for (int n = 0; n < 10; ++n)
        if (retrieval.search("common", 5)["total"] == 30) ++good;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good.load(), 40);
  // The threads may all reach the first search together, yet each file is read once: the others
  // must use the snapshot that one of them builds.
  EXPECT_EQ(retrieval.loads(), 30u);
}

TEST_F(RetrievalTest, WarmingBuildsTheSnapshotTheFirstSearchUses) {
  for (int i = 0; i < 300; ++i) put("w" + std::to_string(i), "Warm " + std::to_string(i));
  // After this the count is already 300, and it must stay there through the search. Warming that
  // built something the search could not use would double it.
  retrieval.warm();
  EXPECT_EQ(retrieval.loads(), 300u);
  EXPECT_EQ(retrieval.search("warm", 5)["total"], 300);
  EXPECT_EQ(retrieval.loads(), 300u);
}

TEST_F(RetrievalTest, StoppedWarmingKeepsNothingAndSearchesStillSeeEveryRecord) {
  for (int i = 0; i < 300; ++i) put("w" + std::to_string(i), "Warm " + std::to_string(i));
  Retrieval stopped(store);
  // The stop comes before warming begins and must still take effect, so no file is loaded.
  stopped.stop_warming();
  stopped.warm();
  EXPECT_EQ(stopped.loads(), 0u);
  // Stopping applies to warming alone; a search on the same object still reads whatever it needs.
  EXPECT_EQ(stopped.search("warm", 5)["total"], 300);

  // Stopped wherever the warming thread happens to be: before, during or after its load.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    Retrieval racing(store);
    std::thread warming([&]() { racing.warm(); });
    // The delay grows from 0 to 1750 microseconds over the eight rounds, so the stop falls at
    // different points of the load. The outcome must not depend on which point is hit.
    std::this_thread::sleep_for(std::chrono::microseconds(250 * round));
    racing.stop_warming();
    // The thread uses `racing`, which is destroyed at the end of the round, so it must have
    // finished by then.
    warming.join();
    const Json found = racing.search("warm", 5);
    // A half-finished load kept as the snapshot would show up here as fewer than 300 records, or
    // as issues for files that are in order.
    EXPECT_EQ(found["total"], 300);
    EXPECT_EQ(found["issues_count"], 0);
  }
}

}  // namespace
}  // namespace tessalin
