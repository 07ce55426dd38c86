// Reading the sources of an import: the files a path names (a folder, a manifest or one file),
// and the rows of each by format (Markdown, JSON, CSV).

#include <csv.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "tessalin/errors.hpp"
#include "tessalin/files/files.hpp"
#include "tessalin/files/files_import_internal.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/platform/text.hpp"

namespace tessalin {

using namespace import_internal;

namespace {

// ---- Rows by format ----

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

// ---- Listing the files ----

bool ends_with_folded(std::string_view name, std::string_view suffix) {
  if (name.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), name.end() - suffix.size(), [](char a, char b) {
    return a == static_cast<char>(std::tolower(static_cast<unsigned char>(b)));
  });
}

// A leading "~" becomes the home folder, as _local will read it.
Path expand_home(const std::string& path) {
  if (path != "~" && !path.starts_with("~/")) return path;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return path;
  return Path(home) / path.substr(std::min<std::size_t>(path.size(), 2));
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

}  // namespace

namespace import_internal {

bool within(const Path& path, const Path& folder) {
  auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return f == folder.end() || (std::next(f) == folder.end() && f->empty());
}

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

std::string decode(std::string bytes) {
  if (std::string_view(bytes).starts_with(BOM)) bytes.erase(0, BOM.size());
  if (!text::valid_utf8(bytes)) throw InvalidRequest("File is not valid UTF-8");
  return bytes;
}

// ---- Rows by format ----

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

// ---- Listing the files ----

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

}  // namespace import_internal

}  // namespace tessalin
