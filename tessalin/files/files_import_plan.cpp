#include <csv.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/pct_string_view.hpp>
#include <cctype>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "tessalin/errors.hpp"
#include "tessalin/files/files.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/platform/text.hpp"
#include "tessalin/store/store.hpp"

namespace tessalin {

namespace fs = platform::fs;
namespace json = platform::json;
namespace text = platform::text;
using Path = std::filesystem::path;

namespace {

constexpr std::string_view ROW_MARK = "#row=";
constexpr std::string_view BOM = "\xEF\xBB\xBF";
constexpr std::size_t SNIPPET = 240;
// Plans hold every imported body in full, escaped; the mapping grows with every source. Both are
// our own files, bounded generously but never read without a bound.
constexpr std::size_t MAX_STATE_FILE = MAX_BACKUP;
constexpr const char* IMPORTS = ".imports";
constexpr const char* PLANS = ".imports/plans";

// The files one preview reads: its base folder, and each candidate with its path relative to the
// base in "/" form.
struct Candidates {
  Path base;
  std::vector<std::pair<Path, std::string>> files;
};

// One row of a source file. `error` is set for a row that cannot become an item at all.
struct Row {
  Json value;
  std::string error;
};

// One file-level or row-level entry of a plan's `errors`; row 0 means the whole file.
Json error_entry(const std::string& relative, std::size_t row, const char* status,
                 const std::string& reason) {
  Json entry = Json::object();
  entry["path"] = relative;
  if (row > 0) entry["row"] = row;
  entry["status"] = status;
  entry["reason"] = reason;
  return entry;
}

bool ends_with_folded(std::string_view name, std::string_view suffix) {
  if (name.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), name.end() - suffix.size(), [](char a, char b) {
    return a == static_cast<char>(std::tolower(static_cast<unsigned char>(b)));
  });
}

std::string lower(std::string value) {
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return value;
}

// True when `path` is `folder` or lies below it; both absolute and without "..".
bool within(const Path& path, const Path& folder) {
  auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return f == folder.end() || (std::next(f) == folder.end() && f->empty());
}

std::string relative_text(const Path& path, const Path& base) {
  return path.lexically_relative(base).generic_string();
}

// A leading "~" becomes the home folder, as _local will read it.
Path expand_home(const std::string& path) {
  if (path != "~" && !path.starts_with("~/")) return path;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return path;
  return Path(home) / path.substr(std::min<std::size_t>(path.size(), 2));
}

// The text of a source file: UTF-8 without a leading byte-order mark.
std::string decode(std::string bytes) {
  if (std::string_view(bytes).starts_with(BOM)) bytes.erase(0, BOM.size());
  if (!text::valid_utf8(bytes)) throw InvalidRequest("File is not valid UTF-8");
  return bytes;
}

// Absent, null, false, zero and empty values do not count: the next choice is taken.
bool absent(const Json* value) {
  if (value == nullptr || value->is_null()) return true;
  if (value->is_boolean()) return !value->get<bool>();
  if (value->is_number_integer()) return value->get<std::int64_t>() == 0;
  if (value->is_number_float()) return value->get<double>() == 0.0;
  if (value->is_string()) return value->get_ref<const std::string&>().empty();
  if (value->is_array() || value->is_object()) return value->empty();
  return false;
}

const Json* member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

std::string title_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number_float()) return json::number(value.get<double>());
  return json::line(value);
}

// The row's tags: an array of texts, or a text split at commas.
Json tags_of(const Json& row) {
  const Json* tags = member(row, "tags");
  // A missing cell of a short CSV row (null) counts as no tags, like a missing member.
  if (tags == nullptr || tags->is_null()) return Json::array();
  if (tags->is_string()) {
    Json pieces = Json::array();
    const std::string& all = tags->get_ref<const std::string&>();
    std::size_t start = 0;
    while (start <= all.size()) {
      std::size_t end = all.find(',', start);
      if (end == std::string::npos) end = all.size();
      std::string piece = text::trim(std::string_view(all).substr(start, end - start));
      if (!piece.empty()) pieces.push_back(std::move(piece));
      start = end + 1;
    }
    return pieces;
  }
  if (!tags->is_array() ||
      !std::all_of(tags->begin(), tags->end(), [](const Json& tag) { return tag.is_string(); }))
    throw InvalidRequest("Invalid tags");
  return *tags;
}

// The source key without its "#row=" suffix, and whether it had one.
std::pair<std::string, bool> split_row(const std::string& key) {
  const auto mark = key.rfind(ROW_MARK);
  if (mark == std::string::npos || mark + ROW_MARK.size() == key.size()) return {key, false};
  const auto digits = std::string_view(key).substr(mark + ROW_MARK.size());
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return {key, false};
  return {key.substr(0, mark), true};
}

std::string record_id(const std::string& source) {
  return "import-" + platform::crypto::sha256_hex(source);
}

std::string content_hash(const Json& title, const Json& body, const Json& tags,
                         const Json& collection) {
  return platform::crypto::sha256_hex(json::line(Json::array({title, body, tags, collection})));
}

bool exists(const Path& path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}

// ---- Rows by format ----

// The fenced code blocks of a body, each from the start of a line that opens it with "```" or
// "~~~" (after spaces or tabs) to the end of the next line that begins with the same mark; a fence
// never closed opens no block. Sorted, not overlapping.
std::vector<std::pair<std::size_t, std::size_t>> fenced_blocks(std::string_view body) {
  auto fence_at = [&](std::size_t line_start) -> std::string_view {
    std::size_t p = line_start;
    while (p < body.size() && (body[p] == ' ' || body[p] == '\t')) ++p;
    const std::string_view mark = body.substr(p, 3);
    return mark == "```" || mark == "~~~" ? mark : std::string_view();
  };
  auto line_end = [&](std::size_t start) {
    const std::size_t end = body.find('\n', start);
    return end == std::string_view::npos ? body.size() : end;
  };

  std::vector<std::pair<std::size_t, std::size_t>> fences;
  for (std::size_t start = 0; start < body.size(); start = line_end(start) + 1) {
    const std::string_view mark = fence_at(start);
    if (mark.empty()) continue;
    for (std::size_t next = line_end(start) + 1; next < body.size(); next = line_end(next) + 1) {
      if (fence_at(next) == mark) {
        fences.emplace_back(start, line_end(next));
        start = line_end(next);
        break;
      }
    }
  }
  return fences;
}

// The first level-one heading ("#", white space, text) outside fenced code blocks: a "#" line in a
// code example (a shell or YAML comment) is no heading.
std::string first_heading(std::string_view body) {
  const auto fences = fenced_blocks(body);
  auto fence = fences.begin();
  std::size_t start = 0;
  while (start < body.size()) {
    if (fence != fences.end() && start >= fence->first) {
      start = fence->second + 1;
      ++fence;
      continue;
    }
    std::size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view line = body.substr(start, end - start);
    if (line.size() > 1 && line[0] == '#' && std::isspace(static_cast<unsigned char>(line[1]))) {
      std::string heading = text::trim(line.substr(1));
      if (!heading.empty()) return heading;
    }
    start = end + 1;
  }
  return "";
}

Row markdown_row(const std::string& content, const std::string& stem) {
  Json metadata = Json::object();
  std::string body = content;
  std::size_t heading_from = 0;  // where the body's text after any front matter begins
  if (content.starts_with("---\n")) {
    const std::size_t close = content.find("\n---\n", 4);
    if (close != std::string::npos) {
      std::optional<Json> parsed;
      try {
        parsed = json::parse(std::string_view(content).substr(4, close - 4));
      } catch (const InvalidRequest&) {
        // Not front matter after all: the whole text is the body.
      }
      if (parsed) {
        if (!parsed->is_object()) throw InvalidRequest("Front matter must be a JSON object");
        metadata = std::move(*parsed);
        body = content.substr(close + 5);
      } else {
        // Front matter of another kind (YAML, as note-taking apps write it) stays in the body,
        // but none of its lines is taken for a heading (a YAML comment begins with "#").
        heading_from = close + 5;
      }
    }
  }
  Json title;
  if (const Json* given = member(metadata, "title"); !absent(given)) {
    title = *given;
  } else if (std::string heading = first_heading(std::string_view(body).substr(heading_from));
             !heading.empty()) {
    title = heading;
  } else {
    title = stem;
  }
  Json row = Json::object();
  row["title"] = std::move(title);
  row["body"] = std::move(body);
  const Json* tags = member(metadata, "tags");
  row["tags"] = tags ? *tags : Json::array();
  return Row{std::move(row), ""};
}

std::vector<Row> json_rows(const std::string& content) {
  Json document = json::parse(content);
  Json rows = Json::array();
  if (document.is_array()) {
    rows = std::move(document);
  } else if (document.is_object()) {
    if (const Json* records = member(document, "records")) {
      if (!records->is_array()) throw InvalidRequest("JSON records must be an array");
      rows = *records;
    } else {
      rows.push_back(std::move(document));
    }
  }
  if (rows.empty()) throw InvalidRequest("JSON must contain records or an object");
  std::vector<Row> out;
  out.reserve(rows.size());
  for (auto& row : rows) out.push_back(Row{std::move(row), ""});
  return out;
}

// Collects libcsv's callbacks into records of cell texts.
struct CsvRecords {
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> current;

  static void field(void* data, std::size_t size, void* self) {
    auto& reader = *static_cast<CsvRecords*>(self);
    reader.current.emplace_back(data ? static_cast<const char*>(data) : "", data ? size : 0);
  }
  static void record(int, void* self) {
    auto& reader = *static_cast<CsvRecords*>(self);
    if (!reader.current.empty()) reader.records.push_back(std::move(reader.current));
    reader.current.clear();
  }
};

// RFC 4180 keeps spaces around unquoted cells; libcsv trims them unless told otherwise.
int no_space(unsigned char) { return 0; }

std::vector<Row> csv_rows(const std::string& content) {
  struct csv_parser parser;
  if (csv_init(&parser, 0) != 0) throw IoFailure("CSV parser could not start");
  struct Free {
    struct csv_parser* parser;
    ~Free() { csv_free(parser); }
  } free_parser{&parser};
  csv_set_space_func(&parser, no_space);
  CsvRecords reader;
  if (csv_parse(&parser, content.data(), content.size(), CsvRecords::field, CsvRecords::record,
                &reader) != content.size() ||
      csv_fini(&parser, CsvRecords::field, CsvRecords::record, &reader) != 0)
    throw InvalidRequest(std::string("Invalid CSV: ") + csv_strerror(csv_error(&parser)));
  if (reader.records.size() < 2) throw InvalidRequest("CSV has no data rows");

  const auto& header = reader.records.front();
  std::vector<Row> rows;
  rows.reserve(reader.records.size() - 1);
  for (std::size_t i = 1; i < reader.records.size(); ++i) {
    const auto& cells = reader.records[i];
    Row row{Json::object(), ""};
    if (cells.size() > header.size()) row.error = "CSV row has more cells than the header";
    // A header of many columns costs a hash lookup per cell, not a search of the cells before it;
    // a repeated column name keeps its first place and takes the last cell, as in JSON.
    json::ObjectIndex members(row.value);
    for (std::size_t c = 0; c < header.size(); ++c)
      members.set(header[c], c < cells.size() ? Json(cells[c]) : Json());
    rows.push_back(std::move(row));
  }
  return rows;
}

// ---- Link rewriting ----

// The parts of a body that link rewriting leaves alone: fenced code blocks, then inline code
// spans in the text between them. Sorted, not overlapping.
std::vector<std::pair<std::size_t, std::size_t>> code_ranges(std::string_view body) {
  const std::vector<std::pair<std::size_t, std::size_t>> fences = fenced_blocks(body);
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  std::size_t gap = 0;
  auto spans = [&](std::size_t from, std::size_t to) {
    std::size_t i = from;
    while (i < to) {
      if (body[i] != '`') {
        ++i;
        continue;
      }
      std::size_t j = i + 1;
      while (j < to && body[j] != '`' && body[j] != '\n') ++j;
      if (j < to && body[j] == '`' && j > i + 1) {
        ranges.emplace_back(i, j + 1);
        i = j + 1;
      } else {
        // No span can start between i and j: none of those bytes is a backtick.
        i = j > i + 1 ? j : i + 1;
      }
    }
  };
  for (const auto& fence : fences) {
    spans(gap, fence.first);
    ranges.push_back(fence);
    gap = fence.second;
  }
  spans(gap, body.size());
  return ranges;
}

std::string percent_decoded(std::string_view target) {
  auto checked = boost::urls::make_pct_string_view(target);
  if (!checked) return std::string(target);  // a stray "%" is kept as written
  std::string decoded;
  decoded.reserve(checked->decoded_size());
  for (char c : checked->decode()) decoded.push_back(c);
  if (text::valid_utf8(decoded)) return decoded;
  std::string repaired;
  for (std::size_t pos = 0; pos < decoded.size();)
    text::append_utf8(repaired, text::next_code_point(decoded, pos));
  return repaired;
}

// The link target joined to the linking file's folder and made lexically normal ("/" form).
std::string resolve_link(const std::string& relative, std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  const auto slash = relative.rfind('/');
  const std::string joined =
      slash == std::string::npos ? name : relative.substr(0, slash) + "/" + name;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= joined.size()) {
    std::size_t end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    std::string part = joined.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else
        parts.push_back(std::move(part));
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    start = end + 1;
  }
  std::string normal;
  for (const auto& part : parts) normal += (normal.empty() ? "" : "/") + part;
  return normal.empty() ? "." : normal;
}

bool has_scheme(std::string_view name) {
  std::size_t i = 0;
  while (i < name.size() && std::isalpha(static_cast<unsigned char>(name[i]))) ++i;
  return i > 0 && i < name.size() && name[i] == ':';
}

// Markdown links between imported files become note links; the rest of the text stays. Linear in
// the text: a label is scanned once (a failed one resumes where it stopped) and so is a target (a
// target that begins inside the span a failed scan crossed stops where that scan stopped).
std::string rewrite_links(const std::string& body, const std::string& relative,
                          const std::map<std::string, std::string>& table) {
  std::string out;
  out.reserve(body.size());
  auto rewrite = [&](std::size_t from, std::size_t to) {
    // The last target scan: it began at `scan_from` and stopped at `scan_stop`, the first ")" or
    // white space after it, or `to`. No byte between them is either, so a scan that begins there
    // stops at the same place.
    std::size_t scan_from = to;
    std::size_t scan_stop = to;
    auto target_stop = [&](std::size_t start) {
      if (start >= scan_from && start <= scan_stop) return scan_stop;
      std::size_t t = start;
      while (t < to && body[t] != ')') {
        std::size_t next = t;
        if (text::is_space(text::next_code_point(body, next))) break;
        t = next;
      }
      scan_from = start;
      scan_stop = t;
      return t;
    };
    std::size_t i = from;
    while (i < to) {
      if (body[i] != '[') {
        out += body[i++];
        continue;
      }
      // Every "[" up to the byte that ends this label would stop there too, so a failed match
      // resumes at that byte.
      std::size_t k = i + 1;
      while (k < to && body[k] != ']' && body[k] != '\n') ++k;
      std::size_t target_end = std::string::npos;
      if (k < to && body[k] == ']' && k > i + 1 && k + 1 < to && body[k + 1] == '(') {
        const std::size_t t = target_stop(k + 2);
        if (t < to && body[t] == ')' && t > k + 2) target_end = t;
      }
      if (target_end == std::string::npos) {
        out.append(body, i, k - i);
        i = k;
        continue;
      }
      const std::string label = body.substr(i + 1, k - i - 1);
      const std::string target =
          percent_decoded(std::string_view(body).substr(k + 2, target_end - k - 2));
      const auto hash = target.find('#');
      const std::string name = target.substr(0, hash);
      std::optional<std::string> identifier;
      if (!has_scheme(name) && !name.starts_with("/")) {
        auto found = table.find(resolve_link(relative, name));
        if (found != table.end()) identifier = found->second;
      }
      if (identifier) {
        out += "[[" + *identifier;
        if (hash != std::string::npos) out += "#" + target.substr(hash + 1);
        out += "|" + label + "]]";
      } else {
        out.append(body, i, target_end + 1 - i);
      }
      i = target_end + 1;
    }
  };
  std::size_t gap = 0;
  for (const auto& [begin, end] : code_ranges(body)) {
    rewrite(gap, begin);
    out.append(body, begin, end - begin);
    gap = end;
  }
  rewrite(gap, body.size());
  return out;
}

// ---- Files and state ----

Json read_json_file(const Path& path, std::size_t limit) {
  return json::parse(_bytes(_local(path), limit));
}

// The items applied since the mapping file was last written, one line each: {"source": key,
// "entry": mapping entry}. An apply appends the lines of a batch of finished items and syncs them
// once, which costs the same however large the mapping is, and folds the lines into the mapping
// file at its end. Lines left by an apply that stopped are read by every later preview and folded
// by the next apply. A last line without its line feed was being written when the process
// stopped; its item is not remembered, and the next apply finds its record and remembers it then.
class Journal {
 public:
  explicit Journal(Path file) : file_(std::move(file)) {}

  void append(const std::string& lines) {
    if (!fd_) {
      fd_ = fs::open(file_, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
      struct stat st {};
      if (::fstat(fd_.get(), &st) != 0) throw_system_error(errno, file_.string());
      size_ = st.st_size;
    }
    try {
      fs::write_all(fd_.get(), lines, file_);
      fs::sync(fd_.get(), file_);
    } catch (...) {
      // The items are reported as failed, so no part of their lines may stay to be read back.
      if (::ftruncate(fd_.get(), size_) != 0) broken_ = true;
      throw;
    }
    size_ += static_cast<off_t>(lines.size());
    written_ = true;
  }

  // True when this apply appended a line.
  bool written() const { return written_; }
  // True when failed lines could not be taken back; the journal must then not be read again
  // before the mapping file holds everything.
  bool broken() const { return broken_; }

 private:
  Path file_;
  fs::Fd fd_;
  off_t size_ = 0;
  bool written_ = false;
  bool broken_ = false;
};

// Writes the whole mapping into the mapping file, then removes the journal it now holds.
void fold(const Path& mapping_file, const Path& journal_file, const Json& mapping) {
  _atomic(mapping_file, mapping);
  fs::unlink(journal_file);
  fs::fsync_dir(journal_file.parent_path());
}

// The mapping of the vault: the mapping file, with the journal's lines read onto it.
Json read_mapping(const Path& folder) {
  const Path file = folder / "mapping.json";
  Json mapping = Json::object();
  if (fs::stamp(file)) {
    mapping = read_json_file(file, MAX_STATE_FILE);
    if (!mapping.is_object()) throw InvalidRequest("Invalid import mapping");
  }
  const Path journal = folder / "mapping.journal";
  if (!fs::stamp(journal)) return mapping;
  const std::string text = _bytes(_local(journal), MAX_STATE_FILE);
  json::ObjectIndex mapped(mapping);
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    Json line;
    try {
      line = json::parse(std::string_view(text).substr(start, end - start));
    } catch (const InvalidRequest&) {
      throw InvalidRequest("Invalid import mapping");
    }
    const Json* source = member(line, "source");
    const Json* entry = member(line, "entry");
    if (source == nullptr || !source->is_string() || entry == nullptr || !entry->is_object())
      throw InvalidRequest("Invalid import mapping");
    mapped.set(source->get<std::string>(), *entry);
  }
  return mapping;
}

// Lists a folder's entries below it in path order, folders included in the count but not
// descended into when they are links.
void list_tree(const Path& folder, const std::string& prefix,
               std::vector<std::pair<Path, std::string>>& files, std::size_t& count) {
  auto names = fs::list_dir(folder);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (++count > MAX_FILES) throw InvalidRequest("Import exceeds 5000 entries");
    const Path path = folder / name;
    const std::string relative = prefix.empty() ? name : prefix + "/" + name;
    std::error_code ignored;
    if (std::filesystem::symlink_status(path, ignored).type() ==
        std::filesystem::file_type::directory)
      list_tree(path, relative, files, count);
    else
      files.emplace_back(path, relative);
  }
}

// The manifest a ".json" file holds, if it is one: an object with `files` and no `records`.
std::optional<Json> manifest_of(const Path& file) {
  if (!ends_with_folded(file.filename().string(), ".json")) return std::nullopt;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || static_cast<std::size_t>(st.st_size) > MAX_IMPORT_FILE)
    return std::nullopt;
  std::string bytes = _bytes(file, MAX_IMPORT_FILE);
  if (std::string_view(bytes).starts_with(BOM)) bytes.erase(0, BOM.size());
  Json document;
  try {
    document = json::parse(bytes);
  } catch (const InvalidRequest&) {
    return std::nullopt;
  }
  if (!document.is_object() || !document.contains("files") || document.contains("records"))
    return std::nullopt;
  return document;
}

// A manifest entry as a relative path in "/" form without "." or empty components.
std::string manifest_entry(const Json& entry) {
  const Json* path = entry.is_string() ? &entry : member(entry, "path");
  if (path == nullptr || !path->is_string() || path->get_ref<const std::string&>().empty())
    throw InvalidRequest("Manifest entries require a relative path");
  const std::string& given = path->get_ref<const std::string&>();
  if (given.starts_with("/") || given.find_first_of("\\:") != std::string::npos)
    throw InvalidRequest("Manifest paths must stay inside its directory");
  std::string normal;
  std::size_t start = 0;
  while (start <= given.size()) {
    std::size_t end = given.find('/', start);
    if (end == std::string::npos) end = given.size();
    const std::string part = given.substr(start, end - start);
    if (part == "..") throw InvalidRequest("Manifest paths must stay inside its directory");
    if (!part.empty() && part != ".") normal += (normal.empty() ? "" : "/") + part;
    start = end + 1;
  }
  return normal.empty() ? "." : normal;
}

// The files an import reads: every file below a folder, the entries of a manifest, or one file.
Candidates import_paths(const Json& path, const Path& vault) {
  if (!path.is_string()) throw TypeFailure("path must be text");
  const Path named = expand_home(path.get<std::string>());
  std::error_code ignored;
  const bool folder = std::filesystem::is_directory(named, ignored);
  const Path checked = _local(named, folder);

  Candidates out;
  if (folder) {
    if (within(fs::resolve(checked), vault))
      throw InvalidRequest("Cannot import the TSL vault into itself");
    out.base = checked;
    std::size_t count = 0;
    list_tree(checked, "", out.files, count);
    return out;
  }
  out.base = checked.parent_path();
  if (auto manifest = manifest_of(checked)) {
    const Json& files = (*manifest)["files"];
    if (!files.is_array() || files.size() > MAX_FILES)
      throw InvalidRequest("Invalid import manifest files");
    std::set<std::string> seen;
    for (const auto& entry : files) {
      std::string relative = manifest_entry(entry);
      if (!seen.insert(relative).second) continue;
      out.files.emplace_back(relative == "." ? out.base : out.base / relative, std::move(relative));
    }
    return out;
  }
  out.files.emplace_back(checked, checked.filename().string());
  return out;
}

std::string plan_identifier() {
  std::string uuid = platform::crypto::uuid4();
  uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
  return "plan-" + uuid;
}

bool valid_plan_identifier(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& id = value.get_ref<const std::string&>();
  return id.size() == 37 && id.starts_with("plan-") &&
         std::all_of(id.begin() + 5, id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A member of a stored plan item; a plan edited by hand fails item by item.
const Json& plan_member(const Json& item, const char* name) {
  const Json* found = member(item, name);
  if (found == nullptr) throw InvalidRequest("Invalid import plan");
  return *found;
}

const std::string& plan_text(const Json& item, const char* name) {
  const Json& value = plan_member(item, name);
  if (!value.is_string()) throw InvalidRequest("Invalid import plan");
  return value.get_ref<const std::string&>();
}

// True when a record already carries exactly what this item would write: the trace of an
// earlier apply of the same item that stopped before the mapping was saved.
bool carries_item(const Json& record, const std::string& source, const Json& item,
                  bool title_trimmed) {
  const std::string title = plan_text(item, "title");
  return record.value("import_source", Json()) == source &&
         record.value("import_hash", Json()) == plan_member(item, "sha256") &&
         record["title"] == (title_trimmed ? text::trim(title) : title) &&
         record["body"] == text::to_lf(plan_text(item, "body")) &&
         record.value("tags", Json::array()) == plan_member(item, "tags");
}

// True when the record under a plan item's identifier carries exactly that item.
bool left_by_apply(const Store& store, const Json& item) {
  try {
    return carries_item(store.read(item["id"]), plan_text(item, "source"), item,
                        /*title_trimmed=*/false);
  } catch (const Failure&) {
    return false;  // unreadable or not an item's: a conflict as before
  }
}

// The mapping entry of an item whose record now has `revision`.
Json mapping_entry(const Json& item, const Json& identifier, const Json& revision) {
  return Json{{"id", identifier},
              {"hash", plan_member(item, "sha256")},
              {"content_hash", plan_member(item, "content_hash")},
              {"revision", revision}};
}

// The result of an item that failed: "conflict" for a revision conflict, "error" otherwise.
void fail(Json& result, const Failure& failure) {
  result["status"] = dynamic_cast<const RevisionConflict*>(&failure) ? "conflict" : "error";
  result["reason"] = failure.message();
}

// An apply's finished items not yet remembered in the mapping, and its new records not yet
// visible. Each new record is written whole, unsynced, to a temporary named after it in records/
// (".tmp-" + identifier + ".part"). A batch then costs three syncs however many items it holds:
// one of the file system, which makes every temporary durable; after the temporaries are linked to
// their record names (never over anything), one of records/; after that, one of the journal lines
// that name the batch's items. So a journal line never names a record a crash could take away,
// and a crash anywhere leaves records the mapping does not name yet, which the next apply
// recognises by their content, and temporaries it removes as it meets their records again.
class ApplyBatch {
 public:
  // Items (or bytes of new records) after which a batch is made durable.
  static constexpr std::size_t ITEMS = 256;
  static constexpr std::size_t BYTES = 8 << 20;

  ApplyBatch(Store& store, Json& mapping, Json& results, Path mapping_file, Path journal_file)
      : store_(store),
        mapping_(mapping),
        results_(results),
        mapping_file_(std::move(mapping_file)),
        journal_(std::move(journal_file)),
        folder_path_(store.root() / "records") {
    mapped_.emplace(mapping_);
  }

  const Json* find(const std::string& source) { return mapped_->find(source); }

  // True when an item of the batch has this source or record identifier: an item that reads or
  // writes either must wait until the batch is durable.
  bool holds(const std::string& key) const { return keys_.count(key) > 0; }

  // An item whose record is already durable (updated in place, or found already made): only its
  // mapping entry waits.
  void finish(std::size_t result, const std::string& source, Json entry) {
    keys_.insert(source);
    if (const Json& id = entry["id"]; id.is_string()) keys_.insert(id.get<std::string>());
    finished_.push_back(Finished{result, source, std::move(entry)});
    if (finished_.size() + created_.size() >= ITEMS) flush();
  }

  // A new record: `fresh` is written to its temporary, or, when its file exists already (a
  // repeated apply after an interruption), taken as it is if it carries this item.
  void create(std::size_t result, const std::string& source, const Json& item, const Json& fresh) {
    const std::string content = record_text(fresh);
    // The row is kept beside the body, so a file within the import limit can still make a
    // record that search could not index.
    check_record_size(content.size());
    const std::string name = store_.path("records", fresh["id"]).filename().string();
    const std::string identifier = fresh["id"].get<std::string>();
    // Refuse a record that could not be read back, before anything is written.
    const Json written = record_from_bytes(content, identifier, "records");
    if (!folder_) folder_ = fs::open_folder(folder_path_);
    const std::string temp = ".tmp-" + identifier + ".part";
    if (fs::stamp(folder_path_ / name)) {
      fs::remove_at(folder_, temp);  // left by an apply that stopped after the link
      finish(result, source, existing(source, item, fresh["id"]));
      return;
    }
    const Path temp_path = folder_path_ / temp;
    fs::Fd file;
    try {
      file = fs::create_file_at(folder_, temp, 0600, temp_path);
    } catch (const AlreadyExists&) {
      // Only an apply makes this name, and applies take turns: it is one that stopped.
      fs::remove_at(folder_, temp);
      file = fs::create_file_at(folder_, temp, 0600, temp_path);
    }
    try {
      fs::write_all(file.get(), content, temp_path);
    } catch (...) {
      file = fs::Fd();
      fs::remove_at(folder_, temp);
      throw;
    }
    keys_.insert(source);
    keys_.insert(identifier);
    created_.push_back(Created{result, source, &item, name, temp, written["revision"]});
    bytes_ += content.size();
    if (finished_.size() + created_.size() >= ITEMS || bytes_ >= BYTES) flush();
  }

  // Makes the batch durable and remembered. Items that fail on the way get their failure as
  // result; the others keep theirs.
  void flush() {
    if (!created_.empty()) _link();
    keys_.clear();
    if (finished_.empty()) return;
    std::vector<Finished> finished = std::move(finished_);
    finished_.clear();
    try {
      if (!journal_.broken()) {
        std::string lines;
        for (const auto& item : finished)
          lines += json::line(Json{{"source", item.source}, {"entry", item.entry}}) + "\n";
        journal_.append(lines);
        for (auto& item : finished) mapped_->set(item.source, std::move(item.entry));
      } else {
        // Rare: lines that could not be taken back stay in the journal, so the whole mapping
        // goes to the mapping file at once.
        const Json before = mapping_;
        for (const auto& item : finished) mapped_->set(item.source, item.entry);
        try {
          _atomic(mapping_file_, mapping_);
        } catch (...) {
          mapped_.reset();
          mapping_ = before;
          mapped_.emplace(mapping_);
          throw;
        }
      }
    } catch (const Failure& failure) {
      for (const auto& item : finished) fail(results_[item.result], failure);
    }
  }

  // True when this apply changed the journal, which must then be folded.
  bool journal_changed() const { return journal_.written() || journal_.broken(); }

 private:
  struct Finished {
    std::size_t result;
    std::string source;
    Json entry;
  };
  struct Created {
    std::size_t result;
    std::string source;
    const Json* item;
    std::string name, temp;
    Json revision;
  };

  // The record already in place under an item's identifier, as the mapping entry to remember.
  Json existing(const std::string& source, const Json& item, const Json& identifier) {
    const Json record = store_.read(identifier);
    if (!carries_item(record, source, item, /*title_trimmed=*/false))
      throw RevisionConflict("Import ID already exists with different data");
    return mapping_entry(item, record["id"], record["revision"]);
  }

  // Makes the batch's temporaries durable and links each to its record name.
  void _link() {
    std::vector<Created> created = std::move(created_);
    created_.clear();
    bytes_ = 0;
    std::vector<Finished> linked;
    try {
      fs::sync_file_system(folder_, folder_path_);
      // New records appear while no writer of the vault is between its read and its write.
      FileLock write_lock = store_._write_guard();
      for (const auto& item : created) {
        const Json identifier = item.name.substr(0, item.name.size() - 3);
        try {
          fs::link_at(folder_, item.temp, item.name, folder_path_ / item.name);
          linked.push_back(Finished{item.result, item.source,
                                    mapping_entry(*item.item, identifier, item.revision)});
        } catch (const AlreadyExists&) {
          // Made meanwhile by another writer: kept, and taken only if it is this item's.
          fs::remove_at(folder_, item.temp);
          try {
            finished_.push_back(
                Finished{item.result, item.source, existing(item.source, *item.item, identifier)});
          } catch (const Failure& failure) {
            fail(results_[item.result], failure);
          }
          continue;
        } catch (const Failure& failure) {
          fail(results_[item.result], failure);
        }
        fs::remove_at(folder_, item.temp);
      }
    } catch (const Failure& failure) {
      for (const auto& item : created) {
        fs::remove_at(folder_, item.temp);
        fail(results_[item.result], failure);
      }
      return;
    }
    try {
      fs::sync(folder_.get(), folder_path_);
    } catch (const Failure& failure) {
      // Linked, but perhaps not durably: not remembered; the next apply recognises them.
      for (const auto& item : linked) fail(results_[item.result], failure);
      return;
    }
    for (auto& item : linked) finished_.push_back(std::move(item));
  }

  Store& store_;
  Json& mapping_;
  Json& results_;
  std::optional<json::ObjectIndex> mapped_;
  Path mapping_file_;
  Journal journal_;
  Path folder_path_;
  fs::Fd folder_;
  std::vector<Finished> finished_;
  std::vector<Created> created_;
  std::set<std::string> keys_;
  std::size_t bytes_ = 0;
};

}  // namespace

Json Files::import_preview(const Json& path, const Json& collection) {
  if (!collection.is_null()) {
    const Json collections = store.collections_list();
    if (!collection.is_string() ||
        std::none_of(collections.begin(), collections.end(),
                     [&](const Json& known) { return known.value("id", Json()) == collection; }))
      throw InvalidRequest("Unknown collection");
  }
  const Candidates candidates = import_paths(path, root);
  Json mapping = read_mapping(root / IMPORTS);
  // Looked up once per row: an index keeps a mapping of many sources from costing a search each.
  json::ObjectIndex mapped(mapping);

  Json items = Json::array();
  Json errors = Json::array();
  std::size_t total = 0;
  for (const auto& [candidate, relative] : candidates.files) {
    try {
      const Path file = _local(candidate);
      if (within(fs::resolve(file), root)) {
        errors.push_back(error_entry(relative, 0, "skipped", "TSL vault excluded from import"));
        continue;
      }
      const std::string extension = lower(file.extension().string());
      if (extension != ".md" && extension != ".markdown" && extension != ".json" &&
          extension != ".csv") {
        errors.push_back(error_entry(relative, 0, "skipped", "Unsupported file type"));
        continue;
      }
      const auto stamp = fs::stamp(file);
      const std::size_t size = stamp ? static_cast<std::size_t>(stamp->size) : 0;
      if (size > MAX_IMPORT_FILE) throw InvalidRequest("Import file exceeds 4 MiB");
      total += size;
      if (total > MAX_IMPORT_TOTAL) throw InvalidRequest("Import exceeds 64 MiB total");

      const std::string bytes = _bytes(file, MAX_IMPORT_FILE);
      const std::string digest = _hash(bytes);
      const std::string content = decode(bytes);
      const std::string stem = file.stem().string();
      std::vector<Row> rows;
      if (extension == ".json")
        rows = json_rows(content);
      else if (extension == ".csv")
        rows = csv_rows(content);
      else
        rows.push_back(markdown_row(content, stem));
      if (rows.size() + items.size() > MAX_FILES)
        throw InvalidRequest("Import exceeds 5000 records");

      const bool numbered = rows.size() > 1 || extension == ".csv";
      for (std::size_t n = 1; n <= rows.size(); ++n) {
        const Json& row = rows[n - 1].value;
        try {
          if (!rows[n - 1].error.empty()) throw InvalidRequest(rows[n - 1].error);
          if (!row.is_object()) {
            errors.push_back(error_entry(relative, n, "skipped", "Expected an object"));
            continue;
          }
          Json title = stem + " " + std::to_string(n);
          for (const char* name : {"title", "name"}) {
            if (const Json* given = member(row, name); !absent(given)) {
              title = title_text(*given);
              break;
            }
          }
          Json body;
          for (const char* name : {"body", "content"}) {
            if (const Json* given = member(row, name); !absent(given)) {
              body = *given;
              break;
            }
          }
          if (body.is_null()) body = json::vault(row);
          if (!body.is_string() || text::is_blank(body.get_ref<const std::string&>())) {
            errors.push_back(error_entry(relative, n, "skipped", "Empty body"));
            continue;
          }
          Json tags = tags_of(row);
          const std::string source =
              numbered ? file.string() + std::string(ROW_MARK) + std::to_string(n) : file.string();

          Json identifier = record_id(source);
          Json revision;
          std::string action;
          if (const Json* entry = mapped.find(source)) {
            identifier = entry->value("id", Json());
            if (fs::stamp(store.path("records", identifier))) {
              revision = store.read(identifier)["revision"];
              if (entry->value("hash", Json()) == digest)
                action = "unchanged";
              else
                action = revision == entry->value("revision", Json()) ? "update" : "conflict";
            } else {
              action = fs::stamp(store.path("archive", identifier)) ? "archived" : "missing-record";
            }
          } else if (fs::stamp(store.path("archive", identifier))) {
            action = "archived";
          } else {
            action = fs::stamp(store.path("records", identifier)) ? "conflict" : "create";
          }

          Json item = Json::object();
          item["source"] = source;
          item["path"] = file.string();
          item["relative"] = relative;
          item["sha256"] = digest;
          item["id"] = std::move(identifier);
          item["title"] = std::move(title);
          item["body"] = std::move(body);
          item["tags"] = std::move(tags);
          item["collection"] = collection;
          item["import_data"] = row;
          item["action"] = action;
          item["revision"] = std::move(revision);
          items.push_back(std::move(item));
        } catch (const Failure& failure) {
          errors.push_back(error_entry(relative, n, "error", failure.message()));
        }
      }
    } catch (const Failure& failure) {
      errors.push_back(error_entry(relative, 0, "error", failure.message()));
    }
  }

  // Links resolve against earlier imports under this base and, winning over them, this one.
  std::map<std::string, std::string> table;
  for (const auto& [key, entry] : mapping.items()) {
    const Json* id = member(entry, "id");
    if (split_row(key).second || id == nullptr || !id->is_string()) continue;
    const Path mapped(key);
    if (mapped != candidates.base && within(mapped, candidates.base))
      table[relative_text(mapped, candidates.base)] = id->get<std::string>();
  }
  for (const auto& item : items)
    if (!split_row(item["source"].get<std::string>()).second)
      table[item["relative"].get<std::string>()] = item["id"].get<std::string>();

  std::set<std::string> planned;
  for (auto& item : items) {
    item["body"] =
        rewrite_links(item["body"].get<std::string>(), item["relative"].get<std::string>(), table);
    item["content_hash"] = content_hash(item["title"], item["body"], item["tags"], collection);
    const std::string& source = item["source"].get_ref<const std::string&>();
    planned.insert(source);
    // A file that did not change can still produce other content: a link target or the
    // collection may differ since the last apply.
    const Json* entry = mapped.find(source);
    if (entry != nullptr && item["action"] == "unchanged" &&
        entry->value("content_hash", Json()) != item["content_hash"])
      item["action"] = entry->value("revision", Json()) == item["revision"] ? "update" : "conflict";
    // A record the mapping does not name yet that holds exactly this item was made by an apply
    // that stopped before it remembered it: applying creates nothing over it, only remembers it.
    if (entry == nullptr && item["action"] == "conflict" && left_by_apply(store, item))
      item["action"] = "create";
  }

  Json missing = Json::array();
  const std::string prefix = candidates.base.string() + "/";
  for (const auto& [key, entry] : mapping.items()) {
    if (!key.starts_with(prefix) || planned.count(key) || exists(split_row(key).first)) continue;
    missing.push_back(
        Json{{"source", key}, {"id", entry.value("id", Json())}, {"action", "missing-source"}});
  }

  const std::string plan_id = plan_identifier();
  Json plan = Json::object();
  plan["id"] = plan_id;
  plan["created_at"] = now();
  plan["base"] = candidates.base.string();
  plan["items"] = items;
  plan["errors"] = errors;
  plan["missing_sources"] = missing;
  _atomic(_dir(PLANS) / (plan_id + ".json"), plan);

  Json listed = Json::array();
  for (auto& item : items) {
    Json entry = Json::object();
    for (auto& [key, value] : item.items())
      if (key != "body" && key != "import_data") entry[key] = std::move(value);
    const std::string& body = item["body"].get_ref<const std::string&>();
    std::size_t end = 0;
    for (std::size_t n = 0; n < SNIPPET && end < body.size(); ++n) text::next_code_point(body, end);
    entry["snippet"] = body.substr(0, end);
    listed.push_back(std::move(entry));
  }
  Json response = Json::object();
  response["plan_id"] = plan_id;
  response["items"] = std::move(listed);
  response["errors"] = std::move(errors);
  response["missing_sources"] = std::move(missing);
  response["requires_apply"] = true;
  return response;
}

Json Files::sync_preview(const Json& path, const Json& collection) {
  return import_preview(path, collection);
}

Json Files::import_apply(const Json& plan_id) {
  if (!valid_plan_identifier(plan_id)) throw InvalidRequest("Invalid plan ID");
  const Json plan =
      read_json_file(root / PLANS / (plan_id.get<std::string>() + ".json"), MAX_STATE_FILE);
  const Json* items = member(plan, "items");
  if (items == nullptr || !items->is_array()) throw InvalidRequest("Invalid import plan");

  FileLock lock = _lock(".imports.lock");
  const Path folder = _dir(IMPORTS);
  const Path mapping_file = folder / "mapping.json";
  const Path journal_file = folder / "mapping.journal";
  Json mapping = read_mapping(folder);
  // A journal left by an apply that stopped is folded first: its last line may be cut short, and
  // this apply's lines must not follow it.
  if (fs::stamp(journal_file)) fold(mapping_file, journal_file, mapping);
  Json results = Json::array();
  ApplyBatch batch(store, mapping, results, mapping_file, journal_file);

  for (const auto& item : *items) {
    // Results are kept by position: a batch sets those of its items that fail on the way.
    const std::size_t index = results.size();
    results.push_back(Json::object());
    Json& result = results.back();
    result["id"] = item.is_object() ? item.value("id", Json()) : Json();
    try {
      const std::string& source = plan_text(item, "source");
      const Path file = _local(plan_text(item, "path"));
      const auto stamp = fs::stamp(file);
      if (stamp && static_cast<std::size_t>(stamp->size) > MAX_IMPORT_FILE)
        throw RevisionConflict("Source exceeds limit since preview");
      if (_hash(_bytes(file, MAX_IMPORT_FILE)) != plan_text(item, "sha256"))
        throw RevisionConflict("Source changed since preview; preview again");
      const std::string& action = plan_text(item, "action");
      if (action != "create" && action != "update" && action != "unchanged")
        throw RevisionConflict("Preview reports " + action);

      // An item that meets a source or record of the batch (a plan naming one twice) sees it
      // durable and remembered first.
      if (batch.holds(source) || (result["id"].is_string() && batch.holds(result["id"])))
        batch.flush();
      const Json* entry = batch.find(source);
      if (entry != nullptr && entry->value("id", Json()).is_string() &&
          batch.holds(entry->value("id", Json()))) {
        batch.flush();
        entry = batch.find(source);
      }
      if (entry != nullptr && entry->value("hash", Json()) == plan_member(item, "sha256") &&
          entry->value("content_hash", Json()) == plan_member(item, "content_hash")) {
        const Json record = store.read(entry->value("id", Json()));
        result["id"] = record["id"];
        result["status"] = "unchanged";
        continue;
      }

      Json metadata = Json::object();
      metadata["import_source"] = source;
      metadata["import_hash"] = plan_member(item, "sha256");
      const Json* data = member(item, "import_data");
      metadata["import_data"] = data && !data->is_null() ? *data : Json::object();
      if (const Json* collection = member(item, "collection"); collection && !collection->is_null())
        metadata["collection"] = *collection;

      if (entry != nullptr) {
        const Json identifier = entry->value("id", Json());
        Json current = store.read(identifier);
        const Json& revision = current["revision"];
        Json record;
        if (revision == entry->value("revision", Json()) &&
            revision == plan_member(item, "revision")) {
          metadata["tags"] = plan_member(item, "tags");
          record = store.update(identifier, revision, plan_member(item, "title"),
                                plan_member(item, "body"), metadata);
        } else if (carries_item(current, source, item, /*title_trimmed=*/true)) {
          record = std::move(current);
        } else {
          throw RevisionConflict("Human or another agent edited the imported note");
        }
        result["id"] = record["id"];
        result["status"] = "updated";
        batch.finish(index, source, mapping_entry(item, record["id"], record["revision"]));
      } else {
        Json fresh = Json::object();
        fresh["id"] = plan_member(item, "id");
        fresh["title"] = plan_member(item, "title");
        fresh["body"] = plan_member(item, "body");
        fresh["source"] = "file:" + source;
        fresh["kind"] = "research";
        fresh["certainty"] = "reported";
        fresh["tags"] = plan_member(item, "tags");
        fresh["links"] = Json::array();
        fresh["created_at"] = now();
        for (auto& [key, value] : metadata.items()) fresh[key] = value;
        result["id"] = fresh["id"];
        result["status"] = "created";
        batch.create(index, source, item, fresh);
      }
    } catch (const Failure& failure) {
      fail(result, failure);
    }
  }
  // Every item reported finished is durable, and remembered, before the apply returns.
  batch.flush();

  if (batch.journal_changed()) {
    try {
      fold(mapping_file, journal_file, mapping);
    } catch (const Failure&) {
      // Every finished item is already on disk, in the journal or the mapping file, which the next
      // preview and apply read; the fold only saves them reading the journal.
    }
  }

  Json response = Json::object();
  response["plan_id"] = plan_id;
  response["results"] = std::move(results);
  response["errors"] = plan.value("errors", Json::array());
  response["missing_sources"] = plan.value("missing_sources", Json::array());
  return response;
}

}  // namespace tessalin
