// The plan of an import: the sources' rows become items (title, body with its links rewritten,
// tags, the action an apply would take), stored as a plan for the apply and listed for review.

#include <algorithm>
#include <boost/url/pct_string_view.hpp>
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "tessalin/errors.hpp"
#include "tessalin/files/files.hpp"
#include "tessalin/files/files_import_internal.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/platform/text.hpp"
#include "tessalin/store/store.hpp"

namespace tessalin {

using namespace import_internal;

namespace {

constexpr std::size_t SNIPPET = 240;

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

std::string lower(std::string value) {
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return value;
}

std::string relative_text(const Path& path, const Path& base) {
  return path.lexically_relative(base).generic_string();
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

// ---- The plan ----

std::string plan_identifier() {
  std::string uuid = platform::crypto::uuid4();
  uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
  return "plan-" + uuid;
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

}  // namespace tessalin
