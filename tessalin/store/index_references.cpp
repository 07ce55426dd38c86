// The note references of a body: what is not code or a comment, scanned for wiki and Markdown
// links by a hand scanner in time linear in the body.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessalin/platform/text.hpp"
#include "tessalin/store/index.hpp"

namespace tessalin {

namespace {

namespace text = platform::text;

bool blank(char c) { return c == ' ' || c == '\t'; }

// A line's fence: the run of three or more backticks or tildes its first non-blank characters
// make, or nothing.
std::string_view opening_fence(std::string_view line) {
  std::size_t at = 0;
  while (at < line.size() && blank(line[at])) ++at;
  if (at == line.size() || (line[at] != '`' && line[at] != '~')) return {};
  std::size_t end = at;
  while (end < line.size() && line[end] == line[at]) ++end;
  return end - at >= 3 ? line.substr(at, end - at) : std::string_view();
}

// The fence a line closes: the line holds only blanks and one such run.
std::string_view closing_fence(std::string_view line) {
  const std::string_view fence = opening_fence(line);
  if (fence.empty()) return {};
  const std::size_t after = static_cast<std::size_t>(fence.data() + fence.size() - line.data());
  for (std::size_t at = after; at < line.size(); ++at)
    if (!blank(line[at])) return {};
  return fence;
}

// Removes fenced code blocks: from an opening line to the nearest later line that holds exactly
// the same fence run, both lines included. An unclosed fence removes nothing. Closing lines are
// indexed first, so a body of many unclosed fences costs no more than one pass.
std::string without_fenced_code(std::string_view body) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const std::size_t end = body.find('\n', start);
    lines.push_back(body.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::map<std::string_view, std::vector<std::size_t>> closers;
  bool any = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view fence = closing_fence(lines[i]);
    if (!fence.empty()) closers[fence].push_back(i);
    any = any || !fence.empty();
  }
  if (!any) return std::string(body);

  std::string kept;
  kept.reserve(body.size());
  std::size_t copied = 0;  // offset in body up to which the text is in `kept`
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view fence = opening_fence(lines[i]);
    if (fence.empty()) continue;
    const auto found = closers.find(fence);
    if (found == closers.end()) continue;
    const auto& candidates = found->second;
    const auto next = std::upper_bound(candidates.begin(), candidates.end(), i);
    if (next == candidates.end()) continue;
    const std::size_t from = static_cast<std::size_t>(lines[i].data() - body.data());
    const std::string_view last = lines[*next];
    kept.append(body.substr(copied, from - copied));
    copied = static_cast<std::size_t>(last.data() - body.data()) + last.size();
    i = *next;
  }
  kept.append(body.substr(copied));
  return kept;
}

// Removes inline code: a run of backticks, characters other than backticks and line feeds, and
// another run of backticks (as the expression `+[^`\n]*`+ matches leftmost: a lone backtick at the
// end of a line stays, a run of two or more with nothing closing it goes).
std::string without_inline_code(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  std::size_t i = 0;
  const auto run = [&](std::size_t at) {
    std::size_t end = at;
    while (end < text.size() && text[end] == '`') ++end;
    return end - at;
  };
  while (i < text.size()) {
    const std::size_t tick = text.find('`', i);
    if (tick == std::string_view::npos) break;
    kept.append(text.substr(i, tick - i));
    const std::size_t opening = run(tick);
    std::size_t k = tick + opening;
    while (k < text.size() && text[k] != '`' && text[k] != '\n') ++k;
    if (k < text.size() && text[k] == '`') {
      i = k + run(k);
    } else if (opening >= 2) {
      i = tick + opening;
    } else {
      kept += '`';
      i = tick + 1;
    }
  }
  if (i < text.size()) kept.append(text.substr(i));
  return kept;
}

// Removes HTML comments: from "<!--" to the nearest following "-->", across lines.
std::string without_comments(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  std::size_t i = 0;
  for (;;) {
    const std::size_t open = text.find("<!--", i);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find("-->", open + 4);
    if (close == std::string_view::npos) break;
    kept.append(text.substr(i, open - i));
    i = close + 3;
  }
  kept.append(text.substr(i));
  return kept;
}

// The length of the well-formed UTF-8 sequence at `at`, or of its longest well-formed beginning
// (at least 1) with `whole` false: each such maximal invalid part becomes one U+FFFD.
std::size_t utf8_sequence(std::string_view bytes, std::size_t at, bool& whole) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(at);
  whole = true;
  if (lead < 0x80) return 1;
  std::size_t count = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) {
    count = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    count = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    count = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    whole = false;
    return 1;
  }
  for (std::size_t k = 1; k <= count; ++k) {
    const std::size_t i = at + k;
    const unsigned char min = k == 1 ? low : 0x80, max = k == 1 ? high : 0xBF;
    if (i >= bytes.size() || byte(i) < min || byte(i) > max) {
      whole = false;
      return k;
    }
  }
  return count + 1;
}

// Appends bytes as UTF-8 text, each maximal invalid part written as U+FFFD.
void append_decoded(std::string& out, std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    bool whole = true;
    const std::size_t size = utf8_sequence(bytes, at, whole);
    if (whole)
      out.append(bytes.substr(at, size));
    else
      text::append_utf8(out, 0xFFFD);
    at += size;
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding: each run of %XX escapes is taken as UTF-8 bytes; a "%" without two hex digits
// stays as it is.
std::string percent_decode(std::string_view value) {
  if (value.find('%') == std::string_view::npos) return std::string(value);
  std::string out;
  std::string pending;
  for (std::size_t i = 0; i < value.size();) {
    if (value[i] == '%' && i + 2 < value.size() && hex_value(value[i + 1]) >= 0 &&
        hex_value(value[i + 2]) >= 0) {
      pending += static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2]));
      i += 3;
      continue;
    }
    append_decoded(out, pending);
    pending.clear();
    out += value[i];
    ++i;
  }
  append_decoded(out, pending);
  return out;
}

// An ASCII letter followed by letters, digits, "+", "-" or "." up to a ":".
bool has_scheme(std::string_view target) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (target.empty() || !letter(target[0])) return false;
  for (std::size_t i = 1; i < target.size(); ++i) {
    const char c = target[i];
    if (c == ':') return true;
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

bool ends_with_md(std::string_view target) {
  if (target.size() < 3) return false;
  const std::string_view tail = target.substr(target.size() - 3);
  return tail[0] == '.' && (tail[1] == 'm' || tail[1] == 'M') && (tail[2] == 'd' || tail[2] == 'D');
}

// The target a match refers to, or nothing when it is skipped.
std::string target_of(std::string_view inner, bool wiki) {
  std::string raw;
  if (wiki) {
    raw = text::trim(inner.substr(0, inner.find('|')));
  } else {
    std::size_t from = 0, to = inner.size();
    while (from < to && (inner[from] == '<' || inner[from] == '>')) ++from;
    while (to > from && (inner[to - 1] == '<' || inner[to - 1] == '>')) --to;
    raw = std::string(inner.substr(from, to - from));
  }
  std::string decoded = percent_decode(raw);
  decoded = text::trim(std::string_view(decoded).substr(0, decoded.find('#')));
  if (decoded.empty() || decoded.rfind("//", 0) == 0 || has_scheme(decoded)) return {};
  if (!wiki && !ends_with_md(decoded)) return {};
  return decoded;
}

// Invalid UTF-8 (which no record body holds) read as U+FFFD per bad byte, so that the matcher
// always sees well-formed text.
std::string well_formed(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) text::append_utf8(out, text::next_code_point(text, at));
  return out;
}


// ---- The link scanner ----
//
// It finds what the expression
//   (?<!\\)\[\[([^\]\n]+)\]\]|(?<!\\)\[[^\]\n]*\]\(\s*(<[^>]+>|[^\s)]+)(?:\s+["'][^\n]*?["'])?\s*\)
// finds when matched from left to right (UTF, Unicode white space for \s), each search starting
// where the previous match ended, the wiki form tried first at each position. Every greedy part of
// it stops at a character it cannot take and that the next part needs, so at each position there
// is exactly one way to match: the first "]" or line feed after a "[", the white space run, the
// first ">" after a "<" (across lines) or else the run up to white space or ")", and the first
// quotation mark of the line after an opening one that white space and ")" follow. The matcher
// tried each of them from every "[" again, scanning to the end of the line (or of the body); here
// each is a search for the next position of one kind, and a search remembers where it ended, so
// that the next one from a later position costs nothing until it passes that end. Each search
// site is asked from positions that only grow (or step back by one), which keeps the whole scan
// linear in the text.

// White space as PCRE2 reads \s with Unicode properties: tab to carriage return, the space
// separators, NEL, the Mongolian vowel separator and the line and paragraph separators.
bool white(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || c == 0x180E || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool quote(char c) { return c == '"' || c == '\''; }

// The code point at `at` of valid UTF-8 and the length of its sequence.
char32_t code_point_at(std::string_view text, std::size_t at, std::size_t& length) {
  std::size_t pos = at;
  const char32_t c = text::next_code_point(text, pos);
  length = pos - at;
  return c;
}

// The first position from a given one (a character boundary) where `Stop` holds, or the end.
// Remembers its last answer: no position from `from_` to `found_` stops, so a later question from
// inside that stretch is answered at once, and one from just before it scans only up to it.
template <class Stop>
class NextStop {
 public:
  NextStop(std::string_view text, Stop stop) : text_(text), stop_(std::move(stop)) {}

  std::size_t from(std::size_t at) {
    if (known_ && at >= from_ && at <= found_) return found_;
    if (known_ && at < from_) {
      const std::size_t hit = scan(at, from_);
      if (hit < from_) found_ = hit;
      from_ = at;
      return found_;
    }
    known_ = true;
    from_ = at;
    found_ = scan(at, text_.size());
    return found_;
  }

 private:
  // The first stop in [at, end), or `end`.
  std::size_t scan(std::size_t at, std::size_t end) {
    while (at < end) {
      std::size_t length = 1;
      if (stop_(at, length)) return at;
      at += length;
    }
    return end;
  }

  std::string_view text_;
  Stop stop_;
  bool known_ = false;
  std::size_t from_ = 0, found_ = 0;  // no stop in [from_, found_); found_ stops or is the end
};

struct LinkMatch {
  std::string_view inner;  // the wiki link's inner text or the Markdown link's destination
  bool wiki = false;
};

class LinkScanner {
 public:
  explicit LinkScanner(std::string_view text)
      : text_(text),
        bracket_(text, [this](std::size_t at, std::size_t&) { return line_or_bracket(at); }),
        wiki_bracket_(text, [this](std::size_t at, std::size_t&) { return line_or_bracket(at); }),
        angle_(text, [this](std::size_t at, std::size_t&) { return text_[at] == '>'; }),
        after_open_(text, white_stop()),
        plain_end_(text, [this](std::size_t at, std::size_t& length) {
          if (at_is(at, ')')) return true;
          return white(code_point_at(text_, at, length));
        }),
        angle_rest_(*this),
        plain_rest_(*this) {}

  // The next match from where the last one ended; false when there is none.
  bool next(LinkMatch& match) {
    const std::size_t size = text_.size();
    while (start_ < size) {
      const std::size_t at = text_.find('[', start_);
      if (at == std::string_view::npos) break;
      start_ = at + 1;
      if (at > 0 && text_[at - 1] == '\\') continue;
      std::size_t end = 0;
      if (wiki_at(at, match, end) || markdown_at(at, match, end)) {
        start_ = end;
        return true;
      }
    }
    start_ = size;
    return false;
  }

 private:
  using Test = std::function<bool(std::size_t, std::size_t&)>;

  bool at_is(std::size_t at, char c) const { return at < text_.size() && text_[at] == c; }
  bool line_or_bracket(std::size_t at) const { return text_[at] == ']' || text_[at] == '\n'; }

  Test white_stop() {
    return [this](std::size_t at, std::size_t& length) {
      return !white(code_point_at(text_, at, length));
    };
  }

  // "[[", one or more characters other than "]" and line feed, "]]".
  bool wiki_at(std::size_t at, LinkMatch& match, std::size_t& end) {
    if (!at_is(at + 1, '[')) return false;
    const std::size_t close = wiki_bracket_.from(at + 2);
    if (close == at + 2 || !at_is(close, ']') || !at_is(close + 1, ']')) return false;
    match.inner = text_.substr(at + 2, close - at - 2);
    match.wiki = true;
    end = close + 2;
    return true;
  }

  // "[", text without "]" or line feed, "](", white space, the destination, the rest.
  bool markdown_at(std::size_t at, LinkMatch& match, std::size_t& end) {
    const std::size_t close = bracket_.from(at + 1);
    if (!at_is(close, ']') || !at_is(close + 1, '(')) return false;
    // Every "[" before this "]" on its line reaches the same "]": a failure holds for all of them.
    if (close == failed_close_) return false;
    const std::size_t begin = after_open_.from(close + 2);
    if (at_is(begin, '<')) {
      const std::size_t right = angle_.from(begin + 1);
      if (right > begin + 1 && right < text_.size() && angle_rest_.end(right + 1, end)) {
        match.inner = text_.substr(begin, right + 1 - begin);
        match.wiki = false;
        return true;
      }
    }
    const std::size_t stop = plain_end_.from(begin);
    if (stop > begin && plain_rest_.end(stop, end)) {
      match.inner = text_.substr(begin, stop - begin);
      match.wiki = false;
      return true;
    }
    failed_close_ = close;
    return false;
  }

  // What may follow a destination: white space, a title between quotation marks on one line,
  // white space, ")"; or only white space and ")". One per kind of destination, since each kind
  // asks from positions that only grow.
  class Rest {
   public:
    explicit Rest(LinkScanner& scanner)
        : scanner_(scanner),
          blank_(scanner.text_, scanner.white_stop()),
          after_title_(scanner.text_, scanner.white_stop()),
          title_end_(scanner.text_, [this](std::size_t at, std::size_t&) {
            const std::string_view text = scanner_.text_;
            if (text[at] == '\n') return true;
            return quote(text[at]) && scanner_.at_is(after_title_.from(at + 1), ')');
          }) {}

    // Whether the rest matches from `at`; `end` is then the position after its ")".
    bool end(std::size_t at, std::size_t& end) {
      const std::size_t blanks = blank_.from(at);
      if (blanks > at && blanks < scanner_.text_.size() && quote(scanner_.text_[blanks])) {
        const std::size_t closing = title_end_.from(blanks + 1);
        if (closing < scanner_.text_.size() && quote(scanner_.text_[closing])) {
          end = after_title_.from(closing + 1) + 1;
          return true;
        }
      }
      if (!scanner_.at_is(blanks, ')')) return false;
      end = blanks + 1;
      return true;
    }

   private:
    LinkScanner& scanner_;
    NextStop<Test> blank_, after_title_, title_end_;
  };

  std::string_view text_;
  std::size_t start_ = 0;
  std::size_t failed_close_ = static_cast<std::size_t>(-1);
  NextStop<Test> bracket_, wiki_bracket_, angle_, after_open_, plain_end_;
  Rest angle_rest_, plain_rest_;
};

}  // namespace

std::vector<std::string> references(std::string_view body) {
  std::string repaired;
  if (!text::valid_utf8(body)) {
    repaired = well_formed(body);
    body = repaired;
  }
  const std::string cleaned = without_comments(without_inline_code(without_fenced_code(body)));

  std::vector<std::string> found;
  std::set<std::string> seen;
  LinkScanner scanner(cleaned);
  for (LinkMatch match; scanner.next(match);) {
    std::string target = target_of(match.inner, match.wiki);
    if (!target.empty() && seen.insert(target).second) found.push_back(std::move(target));
  }
  return found;
}

}  // namespace tessalin
