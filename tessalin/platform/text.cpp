#include "tessalin/platform/text.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bitset>
#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>

#include "tessalin/errors.hpp"

namespace tessalin::platform::text {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// A pure-ASCII stretch shorter than this between two non-ASCII words is folded with them by ICU:
// one longer ICU call costs less than two short ones.
constexpr std::size_t ASCII_GAP = 32;

// ASCII white space as is_space sees it: TAB, LF, VT, FF, CR, U+001C..U+001F and SPACE.
constexpr std::array<bool, 128> ASCII_SPACE = [] {
  std::array<bool, 128> table{};
  for (int c = 0x09; c <= 0x0D; ++c) table[c] = true;
  for (int c = 0x1C; c <= 0x20; ++c) table[c] = true;
  return table;
}();

bool ascii_space(unsigned char byte) { return byte < 0x80 && ASCII_SPACE[byte]; }

// Decodes one well-formed UTF-8 sequence at `pos`; returns its length, or 0 when the bytes there
// are not one (overlong, surrogate, past U+10FFFF, truncated, stray continuation byte).
// Inlined: folding and validation call it for every character of every record.
[[gnu::always_inline]] inline std::size_t decode(std::string_view text, std::size_t pos,
                                                 char32_t& code_point) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const std::size_t left = text.size() - pos;
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  if (lead >= 0xC2 && lead <= 0xDF && left >= 2 && (byte(1) & 0xC0) == 0x80) {
    code_point = (static_cast<char32_t>(lead & 0x1F) << 6) | (byte(1) & 0x3F);
    return 2;
  }
  std::size_t size;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3;
    code_point = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4;
    code_point = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
  } else {
    return 0;
  }
  if (left < size) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 1; i < size; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code_point = (code_point << 6) | (byte(i) & 0x3F);
  }
  return size;
}

std::size_t next_non_ascii(std::string_view text, std::size_t pos) {
  for (std::uint64_t word; pos + 8 <= text.size(); pos += 8) {
    std::memcpy(&word, text.data() + pos, 8);
    if (word & 0x8080808080808080ULL) break;
  }
  while (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
  return pos;
}

std::size_t word_end(std::string_view text, std::size_t pos) {
#if defined(__SSE2__)
  // Sixteen bytes at a time: a word of another script is mostly bytes from 0x80 up.
  const __m128i below_tab = _mm_set1_epi8(0x08), past_cr = _mm_set1_epi8(0x0E);
  const __m128i below_fs = _mm_set1_epi8(0x1B), past_space = _mm_set1_epi8(0x21);
  for (; pos + 16 <= text.size(); pos += 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + pos));
    // Signed comparisons: bytes from 0x80 up are below 0x08 and so never count.
    const __m128i controls =
        _mm_and_si128(_mm_cmpgt_epi8(chunk, below_tab), _mm_cmplt_epi8(chunk, past_cr));
    const __m128i separators =
        _mm_and_si128(_mm_cmpgt_epi8(chunk, below_fs), _mm_cmplt_epi8(chunk, past_space));
    const auto spaces =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(controls, separators)));
    if (spaces != 0) return pos + static_cast<std::size_t>(__builtin_ctz(spaces));
  }
#endif
  while (pos < text.size() && !ascii_space(static_cast<unsigned char>(text[pos]))) ++pos;
  return pos;
}

bool icu_space(char32_t code_point) {
  if (code_point > 0x10FFFF) return false;
  const auto c = static_cast<UChar32>(code_point);
  if (u_charType(c) == U_SPACE_SEPARATOR) return true;
  const UCharDirection direction = u_charDirection(c);
  return direction == U_BLOCK_SEPARATOR || direction == U_SEGMENT_SEPARATOR ||
         direction == U_WHITE_SPACE_NEUTRAL;
}

// Folding asks about every character of every record body, so the answers for the Basic
// Multilingual Plane are looked up once and kept in a table.
const std::bitset<0x10000>& bmp_spaces() {
  static const std::bitset<0x10000> table = [] {
    std::bitset<0x10000> spaces;
    for (char32_t c = 0; c < 0x10000; ++c) spaces[c] = icu_space(c);
    return spaces;
  }();
  return table;
}

// What folding does with a character of the Basic Multilingual Plane inside text that needs no
// ICU step.
enum Action : std::uint8_t {
  KEEP,   // written as it stands
  SPACE,  // white space
  RULE,   // removed or mapped by the rule's own steps
  ICU,    // NFKC or case folding may change it, or it may combine with its neighbours
};

// The action of every BMP code point, looked up once like the spaces. A character needs no ICU
// step when case folding maps it to itself and the NFKC quick check says yes with combining class
// 0: text made only of such characters is already in NFKC.
const std::array<Action, 0x10000>& bmp_actions() {
  static const std::array<Action, 0x10000> table = [] {
    std::array<Action, 0x10000> actions{};
    for (char32_t c = 0; c < 0x10000; ++c) {
      actions[c] = ICU;
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      const auto character = static_cast<UChar32>(c);
      if (u_getCombiningClass(character) != 0 ||
          u_getIntPropertyValue(character, UCHAR_NFKC_QUICK_CHECK) != UNORM_YES)
        continue;
      const auto unit = static_cast<char16_t>(c);
      char16_t folded[4];
      UErrorCode status = U_ZERO_ERROR;
      const int32_t length = u_strFoldCase(folded, 4, &unit, 1, U_FOLD_CASE_DEFAULT, &status);
      if (U_FAILURE(status) || length != 1 || folded[0] != unit) continue;
      if (bmp_spaces()[c]) {
        actions[c] = SPACE;
      } else if (c == 0x200C || (c >= 0x064B && c <= 0x065F) || c == 0x064A || c == 0x0649 ||
                 c == 0x0643 || (c >= 0x06F0 && c <= 0x06F9) || (c >= 0x0660 && c <= 0x0669)) {
        actions[c] = RULE;  // the characters put() removes or maps
      } else {
        actions[c] = KEEP;
      }
    }
    return actions;
  }();
  return table;
}

const icu::Normalizer2& nfkc() {
  static const icu::Normalizer2* const instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* found = icu::Normalizer2::getNFKCInstance(status);
    if (U_FAILURE(status)) {
      throw Failure(std::string("Unicode normalization is unavailable: ") + u_errorName(status));
    }
    return found;
  }();
  return *instance;
}

// Builds the folded text. It takes text after NFKC and case folding and applies the rest of the
// rule: the Arabic mapping, the removals and the white-space collapse. It writes through a raw
// pointer into room made beforehand, because appending one character at a time was most of the
// cost of folding.
class Folder {
 public:
  // Appends to `out`, expecting about `expected` more bytes.
  Folder(std::string&& out, std::size_t expected)
      : out_(std::move(out)), start_(out_.size()), size_(start_) {
    out_.resize(size_ + expected + 1);
  }

  // Plain ASCII: NFKC leaves it alone and case folding only lowers A-Z.
  void put_ascii(std::string_view run) {
    // Every byte gives at most one byte, plus a separator left pending from before.
    char* const data = room(run.size() + 1);
    std::size_t size = size_;
    bool space = space_;
    const char* at = run.data();
    const char* const end = at + run.size();
#if defined(__SSE2__)
    // Sixteen bytes at a time where folding only lowers letters: no control byte or other white
    // space, no space at either end and no two spaces together. That is most of running text.
    const __m128i blank = _mm_set1_epi8(' ');
    const __m128i before_a = _mm_set1_epi8('A' - 1), after_z = _mm_set1_epi8('Z' + 1);
    while (end - at >= 16) {
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      // Signed comparison: bytes from 0x80 up count as below the space too.
      const unsigned controls = _mm_movemask_epi8(_mm_cmplt_epi8(chunk, blank));
      const unsigned spaces = _mm_movemask_epi8(_mm_cmpeq_epi8(chunk, blank));
      if (controls == 0 && (spaces & 0x8001) == 0 && (spaces & (spaces >> 1)) == 0) {
        if (space && size != start_) data[size++] = ' ';
        space = false;
        const __m128i upper =
            _mm_and_si128(_mm_cmpgt_epi8(chunk, before_a), _mm_cmplt_epi8(chunk, after_z));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(data + size),
                         _mm_add_epi8(chunk, _mm_and_si128(upper, blank)));
        size += 16;
        at += 16;
        continue;
      }
      for (const char* const stop = at + 16; at < stop; ++at) put_ascii_byte(*at, data, size, space);
    }
#endif
    for (; at < end; ++at) put_ascii_byte(*at, data, size, space);
    size_ = size;
    space_ = space;
  }

  // UTF-16 text that has been through NFKC and case folding.
  void put_folded(const char16_t* text, int32_t length) {
    // A UTF-16 unit gives at most three bytes, a separator only follows white space, which gives
    // none, and one separator may be pending from before.
    room(3 * static_cast<std::size_t>(length) + 1);
    for (int32_t i = 0; i < length;) {
      UChar32 next;
      U16_NEXT(text, i, length, next);
      put(static_cast<char32_t>(next));
    }
  }

  // Writes UTF-8 text that NFKC and case folding leave unchanged, but for lowering ASCII, and
  // returns true; when the text holds any other character (or is not well-formed), writes nothing
  // and returns false.
  bool put_unchanged(std::string_view text) {
    const std::array<Action, 0x10000>& actions = bmp_actions();
    const std::size_t before = size_;
    const bool space_before = space_;
    // A character gives no more bytes than it had, plus one pending separator.
    char* const data = room(text.size() + 1);
    // Kept in locals: stores through `data` could otherwise change the members, as far as the
    // compiler knows, and every character would write them back.
    std::size_t size = size_;
    bool space = space_;
    for (std::size_t pos = 0; pos < text.size();) {
      const auto byte = static_cast<unsigned char>(text[pos]);
      if (byte < 0x80) {
        ++pos;
        put_ascii_byte(static_cast<char>(byte), data, size, space);
        continue;
      }
      char32_t c = 0;
      const std::size_t length = decode(text, pos, c);
      const Action action = length != 0 && c < 0x10000 ? actions[c] : ICU;
      if (action == KEEP) {
        if (space && size != start_) data[size++] = ' ';
        space = false;
        // Two or three bytes: copied one by one, cheaper than a call for so few.
        for (std::size_t i = 0; i < length; ++i) data[size++] = text[pos + i];
        pos += length;
        // The rest of a word in a script of two-byte letters (Arabic, Cyrillic, Greek, Hebrew
        // and others) goes without the checks between characters.
        while (pos + 1 < text.size()) {
          const auto lead = static_cast<unsigned char>(text[pos]);
          const auto tail = static_cast<unsigned char>(text[pos + 1]);
          if (lead < 0xC2 || lead > 0xDF || (tail & 0xC0) != 0x80 ||
              actions[(static_cast<char32_t>(lead & 0x1F) << 6) | (tail & 0x3F)] != KEEP)
            break;
          data[size] = static_cast<char>(lead);
          data[size + 1] = static_cast<char>(tail);
          size += 2;
          pos += 2;
        }
        continue;
      } else if (action == SPACE) {
        space = true;
      } else if (action == RULE) {
        size_ = size;
        space_ = space;
        put(c);
        size = size_;
        space = space_;
      } else {
        size_ = before;
        space_ = space_before;
        return false;
      }
      pos += length;
    }
    size_ = size;
    space_ = space;
    return true;
  }

  std::string finish() {
    out_.resize(size_);
    return std::move(out_);
  }

  // Every byte that is not part of a well-formed sequence reaches ICU's route, which notes it.
  void saw_malformed() { well_formed_ = false; }
  bool well_formed() const { return well_formed_; }

 private:
  // One ASCII byte, with room made beforehand.
  [[gnu::always_inline]] void put_ascii_byte(char byte, char* data, std::size_t& size,
                                             bool& space) const {
    const auto c = static_cast<unsigned char>(byte);
    if (ASCII_SPACE[c]) {
      space = true;
      return;
    }
    if (space && size != start_) data[size++] = ' ';
    space = false;
    data[size++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : byte;
  }

  // One folded character, with room made beforehand: the Arabic mapping, the removals and the
  // white-space collapse.
  void put(char32_t c) {
    if (c < 0x10000 ? bmp_[c] : icu_space(c)) {
      space_ = true;
      return;
    }
    if (c == 0x200C) return;
    if (c >= 0x0600 && c <= 0x06FF) {
      if (c >= 0x064B && c <= 0x065F) return;
      if (c == 0x064A || c == 0x0649) {
        c = 0x06CC;
      } else if (c == 0x0643) {
        c = 0x06A9;
      } else if (c >= 0x06F0 && c <= 0x06F9) {
        c = U'0' + (c - 0x06F0);
      } else if (c >= 0x0660 && c <= 0x0669) {
        c = U'0' + (c - 0x0660);
      }
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = REPLACEMENT;  // a lone surrogate cannot come out of valid input; never write one
    }
    char* const data = out_.data();
    std::size_t size = size_;
    if (space_ && size != start_) data[size++] = ' ';
    space_ = false;
    if (c < 0x80) {
      data[size++] = static_cast<char>(c);
    } else if (c < 0x800) {
      data[size++] = static_cast<char>(0xC0 | (c >> 6));
      data[size++] = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      data[size++] = static_cast<char>(0xE0 | (c >> 12));
      data[size++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      data[size++] = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      data[size++] = static_cast<char>(0xF0 | (c >> 18));
      data[size++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      data[size++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      data[size++] = static_cast<char>(0x80 | (c & 0x3F));
    }
    size_ = size;
  }

  char* room(std::size_t bytes) {
    if (out_.size() - size_ < bytes) out_.resize(std::max(size_ + bytes, 2 * out_.size()));
    return out_.data();
  }

  std::string out_;
  std::size_t start_ = 0;  // bytes of out_ that were there before
  std::size_t size_ = 0;   // bytes of out_ written so far
  bool space_ = false;     // white space seen since the last character written
  bool well_formed_ = true;
  const std::bitset<0x10000>& bmp_ = bmp_spaces();
};

// Folds a stretch through ICU. The stretch begins and ends next to ASCII white space (or the ends
// of the text), which neither composes nor reorders with anything, so NFKC of the whole text equals
// NFKC of its stretches. The buffers stay with the thread so that a stretch costs no allocation.
void fold_with_icu(std::string_view stretch, Folder& folder) {
  // Most text of most scripts is already in NFKC and has no case: both steps would give it back
  // unchanged, and only the rest of the rule applies.
  if (folder.put_unchanged(stretch)) return;

  thread_local std::u16string source;
  thread_local icu::UnicodeString normal;
  thread_local std::u16string folded;

  // No more UTF-16 units than bytes: a bad byte is one unit, a four-byte sequence two.
  if (stretch.size() > INT32_MAX / 4) throw InvalidRequest("Text is too long to fold");
  source.resize(stretch.size());
  char16_t* const units = source.data();
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < stretch.size();) {
    const auto byte = static_cast<unsigned char>(stretch[pos]);
    if (byte < 0x80) {
      units[count++] = byte;
      ++pos;
      continue;
    }
    char32_t c;
    const std::size_t size = decode(stretch, pos, c);
    if (size == 0) {
      c = REPLACEMENT;
      folder.saw_malformed();
      ++pos;
    } else {
      pos += size;
    }
    if (c < 0x10000) {
      units[count++] = static_cast<char16_t>(c);
    } else {
      units[count++] = static_cast<char16_t>(U16_LEAD(c));
      units[count++] = static_cast<char16_t>(U16_TRAIL(c));
    }
  }

  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString alias(false, units, static_cast<int32_t>(count));
  nfkc().normalize(alias, normal, status);
  if (U_FAILURE(status)) {
    throw Failure(std::string("Unicode normalization failed: ") + u_errorName(status));
  }

  // Full folding may lengthen the text; ICU then says how much room it needs.
  if (folded.size() < static_cast<std::size_t>(normal.length())) folded.resize(normal.length());
  int32_t length = u_strFoldCase(folded.data(), static_cast<int32_t>(folded.size()),
                                 normal.getBuffer(), normal.length(), U_FOLD_CASE_DEFAULT, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    folded.resize(length);
    length = u_strFoldCase(folded.data(), static_cast<int32_t>(folded.size()), normal.getBuffer(),
                           normal.length(), U_FOLD_CASE_DEFAULT, &status);
  }
  if (U_FAILURE(status)) {
    throw Failure(std::string("Unicode case folding failed: ") + u_errorName(status));
  }
  folder.put_folded(folded.data(), length);
}

}  // namespace

bool valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
#if defined(__SSE2__)
    // Plain ASCII is stepped over sixteen bytes at a time, straight to the next other byte.
    if (pos + 16 <= text.size()) {
      const auto high = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + pos))));
      if (high == 0) {
        pos += 16;
        continue;
      }
      pos += static_cast<std::size_t>(__builtin_ctz(high));
    }
#else
    // Runs of plain ASCII go eight bytes at a time.
    for (std::uint64_t word; pos + 8 <= text.size(); pos += 8) {
      std::memcpy(&word, text.data() + pos, 8);
      if (word & 0x8080808080808080ULL) break;
    }
    if (pos == text.size()) break;
#endif
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    char32_t c;
    const std::size_t size = decode(text, pos, c);
    if (size == 0) return false;
    pos += size;
  }
  return true;
}

std::size_t length(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
    } else {
      next_code_point(text, pos);
    }
  }
  return count;
}

bool is_space(char32_t code_point) {
  if (code_point < 0x80) return ASCII_SPACE[code_point];
  if (code_point < 0x10000) return bmp_spaces()[code_point];
  return icu_space(code_point);
}

std::string trim(std::string_view text) {
  std::size_t first = text.size(), last = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    if (!is_space(next_code_point(text, pos))) {
      if (first == text.size()) first = start;
      last = pos;
    }
  }
  if (first == text.size()) return {};
  return std::string(text.substr(first, last - first));
}

bool is_blank(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (!is_space(next_code_point(text, pos))) return false;
  }
  return true;
}

std::string to_lf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t cr; (cr = text.find('\r', pos)) != std::string_view::npos;) {
    out.append(text, pos, cr - pos);
    out += '\n';
    pos = cr + 1;
    if (pos < text.size() && text[pos] == '\n') ++pos;
  }
  out.append(text, pos);
  return out;
}

std::string normalize(std::string_view text) {
  std::string out;
  normalize_append(text, out);
  return out;
}

bool normalize_append(std::string_view text, std::string& out) {
  Folder folder(std::move(out), text.size());
  // Whole words of plain ASCII skip ICU: for them NFKC changes nothing and folding only lowers
  // A-Z. A word holding any other byte goes through ICU, together with nearby such words.
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t found = next_non_ascii(text, pos);
    if (found == text.size()) {
      folder.put_ascii(text.substr(pos));
      break;
    }
    std::size_t start = found;
    while (start > pos && !ascii_space(static_cast<unsigned char>(text[start - 1]))) --start;
    folder.put_ascii(text.substr(pos, start - pos));
    std::size_t end = word_end(text, found);
    for (;;) {
      const std::size_t next = next_non_ascii(text, end);
      if (next == text.size() || next - end >= ASCII_GAP) break;
      end = word_end(text, next);
    }
    fold_with_icu(text.substr(start, end - start), folder);
    pos = end;
  }
  const bool well_formed = folder.well_formed();
  out = folder.finish();
  return well_formed;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> result;
  std::size_t start = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    std::size_t boundary = 0;  // bytes of the line boundary at pos
    if (byte == '\r') {
      boundary = (pos + 1 < text.size() && text[pos + 1] == '\n') ? 2 : 1;
    } else if (byte == '\n' || byte == 0x0B || byte == 0x0C || (byte >= 0x1C && byte <= 0x1E)) {
      boundary = 1;
    } else if (byte == 0xC2 && pos + 1 < text.size() &&
               static_cast<unsigned char>(text[pos + 1]) == 0x85) {
      boundary = 2;
    } else if (byte == 0xE2 && pos + 2 < text.size() &&
               static_cast<unsigned char>(text[pos + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[pos + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[pos + 2]) == 0xA9)) {
      boundary = 3;
    }
    if (boundary == 0) {
      ++pos;
      continue;
    }
    result.push_back(text.substr(start, pos - start));
    pos += boundary;
    start = pos;
  }
  if (start < text.size()) result.push_back(text.substr(start));
  return result;
}

char32_t next_code_point(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return REPLACEMENT;
  char32_t c;
  const std::size_t size = decode(text, pos, c);
  if (size == 0) {
    ++pos;
    return REPLACEMENT;
  }
  pos += size;
  return c;
}

void append_utf8(std::string& out, char32_t code_point) {
  if (code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
    code_point = REPLACEMENT;
  }
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

}  // namespace tessalin::platform::text
