#pragma once
// Text helpers over UTF-8 std::string: code-point length, validity, white space, the folding rule
// used for search and matching, and the one line splitter. Folding uses ICU.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tessalin::platform::text {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing past U+10FFFF).
bool valid_utf8(std::string_view text);

// Number of code points of valid UTF-8 text.
std::size_t length(std::string_view text);

// Unicode white space as the folding rule sees it: general category Zs and the bidirectional
// classes B, S and WS (TAB, LF, VT, FF, CR, U+001C..U+001F, U+0085, U+2028, U+2029 among them).
bool is_space(char32_t code_point);

// The text without leading and trailing white space (is_space).
std::string trim(std::string_view text);

// True when the text is empty or only white space.
bool is_blank(std::string_view text);

// Turns every CR LF pair and every lone CR into LF.
std::string to_lf(std::string_view text);

// The folding rule: NFKC; full case folding; Arabic yeh and alef maksura to Farsi yeh, Arabic kaf
// to keheh, Arabic-Indic and Extended Arabic-Indic digits to ASCII digits; removal of
// U+064B..U+065F and U+200C; runs of white space collapsed to one space, none at either end.
// Invalid UTF-8 is folded as if each bad byte were U+FFFD.
std::string normalize(std::string_view text);

// normalize, appending the folded text to `out`. Returns whether the text was well-formed UTF-8,
// as valid_utf8 would say, so that a caller folding a text anyway need not check it first.
bool normalize_append(std::string_view text, std::string& out);

// Lines of a text: split at LF, CR, CR LF (one boundary), VT, FF, U+001C, U+001D, U+001E, U+0085,
// U+2028 and U+2029. Boundaries are not part of the lines; a boundary at the very end does not
// start an empty last line; an empty text has no lines. The views point into `text`.
std::vector<std::string_view> lines(std::string_view text);

// Decodes one code point at `pos` and advances it; invalid bytes yield U+FFFD and advance by one.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// Appends the UTF-8 encoding of a code point.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace tessalin::platform::text
