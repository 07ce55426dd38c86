// The text the link scan reads: a body with invalid UTF-8 repaired and its code and comments
// removed, and the target a link's inner text names.

#include "tessalin/store/reference_text.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tessalin/platform/text.hpp"

namespace tessalin::reference_text {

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

// Invalid UTF-8 (which no record body holds) read as U+FFFD per bad byte, so that the matcher
// always sees well-formed text.
std::string well_formed(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) text::append_utf8(out, text::next_code_point(text, at));
  return out;
}

}  // namespace

std::string cleaned(std::string_view body) {
  std::string repaired;
  if (!text::valid_utf8(body)) {
    repaired = well_formed(body);
    body = repaired;
  }
  return without_comments(without_inline_code(without_fenced_code(body)));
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

}  // namespace tessalin::reference_text
