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
#include "tessalin/store/reference_text.hpp"

namespace tessalin {

namespace {

namespace text = platform::text;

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
  const std::string cleaned = reference_text::cleaned(body);

  std::vector<std::string> found;
  std::set<std::string> seen;
  LinkScanner scanner(cleaned);
  for (LinkMatch match; scanner.next(match);) {
    std::string target = reference_text::target_of(match.inner, match.wiki);
    if (!target.empty() && seen.insert(target).second) found.push_back(std::move(target));
  }
  return found;
}

}  // namespace tessalin
