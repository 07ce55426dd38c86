#pragma once
// Internal to the import: what its three parts share. Reading the sources
// (files_import_sources.cpp) turns the named files into rows; the plan (files_import_plan.cpp)
// turns rows into the items of a stored plan; the apply (files_import_apply.cpp) writes a plan's
// items and keeps the mapping of sources to records. Only files_import*.cpp include it.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessalin/files/files.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/platform/json.hpp"
#include "tessalin/platform/text.hpp"

namespace tessalin::import_internal {

namespace fs = platform::fs;
namespace json = platform::json;
namespace text = platform::text;
using Path = std::filesystem::path;

inline constexpr std::string_view ROW_MARK = "#row=";
inline constexpr std::string_view BOM = "\xEF\xBB\xBF";
// Plans hold every imported body in full, escaped; the mapping grows with every source. Both are
// our own files, bounded generously but never read without a bound.
inline constexpr std::size_t MAX_STATE_FILE = MAX_BACKUP;
inline constexpr const char* IMPORTS = ".imports";
inline constexpr const char* PLANS = ".imports/plans";

// ---- Reading the sources (files_import_sources.cpp) ----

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

// True when `path` is `folder` or lies below it; both absolute and without "..".
bool within(const Path& path, const Path& folder);

// Absent, null, false, zero and empty values do not count: the next choice is taken.
bool absent(const Json* value);

// The named member of an object, or null (also when `object` is no object).
const Json* member(const Json& object, const char* name);

// The text of a source file: UTF-8 without a leading byte-order mark. Throws InvalidRequest.
std::string decode(std::string bytes);

// The fenced code blocks of a body, each from the start of a line that opens it with "```" or
// "~~~" (after spaces or tabs) to the end of the next line that begins with the same mark; a fence
// never closed opens no block. Sorted, not overlapping. Neither titles nor link rewriting look
// inside them.
std::vector<std::pair<std::size_t, std::size_t>> fenced_blocks(std::string_view body);

// The one row of a Markdown file: title, body and tags from JSON front matter, else the first
// level-one heading outside code and outside front matter of another kind, else the file's stem.
Row markdown_row(const std::string& content, const std::string& stem);

// The rows of a JSON file: an array, an object's `records`, or the object itself.
std::vector<Row> json_rows(const std::string& content);

// The rows of a CSV file under its header row.
std::vector<Row> csv_rows(const std::string& content);

// The files an import reads: every file below a folder, the entries of a manifest, or one file.
Candidates import_paths(const Json& path, const Path& vault);

// ---- The mapping and the plan items, for the plan and the apply (files_import_apply.cpp) ----

// A JSON file of the import's own state, read within `limit` bytes.
Json read_json_file(const Path& path, std::size_t limit);

// The mapping of the vault: the mapping file, with the journal's lines read onto it.
Json read_mapping(const Path& folder);

// A member of a stored plan item; a plan edited by hand fails item by item (InvalidRequest
// "Invalid import plan").
const Json& plan_member(const Json& item, const char* name);
const std::string& plan_text(const Json& item, const char* name);

// True when a record already carries exactly what this item would write: the trace of an
// earlier apply of the same item that stopped before the mapping was saved.
bool carries_item(const Json& record, const std::string& source, const Json& item,
                  bool title_trimmed);

}  // namespace tessalin::import_internal
