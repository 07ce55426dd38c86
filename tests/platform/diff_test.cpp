#include "tessalin/platform/diff.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace diff = tessalin::platform::diff;

namespace {

using diff::Match;
using diff::Opcode;
using diff::Tag;
using Matcher = diff::SequenceMatcher<std::u32string>;

// "line 1" … "line n".
std::vector<std::string> numbered(int n) {
  std::vector<std::string> lines;
  for (int i = 1; i <= n; ++i) lines.push_back("line " + std::to_string(i));
  return lines;
}

// `count` different CJK characters, none of them ASCII.
std::string distinct(int count) {
  std::u32string code_points;
  for (int i = 0; i < count; ++i) code_points += static_cast<char32_t>(0x4E00 + i);
  std::string utf8;
  for (char32_t c : code_points) {
    utf8 += static_cast<char>(0xE0 | (c >> 12));
    utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    utf8 += static_cast<char>(0x80 | (c & 0x3F));
  }
  return utf8;
}

TEST(FindLongestMatch, PrefersTheEarliestInAThenTheEarliestInB) {
  struct Case {
    std::u32string a;
    std::u32string b;
    Match expected;
  };
  const std::vector<Case> cases = {
      {U"ab", U"ba", {0, 1, 1}},
      {U"xa", U"aa", {1, 0, 1}},
      {U" abcd", U"abcd abcd", {0, 4, 5}},
      {U"abxcd", U"abcd", {0, 0, 2}},
      {U"xyzab", U"abxyz", {0, 2, 3}},
      {U"abc", U"xyz", {0, 0, 0}},
      {U"", U"abc", {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a.begin(), c.a.end()) + " / " + std::string(c.b.begin(), c.b.end()));
    const Matcher matcher(c.a, c.b);
    EXPECT_EQ(matcher.find_longest_match(0, c.a.size(), 0, c.b.size()), c.expected);
  }
}

TEST(FindLongestMatch, StaysInsideTheGivenRanges) {
  const Matcher matcher(U"abcdabcd", U"abcd");
  // The whole of b matches the first "abcd"; from a[1] on only the second one is whole.
  EXPECT_EQ(matcher.find_longest_match(0, 8, 0, 4), (Match{0, 0, 4}));
  EXPECT_EQ(matcher.find_longest_match(1, 8, 0, 4), (Match{4, 0, 4}));
  // Growing the block stops at the range ends too.
  EXPECT_EQ(matcher.find_longest_match(1, 3, 1, 4), (Match{1, 1, 2}));
  EXPECT_EQ(matcher.find_longest_match(5, 8, 0, 2), (Match{5, 1, 1}));
  EXPECT_EQ(matcher.find_longest_match(2, 2, 0, 4), (Match{2, 0, 0}));
}

TEST(SequenceMatcher, FindsBlocksOnBothSidesOfTheLongest) {
  const Matcher matcher(U"abxcd", U"abcd");
  EXPECT_EQ(matcher.matching_blocks(), (std::vector<Match>{{0, 0, 2}, {3, 2, 2}, {5, 4, 0}}));

  // "xyz" is the longest; "ab" lies left of it in b but right of it in a, so it never counts.
  const Matcher crossed(U"xyzab", U"abxyz");
  EXPECT_EQ(crossed.matching_blocks(), (std::vector<Match>{{0, 2, 3}, {5, 5, 0}}));

  const Matcher empty(U"", U"");
  EXPECT_EQ(empty.matching_blocks(), (std::vector<Match>{{0, 0, 0}}));
}

TEST(SequenceMatcher, OpcodesTurnAIntoB) {
  const Matcher matcher(U"qabxcd", U"abycdf");
  EXPECT_EQ(matcher.opcodes(), (std::vector<Opcode>{{Tag::remove, 0, 1, 0, 0},
                                                    {Tag::equal, 1, 3, 0, 2},
                                                    {Tag::replace, 3, 4, 2, 3},
                                                    {Tag::equal, 4, 6, 3, 5},
                                                    {Tag::insert, 6, 6, 5, 6}}));
  EXPECT_TRUE(Matcher(U"", U"").opcodes().empty());
  EXPECT_EQ(Matcher(U"abc", U"abc").opcodes(), (std::vector<Opcode>{{Tag::equal, 0, 3, 0, 3}}));
}

TEST(SequenceMatcher, GroupsOpcodesIntoHunksWithContext) {
  std::vector<std::string> changed = numbered(20);
  changed[1] = "two";
  changed[17] = "eighteen";
  const diff::SequenceMatcher<std::vector<std::string>> matcher(numbered(20), changed);
  // Fifteen equal lines between the changes are more than twice the context of 3: two hunks.
  EXPECT_EQ(matcher.grouped_opcodes(3),
            (std::vector<std::vector<Opcode>>{
                {{Tag::equal, 0, 1, 0, 1}, {Tag::replace, 1, 2, 1, 2}, {Tag::equal, 2, 5, 2, 5}},
                {{Tag::equal, 14, 17, 14, 17},
                 {Tag::replace, 17, 18, 17, 18},
                 {Tag::equal, 18, 20, 18, 20}}}));
  // With a context of 8 they are not.
  EXPECT_EQ(matcher.grouped_opcodes(8).size(), 1u);
  EXPECT_TRUE(diff::SequenceMatcher<std::vector<std::string>>(numbered(5), numbered(5))
                  .grouped_opcodes()
                  .empty());
}

struct SimilarityCase {
  std::string name;
  std::string a;
  std::string b;
  double expected;
};

TEST(Similarity, IsTwiceTheMatchedCodePointsOverBothLengths) {
  const std::vector<SimilarityCase> cases = {
      {"shifted", "abcd", "bcde", 0.75},
      {"both empty", "", "", 1.0},
      {"one empty", "abc", "", 0.0},
      {"other empty", "", "abc", 0.0},
      {"equal", "abc", "abc", 1.0},
      {"nothing shared", "abc", "xyz", 0.0},
      {"both sides of the longest block", "abxcd", "abcd", 8.0 / 9},
      {"crossed blocks count once", "xyzab", "abxyz", 6.0 / 10},
      {"case matters", "Abc", "abc", 4.0 / 6},
      // Persian compares by code points: 4 of 4 and 9 letters, not 8 of 8 and 17 bytes.
      {"persian prefix", "سلام", "سلام دنیا", 8.0 / 13},
      {"persian word", "کتاب", "کتابخانه", 8.0 / 12},
      // Arabic kaf and Persian keheh are different code points; nothing folds here.
      {"arabic kaf", "كتاب", "کتاب", 6.0 / 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(diff::similarity(c.a, c.b), c.expected);
  }
}

TEST(Similarity, PopularCharactersOfALongBAnchorNoBlock) {
  const std::string x196(196, 'x');
  const std::string x195(195, 'x');
  const std::vector<SimilarityCase> cases = {
      // b has 200 characters, so a character seen more than 200 / 100 + 1 = 3 times is popular.
      // "x" is: the run of ten x in a cannot be anchored, only "abcd" is found (M = 4), and
      // nothing is left on either side of it. Without the rule the ten x would win (M = 10).
      {"popular run ignored", "abcd" + std::string(10, 'x'), x196 + "abcd", 2.0 * 4 / 214},
      // The same with b one character shorter: no popular characters, the x run wins.
      {"below 200 no rule", "abcd" + std::string(10, 'x'), x195 + "abcd", 2.0 * 10 / 213},
      // A block anchored on "ab" grows over the popular x that follow it in both (M = 6).
      {"block grows over popular", "abxxxx", "ab" + std::string(198, 'x'), 2.0 * 6 / 206},
      // Nothing can be anchored, but the empty block at the start of both grows over the four x.
      {"empty block grows at start", "xxxx", std::string(200, 'x'), 2.0 * 4 / 204},
      // Here a starts differently, so the empty block cannot grow: M = 0.
      {"nothing anchored", "yxxxx", std::string(200, 'x'), 0.0},
      // Exactly 3 occurrences are not more than 3: "xxx" is still found (M = 3)...
      {"three is not popular", "yxxx", "xxx" + distinct(197), 2.0 * 3 / 204},
      // ...but 4 are, and a starts with y, so nothing matches.
      {"four is popular", "yxxxx", "xxxx" + distinct(196), 0.0},
      // Only b's counts decide: a long a full of x leaves x indexed for a short b.
      {"a does not count", std::string(300, 'x'), "yxxxx", 2.0 * 4 / 305},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(diff::similarity(c.a, c.b), c.expected);
  }
}

struct DiffCase {
  std::string name;
  std::vector<std::string> a;
  std::vector<std::string> b;
  int context;
  std::string expected;
};

std::vector<std::string> with(std::vector<std::string> lines, std::size_t index,
                              const std::string& line) {
  lines[index] = line;
  return lines;
}

TEST(UnifiedDiff, WritesHeadersAndHunks) {
  std::vector<std::string> without_five = numbered(10);
  without_five.erase(without_five.begin() + 4);
  std::vector<std::string> with_new_first = numbered(5);
  with_new_first.insert(with_new_first.begin(), "new");
  std::vector<std::string> with_new_last = numbered(5);
  with_new_last.push_back("new");
  std::vector<std::string> with_new_second = numbered(3);
  with_new_second.insert(with_new_second.begin() + 1, "new");

  const std::vector<DiffCase> cases = {
      {"one line changed in the middle", numbered(10), with(numbered(10), 4, "changed"), 3,
       "--- v1\n+++ v2\n@@ -2,7 +2,7 @@\n line 2\n line 3\n line 4\n-line 5\n+changed\n line 6\n"
       " line 7\n line 8"},
      {"context of one", numbered(10), with(numbered(10), 4, "changed"), 1,
       "--- v1\n+++ v2\n@@ -4,3 +4,3 @@\n line 4\n-line 5\n+changed\n line 6"},
      {"no context: one-line ranges are their start", numbered(10),
       with(numbered(10), 4, "changed"), 0, "--- v1\n+++ v2\n@@ -5 +5 @@\n-line 5\n+changed"},
      {"no context: an empty range starts one lower", numbered(3), with_new_second, 0,
       "--- v1\n+++ v2\n@@ -1,0 +2 @@\n+new"},
      {"line removed", numbered(10), without_five, 3,
       "--- v1\n+++ v2\n@@ -2,7 +2,6 @@\n line 2\n line 3\n line 4\n-line 5\n line 6\n line 7\n"
       " line 8"},
      {"added first", numbered(5), with_new_first, 3,
       "--- v1\n+++ v2\n@@ -1,3 +1,4 @@\n+new\n line 1\n line 2\n line 3"},
      {"added last", numbered(5), with_new_last, 3,
       "--- v1\n+++ v2\n@@ -3,3 +3,4 @@\n line 3\n line 4\n line 5\n+new"},
      {"insertion into nothing", {}, {"a", "b"}, 3, "--- v1\n+++ v2\n@@ -0,0 +1,2 @@\n+a\n+b"},
      {"everything removed", {"a", "b"}, {}, 3, "--- v1\n+++ v2\n@@ -1,2 +0,0 @@\n-a\n-b"},
      {"single lines", {"a"}, {"b"}, 3, "--- v1\n+++ v2\n@@ -1 +1 @@\n-a\n+b"},
      {"far apart: two hunks", numbered(20), with(with(numbered(20), 1, "two"), 17, "eighteen"), 3,
       "--- v1\n+++ v2\n@@ -1,5 +1,5 @@\n line 1\n-line 2\n+two\n line 3\n line 4\n line 5\n"
       "@@ -15,6 +15,6 @@\n line 15\n line 16\n line 17\n-line 18\n+eighteen\n line 19\n"
       " line 20"},
      // Six equal lines between the changes are twice the context: still one hunk.
      {"close together: one hunk", numbered(12), with(with(numbered(12), 2, "three"), 9, "ten"), 3,
       "--- v1\n+++ v2\n@@ -1,12 +1,12 @@\n line 1\n line 2\n-line 3\n+three\n line 4\n line 5\n"
       " line 6\n line 7\n line 8\n line 9\n-line 10\n+ten\n line 11\n line 12"},
      // Seven are one too many.
      {"just apart: two hunks", numbered(13), with(with(numbered(13), 2, "three"), 10, "eleven"), 3,
       "--- v1\n+++ v2\n@@ -1,6 +1,6 @@\n line 1\n line 2\n-line 3\n+three\n line 4\n line 5\n"
       " line 6\n@@ -8,6 +8,6 @@\n line 8\n line 9\n line 10\n-line 11\n+eleven\n line 12\n"
       " line 13"},
      {"equal", numbered(10), numbered(10), 3, ""},
      {"both empty", {}, {}, 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(diff::unified_diff(c.a, c.b, "v1", "v2", c.context), c.expected);
  }
}

TEST(UnifiedDiff, KeepsLinesAndLabelsAsTheyAre) {
  EXPECT_EQ(diff::unified_diff({"  \"title\": \"قدیم\",", ""}, {"  \"title\": \"جدید\",", ""},
                               "0123abcd", "rev-2"),
            "--- 0123abcd\n+++ rev-2\n@@ -1,2 +1,2 @@\n-  \"title\": \"قدیم\",\n"
            "+  \"title\": \"جدید\",\n ");
}

}  // namespace
