/*
 * Stores records as text files, JSON front matter followed by a body, and searches them through an
 * in-memory cache of normalized text. Writing turns a record into text, checks that the text would
 * read back, creates the file and returns what a fresh read gives. Reading runs the path checks,
 * then UTF-8, line ends and front matter, and adds the body and a revision hashed over the text
 * with LF line ends. Search and all_records first bring the cache in line with the records folder,
 * re-reading files whose stamp changed, and hold one mutex while they use its entries.
 */
#include "tessalin/store/store.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <ctime>
#include <utility>

#include "tessalin/errors.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/text.hpp"

namespace tessalin {

namespace fs = platform::fs;
namespace text = platform::text;

namespace {

constexpr std::array<std::string_view, 3> FOLDERS = {"records", "proposals", "archive"};
// The first match ends the front matter, so a body may contain the same line. The front matter
// cannot contain it inside a value, because JSON writes a line break in a string as an escape.
constexpr std::string_view SEPARATOR = "\n---\n";
constexpr std::string_view OPENING = "---\n";
constexpr std::size_t MAX_IDENTIFIER = 100;
constexpr std::int64_t MAX_SEARCH_LIMIT = 50;

bool known_folder(std::string_view folder) {
  return std::find(FOLDERS.begin(), FOLDERS.end(), folder) != FOLDERS.end();
}

bool is_text(const Json& value) { return value.is_string(); }

bool is_string_list(const Json& value) {
  if (!value.is_array()) return false;
  return std::all_of(value.begin(), value.end(), [](const Json& item) { return item.is_string(); });
}

// Checks the front matter of a record file; `text` has LF line ends. Gives the front matter and
// where the body begins.
Json validate_front_matter(std::string_view text, const std::string& identifier,
                           std::string_view folder, std::size_t& body_at) {
  Json record = parse_record_text(text);
  // parse_record_text has already thrown if the separator is missing, so find() succeeds here. For
  // "---\n{}\n---\nHi" the separator starts at 6 and is 5 long, which puts the body at 11.
  body_at = text.find(SEPARATOR) + SEPARATOR.size();

  // A file copied or renamed by hand is caught here: b.md whose metadata says "a" is refused, so
  // one ID cannot be read from two files in a folder.
  if (!record.is_object() || !record.contains("id") || record["id"] != identifier)
    throw InvalidRequest("Record metadata ID must match its filename");
  for (const char* field : {"title", "source", "created_at"}) {
    auto found = record.find(field);
    if (found == record.end() || !is_text(*found) ||
        text::is_blank(found->get_ref<const std::string&>()))
      throw InvalidRequest(std::string("Record requires text ") + field);
  }
  // These may be absent, but when present they must be lists of strings, because join_folded takes
  // string references to the items without checking.
  for (const char* field : {"tags", "links", "aliases", "sources", "attachments"}) {
    auto found = record.find(field);
    if (found != record.end() && !is_string_list(*found))
      throw InvalidRequest(std::string("Record ") + field + " must be a list of strings");
  }
  // Proposals may still lack a kind and certainty; in the other folders both must be text.
  if (folder != "proposals") {
    auto kind = record.find("kind");
    auto certainty = record.find("certainty");
    if (kind == record.end() || !kind->is_string() || certainty == record.end() ||
        !certainty->is_string())
      throw InvalidRequest("Record kind and certainty must be text");
  }
  return record;
}

// Checks the front matter of a record file and builds the record. `text` is the file text with
// LF line ends, over which the revision is computed.
Json validate_record(std::string_view text, const std::string& identifier,
                     std::string_view folder) {
  std::size_t body_at = 0;
  Json record = validate_front_matter(text, identifier, folder, body_at);
  // Body and revision are set after parsing, so members of those names in the front matter are
  // overwritten by the real ones.
  record["body"] = std::string(text.substr(body_at));
  record["revision"] = platform::crypto::sha256_hex(text);
  return record;
}

// Joins the items and normalizes once. The space between them keeps a term from matching across
// two items: "ab" and "cd" become "ab cd", which does not contain "bc".
std::string join_folded(const Json& record, const char* field) {
  auto found = record.find(field);
  if (found == record.end()) return "";
  std::string joined;
  for (const auto& item : *found) {
    if (!joined.empty()) joined += ' ';
    joined += item.get_ref<const std::string&>();
  }
  return normalize(joined);
}

// Substring test with glibc's memmem, which is much faster than a naive scan on long bodies.
bool contains(const std::string& haystack, const std::string& needle) {
  return ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

std::vector<std::string> split_terms(const std::string& folded) {
  std::vector<std::string> terms;
  std::size_t start = 0;
  while (start < folded.size()) {
    auto end = folded.find(' ', start);
    if (end == std::string::npos) end = folded.size();
    // Runs of spaces produce no empty terms: in "a  b" the second space gives end == start and is
    // skipped, leaving "a" and "b". An empty query gives no terms at all.
    if (end > start) terms.emplace_back(folded, start, end - start);
    start = end + 1;
  }
  return terms;
}

}  // namespace

std::string normalize(std::string_view value) { return text::normalize(value); }

std::string now() {
  using namespace std::chrono;
  // Whole seconds and the rest are split because strftime has no format for fractions. The
  // fraction is left out when it is zero: 250 microseconds past noon gives
  // "12:00:00.000250+00:00", noon exactly gives "12:00:00+00:00". Code that parses these stamps
  // must accept both lengths.
  auto micros = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  auto fraction = static_cast<long>(micros % 1000000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char buffer[40];
  std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &utc);
  std::string stamp(buffer, n);
  if (fraction != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, ".%06ld", fraction);
    stamp += digits;
  }
  return stamp + "+00:00";
}

bool valid_identifier(std::string_view identifier) {
  if (identifier.empty() || identifier.size() > MAX_IDENTIFIER) return false;
  // Identifiers become file names. With no dot or slash allowed, "../x" is refused and a name
  // cannot lead out of its folder or start with the dot that the listings skip.
  return std::all_of(identifier.begin(), identifier.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

std::string record_text(const Json& record) {
  Json metadata = Json::object();
  for (const auto& [key, value] : record.items()) {
    // The body goes after the separator, and the revision is computed again on each read, so
    // neither belongs in the stored metadata.
    if (key != "body" && key != "revision") metadata[key] = value;
  }
  // Throws if the body is missing or not text; write_new checks this first to give its own error.
  const auto& body = record.at("body").get_ref<const std::string&>();
  std::string out;
  out.reserve(body.size() + 512);
  out += OPENING;
  out += platform::json::vault(metadata);
  out += SEPARATOR;
  out += body;
  return out;
}

Json parse_record_text(std::string_view text) {
  auto split = text.find(SEPARATOR);
  if (split == std::string_view::npos)
    throw InvalidRequest("Record file has no front matter separator");
  std::string_view head = text.substr(0, split);
  // The opening line is optional: a file that starts directly with the JSON is read the same way.
  if (head.substr(0, OPENING.size()) == OPENING) head.remove_prefix(OPENING.size());
  try {
    return platform::json::parse(head);
  } catch (const InvalidRequest&) {
    throw InvalidRequest("Record front matter is not valid JSON");
  }
}

namespace {

// The checks after UTF-8: line ends, then the front matter.
Json lf_front_matter(std::string_view& text, std::string& scratch, const std::string& identifier,
                     std::string_view folder, std::size_t& body_at) {
  // Most files have LF line ends already and need no second copy.
  if (text.find('\r') != std::string_view::npos) {
    scratch = text::to_lf(text);
    text = scratch;
  }
  return validate_front_matter(text, identifier, folder, body_at);
}

}  // namespace

Json record_front_matter(std::string& bytes, const std::string& identifier, std::string_view folder,
                         std::size_t& body_at) {
  if (!text::valid_utf8(bytes)) throw InvalidRequest("Record file is not valid UTF-8");
  std::string_view text = bytes;
  std::string converted;
  Json front = lf_front_matter(text, converted, identifier, folder, body_at);
  // Equal pointers mean a conversion took place. The caller then gets the LF text in `bytes`, so
  // that body_at fits it; without this step, each CR dropped before the body would shift the
  // offset.
  if (text.data() == converted.data()) bytes = std::move(converted);
  return front;
}

Json record_front_matter(std::string_view& text, std::string& scratch,
                         const std::string& identifier, std::string_view folder,
                         std::size_t& body_at) {
  // Up to the separator; a text without one (or with CR line ends) is checked whole.
  const std::size_t split = text.find(SEPARATOR);
  // When there is no separator, split is npos and substr covers the whole text. Otherwise the
  // bytes after the separator are not checked for UTF-8 here, unlike in the overload above.
  if (!text::valid_utf8(text.substr(0, split)))
    throw InvalidRequest("Record file is not valid UTF-8");
  return lf_front_matter(text, scratch, identifier, folder, body_at);
}

Json record_from_bytes(std::string bytes, const std::string& identifier, std::string_view folder) {
  std::size_t body_at = 0;
  Json record = record_front_matter(bytes, identifier, folder, body_at);
  // `bytes` now has LF line ends, so body and hash match what validate_record computes, and a file
  // saved with CRLF keeps the revision of its LF twin.
  record["body"] = bytes.substr(body_at);
  record["revision"] = platform::crypto::sha256_hex(bytes);
  return record;
}

Store::Store(const std::filesystem::path& root) : root_(fs::resolve(root)) {
  // root_ is resolved before the folders are appended, which lets path() detect a swapped folder
  // by comparing it with its resolved form. The link test comes before make_dirs, so a linked
  // folder is refused rather than used.
  for (auto folder : FOLDERS) {
    auto path = root_ / folder;
    if (fs::is_symlink(path)) throw InvalidRequest("Store folders cannot be symlinks");
    fs::make_dirs(path);
  }
}

std::filesystem::path Store::path(std::string_view folder, const Json& identifier) const {
  if (!known_folder(folder)) throw InvalidRequest("Invalid record folder");
  if (!identifier.is_string() || !valid_identifier(identifier.get_ref<const std::string&>()))
    throw InvalidRequest("Invalid ID");
  auto base = root_ / folder;
  auto candidate = base / (identifier.get<std::string>() + ".md");
  // The second test catches a record folder that has become a link since the store was opened.
  if (fs::is_symlink(candidate) || fs::resolve(base) != base) throw InvalidRequest("Unsafe path");
  return candidate;
}

Json Store::read(const Json& identifier, std::string_view folder) const {
  auto file = path(folder, identifier);
  // The open refuses a link that appears after the path check.
  return record_from_bytes(fs::read_file(file, /*no_follow=*/true), identifier.get<std::string>(),
                           folder);
}

Json Store::write_new(std::string_view folder, const Json& record) {
  if (!record.is_object()) throw TypeFailure("Record must be an object");
  auto file = path(folder, record.contains("id") ? record["id"] : Json());
  auto body = record.find("body");
  if (body == record.end() || !body->is_string()) throw TypeFailure("Record requires text body");
  // A revision passed in by the caller is dropped here; the one returned comes from the final
  // read.
  std::string content = record_text(record);
  // Refuse a record that could not be read back, before anything is written.
  validate_record(text::to_lf(content), record["id"].get<std::string>(), folder);
  // Exclusive creation makes an existing record with this ID an error instead of overwriting it.
  fs::create_exclusive(file, content, 0600);
  return read(record["id"], folder);
}

std::vector<const Store::CacheEntry*> Store::_refresh_cache() {
  // The caller must hold search_mutex_. The returned pointers lead into cache_ and are good until
  // the next refresh, which may erase or rewrite entries.
  auto base = root_ / "records";
  auto listed = fs::list_stamped(base, [](std::string_view name) {
    return name.size() > 3 && name[0] != '.' && name.substr(name.size() - 3) == ".md";
  });
  for (auto& entry : listed) entry.name.resize(entry.name.size() - 3);  // the identifier
  // The walk below needs the listing in the same order as the cache keys; out of order, it would
  // erase entries that still have a file.
  std::sort(listed.begin(), listed.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });

  // One walk over the sorted listing and the sorted cache: entries the listing skips are gone.
  std::vector<const CacheEntry*> entries;
  entries.reserve(listed.size());
  auto cached = cache_.begin();
  // With a, c, d cached and a, b, d listed: a is compared by stamp, b is inserted before c, c is
  // erased on reaching d, and d is compared. Each side is passed once.
  for (const auto& file : listed) {
    while (cached != cache_.end() && cached->first < file.name) cached = cache_.erase(cached);
    if (cached == cache_.end() || cached->first != file.name) {
      cached = cache_.emplace_hint(cached, file.name, CacheEntry{});
    } else if (cached->second.stamp == file.stamp) {
      entries.push_back(&(cached++)->second);
      continue;
    }
    // New or changed. The stamp was taken before the read, so a change racing the read is seen
    // on the next search.
    Json record = read(file.name);
    CacheEntry& entry = cached->second;
    entry.stamp = file.stamp;
    entry.title = normalize(record["title"].get_ref<const std::string&>());
    entry.aliases = join_folded(record, "aliases");
    entry.tags = join_folded(record, "tags");
    entry.body = normalize(record["body"].get_ref<const std::string&>());
    // The move must come last, since the lines above still read from `record`.
    entry.record = std::move(record);
    ++cache_loads_;
    entries.push_back(&(cached++)->second);
  }
  // What remains after the last listed name has no file any more.
  cache_.erase(cached, cache_.end());
  return entries;
}

Json Store::search(const Json& query, const Json& limit) {
  // A large unsigned limit is compared as unsigned first, before the conversion to a signed
  // number. Both ends are included: 1 and 50 pass, 0 and 51 fail.
  if (!query.is_string() || !limit.is_number_integer() ||
      (limit.is_number_unsigned() && limit.get<std::uint64_t>() > MAX_SEARCH_LIMIT) ||
      limit.get<std::int64_t>() < 1 || limit.get<std::int64_t>() > MAX_SEARCH_LIMIT)
    throw InvalidRequest("query must be text; limit must be 1–50");
  const std::string folded_query = normalize(query.get_ref<const std::string&>());
  const auto terms = split_terms(folded_query);
  const auto wanted = static_cast<std::size_t>(limit.get<std::int64_t>());

  // Held until the results have been copied, because the matches point into the cache.
  std::lock_guard<std::mutex> guard(search_mutex_);
  const auto entries = _refresh_cache();

  std::vector<std::pair<long, const CacheEntry*>> matches;
  for (const CacheEntry* entry : entries) {
    long score = 0;
    bool all_found = true;
    // Every term must occur somewhere, though different terms may be found in different fields.
    // With no terms each record matches with score 0, so an empty query returns the first records
    // by identifier.
    for (const auto& term : terms) {
      bool in_title = contains(entry->title, term);
      bool in_aliases = contains(entry->aliases, term);
      bool in_tags = contains(entry->tags, term);
      bool in_body = contains(entry->body, term);
      if (!(in_title || in_aliases || in_tags || in_body)) {
        all_found = false;
        break;
      }
      // The weights add up per term. For the query "solar", a record titled "Solar" with the word
      // in its body gets 12 + 1, plus 24 for the exact title, 37 in all; one with the word only in
      // its tags gets 6.
      score += 12 * in_title + 8 * in_aliases + 6 * in_tags + 1 * in_body;
    }
    if (!all_found) continue;
    if (!terms.empty() && folded_query == entry->title) score += 24;
    matches.emplace_back(score, entry);
  }
  // Entries come in identifier order, so a stable sort by score keeps ties by identifier.
  std::stable_sort(matches.begin(), matches.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  Json results = Json::array();
  for (std::size_t i = 0; i < matches.size() && i < wanted; ++i)
    results.push_back(matches[i].second->record);
  return results;
}

std::vector<Json> Store::all_records() {
  // The mutex is not recursive, so neither this nor search may be called while it is held. The
  // records are copied so that callers such as schema_define can go through them after it is
  // released.
  std::lock_guard<std::mutex> guard(search_mutex_);
  const auto entries = _refresh_cache();
  std::vector<Json> records;
  records.reserve(entries.size());
  for (const CacheEntry* entry : entries) records.push_back(entry->record);
  return records;
}

// Counts files read into the cache since the store was created, not lookups; it stands still when
// a refresh finds nothing changed.
std::size_t Store::cache_loads() const { return cache_loads_; }

// Keep the returned lock in a named variable for as long as it is needed; an unnamed temporary is
// destroyed at the end of its statement.
FileLock Store::_file_lock(const std::string& name) const { return FileLock(root_, name); }
FileLock Store::_write_guard() const { return _file_lock(".write.lock"); }
FileLock Store::_model_lock() const { return _file_lock(".model.lock"); }

}  // namespace tessalin
