/*
 * Reads records straight from the store, without the snapshot, and keeps each answer within a
 * character budget. A batch read takes the identifiers in order and charges each projected record
 * to one shared budget, turning missing or oversized ones into error entries. A section read
 * settles a range of lines, either from the caller's numbers or from a heading found in the body,
 * then copies lines until the range or the budget ends and reports where to go on.
 */
#include <algorithm>
#include <optional>

#include "tessalin/errors.hpp"
#include "tessalin/platform/text.hpp"
#include "tessalin/retrieval/retrieval.hpp"
#include "tessalin/store/store.hpp"

namespace tessalin {

namespace text = platform::text;
using namespace retrieval;

namespace {

constexpr const char* IDENTIFIERS_REFUSED = "identifiers must contain 1–20 record IDs";
constexpr const char* ARCHIVED_REFUSED = "include_archived must be boolean";
constexpr const char* WINDOW_REFUSED = "start_line must be >=1; max_chars must be 1–64000";
constexpr const char* END_REFUSED = "end_line must be >= start_line";
constexpr const char* SECTION_REFUSED = "section must be a heading title";
constexpr const char* SECTION_MISSING = "Section not found; read line ranges instead";
constexpr const char* SECTION_AMBIGUOUS = "Ambiguous section title; use line ranges";
constexpr const char* START_PAST_END = "start_line exceeds record length";
constexpr std::size_t MAX_SECTION_TITLE = 500;
// Lines covered when neither an end line nor a section is given.
constexpr std::int64_t DEFAULT_WINDOW = 200;
constexpr std::int64_t MAX_LINES = 400;

Json error_entry(const Json& identifier, const char* code, const char* message) {
  Json entry = Json::object();
  entry["id"] = identifier;
  entry["code"] = code;
  entry["message"] = message;
  return entry;
}

// An integer that fits in 64 signed bits (a boolean is not one).
std::optional<std::int64_t> integer(const Json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  // Clamps instead of wrapping to a negative number: an end_line of 2^63 becomes the largest
  // signed value and is later cut to the record's length.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX) return INT64_MAX;
  return value.get<std::int64_t>();
}

struct Heading {
  std::size_t line;  // 0-based
  std::size_t level;
  std::string title;
};

// An ATX heading: up to three white-space characters, one to six "#", white space, the text; a
// closing run of "#" with the white space around it is not part of the text.
std::optional<Heading> heading(std::string_view line, std::size_t number) {
  // Decoded first, so that the limits below count characters rather than bytes.
  std::u32string cps;
  for (std::size_t pos = 0; pos < line.size();) cps.push_back(text::next_code_point(line, pos));
  std::size_t i = 0;
  while (i < cps.size() && text::is_space(cps[i])) ++i;
  if (i > 3) return std::nullopt;
  const std::size_t marks_start = i;
  while (i < cps.size() && cps[i] == U'#') ++i;
  const std::size_t level = i - marks_start;
  if (level == 0 || level > 6) return std::nullopt;
  const std::size_t gap_start = i;
  while (i < cps.size() && text::is_space(cps[i])) ++i;
  const std::size_t gap = i - gap_start;
  if (gap == 0) return std::nullopt;
  std::size_t text_start = i;
  if (text_start == cps.size()) {
    // Only white space follows the marks: the text is its last character, if one can be spared.
    if (gap < 2) return std::nullopt;
    text_start = cps.size() - 1;
  }
  // The longest tail of white space, "#" characters and white space, leaving at least one
  // character of text.
  std::size_t end = cps.size();
  while (end > text_start + 1 && text::is_space(cps[end - 1])) --end;
  while (end > text_start + 1 && cps[end - 1] == U'#') --end;
  while (end > text_start + 1 && text::is_space(cps[end - 1])) --end;
  // For "## Plan ##" text_start is 3 and `end` has moved back from 10 to 7, which leaves "Plan".
  std::string title;
  for (std::size_t k = text_start; k < end; ++k) text::append_utf8(title, cps[k]);
  return Heading{number, level, std::move(title)};
}

// True for a line that opens or closes a code block, however far it is indented and whatever
// follows the three marks.
bool fence(std::string_view line) {
  std::size_t pos = 0;
  while (pos < line.size()) {
    std::size_t next = pos;
    if (!text::is_space(text::next_code_point(line, next))) break;
    pos = next;
  }
  const auto rest = line.substr(pos);
  return rest.starts_with("```") || rest.starts_with("~~~");
}

// Headings in line order. Lines such as "# note" inside a fenced block are skipped, and a fence
// left open hides everything after it.
std::vector<Heading> headings(const std::vector<std::string_view>& lines) {
  std::vector<Heading> found;
  bool fenced = false;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    if (fence(lines[n])) {
      fenced = !fenced;
      continue;
    }
    if (fenced) continue;
    if (auto h = heading(lines[n], n)) found.push_back(std::move(*h));
  }
  return found;
}

}  // namespace

Json Retrieval::read_many(const Json& identifiers, const Json& fields,
                          const Json& include_archived) {
  // One identifier that is not a string refuses the whole batch before anything is read.
  if (!identifiers.is_array() || identifiers.empty() ||
      identifiers.size() > static_cast<std::size_t>(MAX_BATCH) ||
      !std::all_of(identifiers.begin(), identifiers.end(),
                   [](const Json& id) { return id.is_string(); }))
    throw InvalidRequest(IDENTIFIERS_REFUSED);
  if (!include_archived.is_boolean()) throw InvalidRequest(ARCHIVED_REFUSED);
  const auto projection = _fields(fields, READ_FIELDS);

  std::size_t budget = static_cast<std::size_t>(MAX_READ_CHARS);
  Json records = Json::array();
  Json errors = Json::array();
  std::vector<std::string> seen;
  for (const auto& identifier : identifiers) {
    const auto& id = identifier.get_ref<const std::string&>();
    // A repeated identifier is answered once, at its first place, and charged once.
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
    seen.push_back(id);
    Json record;
    // Only NotFound becomes an entry; any other failure ends the whole call.
    try {
      record = _read(identifier, include_archived.get<bool>());
    } catch (const NotFound&) {
      errors.push_back(error_entry(identifier, "not_found", "Record not found in requested scope"));
      continue;
    }
    Json projected = _project(record, projection);
    // Measured on the canonical JSON text, so field names, quotes and escapes count too.
    const std::size_t size = text::length(_json(projected));
    // A record that does not fit leaves the budget alone and the batch goes on: with sizes 40000,
    // 30000 and 20000 the first leaves 24000, the second is refused and the third still fits.
    if (size > budget) {
      errors.push_back(
          error_entry(identifier, "context_limit", "Use read_section or select fewer fields"));
      continue;
    }
    budget -= size;
    records.push_back(std::move(projected));
  }
  Json response = Json::object();
  response["records"] = std::move(records);
  response["errors"] = std::move(errors);
  response["max_chars"] = MAX_READ_CHARS;
  return response;
}

Json Retrieval::read_section(const Json& identifier, const Json& start_line, const Json& end_line,
                             const Json& section, const Json& max_chars,
                             const Json& include_archived) {
  // The line numbers are checked even when a section is named and will replace them.
  const auto start_given = integer(start_line);
  const auto limit_given = integer(max_chars);
  if (!start_given || *start_given < 1 || !limit_given || *limit_given < 1 ||
      *limit_given > MAX_READ_CHARS)
    throw InvalidRequest(WINDOW_REFUSED);
  if (!include_archived.is_boolean()) throw InvalidRequest(ARCHIVED_REFUSED);
  std::optional<std::int64_t> end_given;
  if (!end_line.is_null()) {
    end_given = integer(end_line);
    if (!end_given || *end_given < *start_given) throw InvalidRequest(END_REFUSED);
  }

  const Json record = _read(identifier, include_archived.get<bool>());
  const auto& body = record["body"].get_ref<const std::string&>();
  // The lines are views into the body, so `record` has to stay alive and unchanged until the copy
  // is done.
  const auto lines = text::lines(body);
  const auto total = static_cast<std::int64_t>(lines.size());
  std::int64_t start = *start_given;

  if (!section.is_null()) {
    if (!section.is_string() || text::is_blank(section.get_ref<const std::string&>()) ||
        text::length(section.get_ref<const std::string&>()) > MAX_SECTION_TITLE)
      throw InvalidRequest(SECTION_REFUSED);
    const std::string wanted = normalize(section);
    const auto all = headings(lines);
    std::optional<std::size_t> chosen;
    for (std::size_t h = 0; h < all.size(); ++h) {
      if (text::normalize(all[h].title) != wanted) continue;
      // A second heading with the same folded title is refused rather than settled in favour of
      // the first.
      if (chosen) throw InvalidRequest(SECTION_AMBIGUOUS);
      chosen = h;
    }
    if (!chosen) throw InvalidRequest(SECTION_MISSING);
    const auto& found = all[*chosen];
    std::int64_t last = total;
    for (std::size_t h = *chosen + 1; h < all.size(); ++h) {
      if (all[h].level <= found.level) {
        last = static_cast<std::int64_t>(all[h].line);  // the line before it, 1-based
        break;
      }
    }
    start = static_cast<std::int64_t>(found.line) + 1;
    end_given = last;
  }

  const std::int64_t requested =
      std::min(end_given ? *end_given : start + (DEFAULT_WINDOW - 1), total);
  if (start > total && start > 1) throw InvalidRequest(START_PAST_END);
  const std::int64_t bounded = std::min(requested, start + (MAX_LINES - 1));

  const auto room = static_cast<std::size_t>(*limit_given);
  std::string out;
  std::size_t used = 0;
  std::int64_t last_read = start - 1;
  bool partial = false;
  for (std::int64_t n = start; n <= bounded; ++n) {
    const std::string_view line = lines[static_cast<std::size_t>(n - 1)];
    // Each line after the first also pays for the line feed before it.
    const std::size_t piece = text::length(line) + (n > start ? 1 : 0);
    last_read = n;
    if (used + piece > room) {
      // With room 10, "abcdef" uses 6; "ghijkl" then needs 7, so `fits` is 4: a line feed and
      // "ghi".
      const std::size_t fits = room - used;
      if (n > start && fits > 0) out += '\n';
      if (fits > 1 || (n == start && fits > 0)) out += _prefix(line, n > start ? fits - 1 : fits);
      partial = true;
      break;
    }
    if (n > start) out += '\n';
    out += line;
    used += piece;
  }

  Json response = Json::object();
  response["id"] = record["id"];
  response["title"] = record["title"];
  response["revision"] = record["revision"];
  auto source = record.find("source");
  response["source"] = source == record.end() ? Json("") : *source;
  response["body"] = std::move(out);
  response["start_line"] = start;
  response["end_line"] = last_read;
  response["total_lines"] = total;
  response["truncated"] = partial || last_read < requested;
  response["partial_last_line"] = partial;
  // Null after a cut line, since going on from the following line would lose the rest of it.
  response["next_line"] = !partial && last_read < total ? Json(last_read + 1) : Json();
  return response;
}

}  // namespace tessalin
