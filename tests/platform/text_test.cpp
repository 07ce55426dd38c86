#include "tessalin/platform/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace text = tessalin::platform::text;

namespace {

struct FoldCase {
  std::string input;
  std::string expected;
};

const std::vector<FoldCase>& fold_cases() {
  static const std::vector<FoldCase> cases = {
      // Arabic yeh and kaf become their Farsi forms; Extended Arabic-Indic digits become ASCII.
      {"كتاب ۱۲", "کتاب 12"},
      {"علي", "علی"},
      {"مصطفى", "مصطفی"},
      {"٠١٢٣٤٥٦٧٨٩", "0123456789"},
      {"۰۱۲۳۴۵۶۷۸۹", "0123456789"},
      {"٣", "3"},
      // Presentation forms reach the mapping through NFKC first.
      {"\uFEDB\uFEE0", "\u06A9\u0644"},
      {"\uFEF3", "\u06CC"},
      {"\uFDFA", "صلی الله علیه وسلم"},
      // Arabic marks U+064B..U+065F go; U+0670 just past them stays.
      {"كَتَبَ", "کتب"},
      {"\u0628\u064B\u065F\u0628", "\u0628\u0628"},
      {"\u0628\u0670", "\u0628\u0670"},
      // Zero-width non-joiner goes; zero-width space and joiner are neither removed nor space.
      {"می\u200Cخواهم", "میخواهم"},
      {"a\u200Bb", "a\u200Bb"},
      {"a\u200Db", "a\u200Db"},
      // A removed character does not split a run of white space.
      {"a \u200C b", "a b"},
      {"a \u064E\t b", "a b"},
      // Full case folding.
      {"Straße", "strasse"},
      {"STRASSE", "strasse"},
      {"ẞ", "ss"},
      {"ΣΊΣΥΦΟΣ", "σίσυφοσ"},
      {"ǅ", "d\u017E"},  // NFKC splits the digraph before folding
      {"İ", "i\u0307"},
      // The folded text is not normalised again: ΐ folds to three code points and stays so.
      {"ΐ", "\u03B9\u0308\u0301"},
      // NFKC: compatibility forms and composition.
      {"ＡＢＣ", "abc"},
      {"ﬁle", "file"},
      {"Ⅸ", "ix"},
      {"①", "1"},
      {"Cafe\u0301", "café"},
      {"A\u030A", "å"},
      {"x \u0301y", "x \u0301y"},
      // White space: runs collapse to one space, none at either end.
      {"a \t\n  b", "a b"},
      {"  lead and trail  \n", "lead and trail"},
      {"a\vb\fc\rd", "a b c d"},
      {"a\x1C"
       "b\x1D"
       "c\x1E"
       "d\x1F"
       "e",
       "a b c d e"},
      {"a\u0085b", "a b"},
      {"a\u2028b\u2029c", "a b c"},
      {"a\u00A0b\u3000c\u2003d\u202Fe", "a b c d e"},
      {"a\u1680b", "a b"},
      {"", ""},
      {" \t\r\n\u2028\u3000 ", ""},
      {"\u200C \u200C", ""},
      // Invalid UTF-8: every bad byte counts as U+FFFD.
      {"a\xFF"
       "b",
       "a\uFFFDb"},
      {"\xE2\x82", "\uFFFD\uFFFD"},
      {"\xC0\xAF", "\uFFFD\uFFFD"},
      {"\xED\xA0\x80 X", "\uFFFD\uFFFD\uFFFD x"},
      {"\x80 \x80", "\uFFFD \uFFFD"},
      // Plain ASCII.
      {"Hello, World!", "hello, world!"},
      {"MiXeD_Case-123 @#$%", "mixed_case-123 @#$%"},
  };
  return cases;
}

TEST(Normalize, FoldsByTheRule) {
  for (const auto& c : fold_cases()) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(text::normalize(c.input), c.expected);
  }
}

TEST(Normalize, IsIdempotentOnItsOutput) {
  for (const auto& c : fold_cases()) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(text::normalize(c.expected), c.expected);
  }
}

// Puts a zero-width non-joiner at the start of the text and of every word. The rule removes it and
// it neither composes nor splits white space, so the result must not change, but every word then
// holds non-ASCII bytes and takes the ICU route instead of the ASCII one.
std::string through_icu(const std::string& input) {
  std::string out = "\u200C";
  for (const char byte : input) {
    out += byte;
    const auto c = static_cast<unsigned char>(byte);
    if ((c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20)) out += "\u200C";
  }
  return out;
}

TEST(Normalize, AsciiRouteAgreesWithIcuRoute) {
  const std::string long_ascii(40, 'Q');
  const std::vector<std::string> inputs = {
      "Hello World",
      "  Several   WORDS\tand\nlines\r\n ",
      "\x1C\x1D\x1E\x1F mixed\x1Fseparators\x0B\x0C",
      "punctuation: !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~",
      "digits 0123456789 and CAPS ABCDEFGHIJKLMNOPQRSTUVWXYZ",
      "control \x01\x02\x7F bytes",
      long_ascii + " Straße " + long_ascii + " كتاب " + long_ascii,
      "Straße " + long_ascii + long_ascii + " Cafe\u0301 " + long_ascii,
      "ASCII then e\u0301 then " + long_ascii + " \u0301x",
      "ＦＵＬＬ width next to ASCII WORDS",
      "word\u00A0Glued\u3000TOGETHER",
      "trailing non-ASCII ۱۲",
      "ﬁ",
  };
  for (const auto& input : inputs) {
    SCOPED_TRACE(input);
    EXPECT_EQ(text::normalize(input), text::normalize(through_icu(input)));
  }
  for (int byte = 0; byte < 0x80; ++byte) {
    SCOPED_TRACE(byte);
    const std::string input = std::string("Ab") + static_cast<char>(byte) + "Cd";
    EXPECT_EQ(text::normalize(input), text::normalize(through_icu(input)));
  }
}

// Plain ASCII is folded many bytes at a time where it can be; runs of every shape, cut at every
// length, must come out as words lowered and joined by single spaces.
TEST(Normalize, AsciiRunsOfEveryShapeFoldToSingleSpacedLowerWords) {
  const auto reference = [](const std::string& input) {
    std::string out, word;
    const auto flush = [&]() {
      if (word.empty()) return;
      if (!out.empty()) out += ' ';
      out += word;
      word.clear();
    };
    for (const char byte : input) {
      const auto c = static_cast<unsigned char>(byte);
      if ((c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20)) {
        flush();
      } else {
        word += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : byte;
      }
    }
    flush();
    return out;
  };
  const std::string alphabet = "aZm@[`{  \t\n\x1F.\x7F" "09";
  std::uint32_t state = 12345;
  const auto next = [&](std::uint32_t below) {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % below;
  };
  for (int n = 0; n < 4000; ++n) {
    std::string input;
    const std::uint32_t length = next(70);
    // Some inputs are mostly letters, so that long runs without white space occur too.
    const bool wordy = next(2) == 0;
    for (std::uint32_t i = 0; i < length; ++i)
      input += wordy && next(8) != 0 ? static_cast<char>('A' + next(58))
                                     : alphabet[next(static_cast<std::uint32_t>(alphabet.size()))];
    SCOPED_TRACE(::testing::PrintToString(input));
    ASSERT_EQ(text::normalize(input), reference(input));
    std::string appended = "kept";
    text::normalize_append(input, appended);
    ASSERT_EQ(appended, "kept" + reference(input));
  }
}

// Text that NFKC and case folding would leave alone skips ICU. A removed combining mark after a
// space forces the whole stretch through ICU without changing the result, so both routes can be
// compared for every character of the Basic Multilingual Plane, next to ASCII of both cases.
TEST(Normalize, UnchangedRouteAgreesWithIcuRoute) {
  for (char32_t c = 0x80; c < 0x10000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string input = "A";
    text::append_utf8(input, c);
    input += "b";
    const std::string forced = input + " \u064B";
    if (text::normalize(input) != text::normalize(forced)) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(c);
    }
    // The same character inside a word of two-byte letters, which are copied as a run.
    std::string word = "A\u0628\u0628";
    text::append_utf8(word, c);
    word += "\u0628\u0631\u0628b";
    if (text::normalize(word) != text::normalize(word + " \u064B")) {
      ADD_FAILURE() << "in a run: U+" << std::hex << static_cast<std::uint32_t>(c);
    }
  }
  EXPECT_EQ(text::normalize("Memory حافظه كتاب ۱۲ ي"), "memory حافظه کتاب 12 ی");
  EXPECT_EQ(text::normalize("\u0628\u0628\u064A\u0628\u0643\u064B\u0628 \u041F\u0420\u0438"),
            "\u0628\u0628\u06CC\u0628\u06A9\u0628 \u043F\u0440\u0438");
}

// A word holding another script is folded whole, up to the white space that ends it, wherever
// that falls; cut short, the accent below would no longer compose with its letter.
TEST(Normalize, WordsOfOtherScriptsEndAtTheirWhiteSpaceWhereverItFalls) {
  for (const char* space : {" ", "\t", "\n", "\r", "\x1C", "\x1F"}) {
    for (std::size_t letters = 0; letters < 40; ++letters) {
      SCOPED_TRACE(std::to_string(letters) + " letters, space " +
                   std::to_string(static_cast<int>(space[0])));
      const std::string ascii(letters, 'Y');
      EXPECT_EQ(text::normalize("\u0643" + ascii + "e\u0301" + space + "Z"),
                "\u06A9" + std::string(letters, 'y') + "\u00E9 z");
      EXPECT_EQ(text::normalize("\u0643 " + ascii + space + "e\u0301"),
                "\u06A9 " + std::string(letters, 'y') + (letters ? " " : "") + "\u00E9");
    }
  }
}

TEST(Normalize, HandlesLongTextsThatGrowWhenFolded) {
  std::string input, expected;
  for (int i = 0; i < 3000; ++i) {
    input += "ΐß ";
    expected += "\u03B9\u0308\u0301ss ";
  }
  expected.pop_back();
  EXPECT_TRUE(text::normalize(input) == expected);
  // One ligature of three bytes becomes 33 bytes in four words.
  std::string many;
  for (int i = 0; i < 2000; ++i) many += "\uFDFA\n";
  std::string words;
  for (int i = 0; i < 2000; ++i) words += (i ? " " : "") + std::string("صلی الله علیه وسلم");
  EXPECT_TRUE(text::normalize(many) == words);
  // The buffers kept from the long text must not leak into a short one.
  EXPECT_EQ(text::normalize("Äb"), "äb");
}

TEST(Normalize, GivesTheSameResultsOnManyThreads) {
  std::vector<std::vector<std::string>> results(4);
  std::vector<std::thread> threads;
  for (auto& result : results) {
    threads.emplace_back([&result] {
      for (int round = 0; round < 20; ++round) {
        for (const auto& c : fold_cases()) result.push_back(text::normalize(c.input));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) {
    ASSERT_EQ(result.size(), 20 * fold_cases().size());
    for (std::size_t i = 0; i < result.size(); ++i) {
      EXPECT_EQ(result[i], fold_cases()[i % fold_cases().size()].expected);
    }
  }
}

TEST(Lines, SplitsAtEveryLineBoundary) {
  struct Case {
    std::string input;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"\n", {""}},
      {"\n\n", {"", ""}},
      {"a\nb", {"a", "b"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"a\r\nb", {"a", "b"}},
      {"a\r\n", {"a"}},
      {"a\rb", {"a", "b"}},
      {"\r\r\n", {"", ""}},
      {"\n\r", {"", ""}},
      {"a\vb\fc", {"a", "b", "c"}},
      {"a\x1C"
       "b\x1D"
       "c\x1E"
       "d",
       {"a", "b", "c", "d"}},
      {"a\u0085b", {"a", "b"}},
      {"a\u2028b\u2029c", {"a", "b", "c"}},
      {"a\u2029", {"a"}},
      // White space that is not a line boundary.
      {"a\x1F"
       "b",
       {"a\x1F"
        "b"}},
      {"a\tb c\u00A0d", {"a\tb c\u00A0d"}},
      {"a\u2027b", {"a\u2027b"}},
      // A lone continuation byte 0x85 is not NEL, and a cut-off U+2028 is not a boundary.
      {"a\x85"
       "b",
       {"a\x85"
        "b"}},
      {"a\xE2\x80", {"a\xE2\x80"}},
      {"\xE2\xC2\x85x", {"\xE2", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto found = text::lines(c.input);
    EXPECT_EQ(std::vector<std::string>(found.begin(), found.end()), c.expected);
  }
}

TEST(Lines, ViewsPointIntoTheText) {
  const std::string input = "first\r\nsecond\u2028third";
  const auto found = text::lines(input);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].data(), input.data());
  EXPECT_EQ(found[1].data(), input.data() + 7);
  EXPECT_EQ(found[2].data(), input.data() + 16);
}

// Folding tells the same as valid_utf8, wherever the bytes stand: alone, inside ASCII words,
// among words of another script (which may skip ICU) and after a character that needs ICU.
TEST(ValidUtf8, AcceptsOnlyWellFormedTextAndFoldingTellsTheSame) {
  struct Case {
    std::string input;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"plain ASCII\x7F", true},
      {"\xC2\x80", true},
      {"\xDF\xBF", true},
      {"\xE0\xA0\x80", true},
      {"\xED\x9F\xBF", true},      // U+D7FF, last before the surrogates
      {"\xEE\x80\x80", true},      // U+E000, first after them
      {"\xF0\x90\x80\x80", true},  // U+10000
      {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
      {"é€😀 كتاب", true},
      {"\xC0\xAF", false},          // overlong '/'
      {"\xC1\xBF", false},          // overlong
      {"\xE0\x9F\xBF", false},      // overlong
      {"\xF0\x8F\xBF\xBF", false},  // overlong
      {"\xED\xA0\x80", false},      // U+D800
      {"\xED\xBF\xBF", false},      // U+DFFF
      {"\xF4\x90\x80\x80", false},  // U+110000
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\xFE", false},
      {"\x80", false},  // stray continuation byte
      {"a\xBF", false},
      {"\xC3", false},  // truncated
      {"\xE2\x82", false},
      {"\xF0\x9F\x98", false},
      {"\xC3\x28", false},  // bad continuation
      {"\xE2\x28\xA1", false},
      {"\xE2\x82\x28", false},
      {"\xF0\x9F\x28\x80", false},
  };
  const std::vector<std::pair<std::string, std::string>> contexts = {
      {"", ""},
      {"Plain words ", " and more plain words after it"},
      {"کتاب خانه ", "x حافظه"},
      {"\u0627\u064B ", " done"},
      {std::string(40, 'a').append(" "), std::string(" ").append(40, 'b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(text::valid_utf8(c.input), c.valid);
    for (const auto& [before, after] : contexts) {
      SCOPED_TRACE(before);
      std::string folded = "kept";
      EXPECT_EQ(text::normalize_append(before + c.input + after, folded), c.valid);
      EXPECT_EQ(folded, "kept" + text::normalize(before + c.input + after));
    }
  }
}

TEST(Length, CountsCodePoints) {
  struct Case {
    std::string input;
    std::size_t expected;
  };
  const std::vector<Case> cases = {
      {"", 0}, {"abc", 3}, {"é", 1}, {"é€😀", 3}, {"کتاب ۱۲", 7}, {"e\u0301", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(text::length(c.input), c.expected);
  }
}

TEST(IsSpace, FollowsTheFoldingRule) {
  const std::vector<char32_t> spaces = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,
                                        0x1E,   0x1F,   0x20,   0x85,   0xA0,   0x1680, 0x2000,
                                        0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (const char32_t c : spaces) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    EXPECT_TRUE(text::is_space(c));
  }
  const std::vector<char32_t> others = {0x00,   0x08,   0x0E,   0x1B,     'a',     0x7F,
                                        0xAD,   0x180E, 0x200B, 0x200C,   0x200D,  0x2060,
                                        0xFEFF, 0xFFFD, 0xD800, 0x10FFFF, 0x110000};
  for (const char32_t c : others) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    EXPECT_FALSE(text::is_space(c));
  }
}

TEST(Trim, DropsWhiteSpaceAtBothEnds) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\r\n", ""},
      {"  a  b  ", "a  b"},
      {"\u3000\u00A0x\u2028\u0085", "x"},
      {"\x1F"
       "a\x1C",
       "a"},
      {"\u200Bx\u200B", "\u200Bx\u200B"},
      {" \xFF ", "\xFF"},
      {"no change", "no change"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(text::trim(c.input), c.expected);
  }
}

TEST(IsBlank, IsTrueOnlyForWhiteSpace) {
  struct Case {
    std::string input;
    bool blank;
  };
  const std::vector<Case> cases = {
      {"", true},
      {" \t\r\n\v\f\x1C\x1F", true},
      {"\u00A0\u3000\u2029\u0085", true},
      {"\u200B", false},
      {"\u200C", false},
      {"  a  ", false},
      {" \xFF ", false},  // a bad byte reads as U+FFFD, which is not space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(text::is_blank(c.input), c.blank);
  }
}

TEST(ToLf, TurnsEveryCarriageReturnIntoLineFeed) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"plain\ntext", "plain\ntext"},
      {"a\r\nb", "a\nb"},
      {"a\rb", "a\nb"},
      {"\r", "\n"},
      {"\r\r\n", "\n\n"},
      {"\n\r", "\n\n"},
      {"\r\n\r\n", "\n\n"},
      {"a\r\n\nb\r", "a\n\nb\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(text::to_lf(c.input), c.expected);
  }
}

TEST(NextCodePoint, DecodesAndStepsOverBadBytesOneAtATime) {
  const std::string input = "a\xC3\xA9\xFF\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x82";
  struct Step {
    char32_t code_point;
    std::size_t pos;
  };
  const std::vector<Step> steps = {{U'a', 1},     {0xE9, 3},    {0xFFFD, 4}, {0x20AC, 7},
                                   {0x1F600, 11}, {0xFFFD, 12}, {0xFFFD, 13}};
  std::size_t pos = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.pos);
    EXPECT_EQ(text::next_code_point(input, pos), step.code_point);
    EXPECT_EQ(pos, step.pos);
  }
  EXPECT_EQ(pos, input.size());
}

TEST(AppendUtf8, EncodesAndRoundTrips) {
  struct Case {
    char32_t code_point;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {0x00, std::string(1, '\0')},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      // What cannot be encoded becomes U+FFFD.
      {0xD800, "\xEF\xBF\xBD"},
      {0x110000, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.code_point));
    std::string out = "x";
    text::append_utf8(out, c.code_point);
    EXPECT_EQ(out, "x" + c.bytes);
    std::size_t pos = 1;
    const char32_t back = text::next_code_point(out, pos);
    EXPECT_EQ(pos, out.size());
    if (c.bytes != "\xEF\xBF\xBD") {
      EXPECT_EQ(back, c.code_point);
    }
  }
}

}  // namespace
