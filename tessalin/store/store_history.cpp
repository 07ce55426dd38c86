// Reading the history that update leaves in .history/: listing, reading, comparing and restoring
// earlier versions of a record.
//
// A snapshot is named after the revision the record had before the update that stored it, so its
// digest proves that it is intact. Reading takes no lock (snapshots are written once and never
// changed); a restore is an ordinary update and takes `.write.lock` there.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tessalin/errors.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/diff.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/platform/json.hpp"
#include "tessalin/platform/text.hpp"
#include "tessalin/store/store.hpp"

namespace tessalin {

namespace fs = platform::fs;

namespace {

constexpr std::size_t VERSION_LENGTH = 64;
constexpr std::string_view SNAPSHOT_SUFFIX = ".md";

bool is_version(std::string_view text) {
  return text.size() == VERSION_LENGTH && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The version named by a file of .history/ when it is a snapshot of `identifier`, else empty.
// Only identifier + "-" + 64 hex digits + ".md" counts, so the snapshots of "notes-2024" never
// pass for those of "notes".
std::string snapshot_version(std::string_view name, std::string_view identifier) {
  const std::size_t expected = identifier.size() + 1 + VERSION_LENGTH + SNAPSHOT_SUFFIX.size();
  if (name.size() != expected || name.substr(0, identifier.size()) != identifier ||
      name[identifier.size()] != '-' ||
      name.substr(expected - SNAPSHOT_SUFFIX.size()) != SNAPSHOT_SUFFIX)
    return "";
  std::string_view version = name.substr(identifier.size() + 1, VERSION_LENGTH);
  return is_version(version) ? std::string(version) : "";
}

// Reads a snapshot file and checks it against its version. Unlike a live read, the field rules
// are not applied: the file was valid when it was live, and the digest shows it is unchanged.
Json read_snapshot(const fs::Path& file, const std::string& version) {
  std::string bytes = fs::read_file(file, /*no_follow=*/true);
  if (!platform::text::valid_utf8(bytes)) throw InvalidRequest("Record file is not valid UTF-8");
  std::string text = platform::text::to_lf(bytes);
  if (platform::crypto::sha256_hex(text) != version)
    throw InvalidRequest("History snapshot checksum mismatch");
  Json record = parse_record_text(text);
  if (!record.is_object()) throw InvalidRequest("Record front matter is not an object");
  record.erase("body");
  record.erase("revision");
  record["body"] = text.substr(text.find("\n---\n") + 5);
  record["revision"] = version;
  return record;
}

// A member that is present and not null, else nullptr.
const Json* present(const Json& record, const char* name) {
  auto found = record.find(name);
  return found == record.end() || found->is_null() ? nullptr : &*found;
}

Json history_entry(const Json& record, bool current) {
  Json entry = Json::object();
  entry["revision"] = record["revision"];
  entry["title"] = record.contains("title") ? record["title"] : Json();
  const Json* stamp = present(record, "updated_at");
  if (!stamp) stamp = present(record, "created_at");
  entry["updated_at"] = stamp ? *stamp : Json();
  const Json* actor = present(record, "updated_by");
  if (!actor) actor = present(record, "created_by");
  entry["actor"] = actor ? *actor : Json("unknown");
  entry["current"] = current;
  return entry;
}

// The lines that history_diff compares: the record in the vault layout, body as an ordinary
// member. A body with line feeds is one JSON string, so it stays one line.
std::vector<std::string> diff_lines(Json record) {
  record.erase("revision");
  std::string text = platform::json::vault(record);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.emplace_back(text, start);
      break;
    }
    lines.emplace_back(text, start, end - start);
    start = end + 1;
  }
  return lines;
}

void append_once(Json& list, const Json& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// What a restore sets from the version, and the value it sets where only the live record has the
// member (so that a member the version lacked does not survive the restore).
const std::vector<std::pair<const char*, Json>>& restored_members() {
  static const std::vector<std::pair<const char*, Json>> members = {
      {"kind", nullptr},
      {"tags", Json::array()},
      {"collection", nullptr},
      {"properties", Json::object()},
      {"status", "active"},
      {"evidence", Json::array()},
      {"relations", Json::array()},
      {"certainty", nullptr},
      {"contact", Json::object()},
      {"attachments", Json::array()},
      {"profile_image", nullptr},
      {"user_profile", Json::object()},
  };
  return members;
}

// The checked path of a snapshot.
fs::Path snapshot_path(const Store& store, const Json& identifier, const Json& version) {
  // The identifier gets the record path rule; the record itself need not exist.
  store.path("records", identifier);
  if (!version.is_string() || !is_version(version.get_ref<const std::string&>()))
    throw InvalidRequest("Invalid version hash");
  auto folder = store.root() / ".history";
  auto file = folder / (identifier.get<std::string>() + "-" + version.get<std::string>() + ".md");
  if (fs::is_symlink(folder) || fs::is_symlink(file)) throw InvalidRequest("Unsafe history path");
  return file;
}

}  // namespace

Json Store::history_read(const Json& identifier, const Json& version) {
  auto file = snapshot_path(*this, identifier, version);
  Json live = read(identifier);
  if (live["revision"] == version) return live;
  return read_snapshot(file, version.get<std::string>());
}

Json Store::history_list(const Json& identifier) {
  Json live = read(identifier);
  auto folder = root_ / ".history";
  if (fs::is_symlink(folder)) throw InvalidRequest("Unsafe history path");

  std::vector<std::string> versions;
  if (fs::stamp(folder)) {
    const auto& name = identifier.get_ref<const std::string&>();
    for (const auto& entry : fs::list_dir(folder)) {
      std::string version = snapshot_version(entry, name);
      if (!version.empty()) versions.push_back(std::move(version));
    }
  }
  // Snapshot names differ only in their versions, so sorting versions sorts the file names.
  std::sort(versions.begin(), versions.end());

  std::vector<Json> entries;
  entries.reserve(versions.size() + 1);
  const auto& live_revision = live["revision"].get_ref<const std::string&>();
  for (const auto& version : versions) {
    // As history_read, without reading the live record again for every snapshot.
    auto file = snapshot_path(*this, identifier, version);
    entries.push_back(
        history_entry(version == live_revision ? live : read_snapshot(file, version), false));
  }
  entries.push_back(history_entry(live, true));

  std::stable_sort(entries.begin(), entries.end(), [](const Json& a, const Json& b) {
    if (a["updated_at"] != b["updated_at"]) return a["updated_at"] > b["updated_at"];
    return a["revision"] > b["revision"];
  });
  Json result = Json::array();
  for (auto& entry : entries) result.push_back(std::move(entry));
  return result;
}

Json Store::history_diff(const Json& identifier, const Json& version) {
  Json earlier = history_read(identifier, version);
  Json live = read(identifier);
  const auto& current_revision = live["revision"].get_ref<const std::string&>();
  Json result = Json::object();
  result["identifier"] = identifier;
  result["from_revision"] = version;
  result["to_revision"] = current_revision;
  result["diff"] =
      platform::diff::unified_diff(diff_lines(earlier), diff_lines(live),
                                   version.get_ref<const std::string&>(), current_revision, 3);
  return result;
}

Json Store::history_restore(const Json& identifier, const Json& revision, const Json& version,
                            const Json& actor) {
  Json earlier = history_read(identifier, version);
  Json live = read(identifier);

  Json metadata = Json::object();
  for (const auto& [name, fallback] : restored_members()) {
    if (earlier.contains(name))
      metadata[name] = earlier[name];
    else if (live.contains(name))
      metadata[name] = fallback;
  }
  metadata["updated_by"] = _actor(actor);
  metadata["restored_from"] = version;
  Json sources = Json::array();
  if (auto found = live.find("sources"); found != live.end() && found->is_array())
    for (const auto& value : *found) append_once(sources, value);
  append_once(sources, live["source"]);
  if (auto found = earlier.find("source"); found != earlier.end()) append_once(sources, *found);
  metadata["sources"] = std::move(sources);

  auto member = [&](const char* name) {
    auto found = earlier.find(name);
    return found == earlier.end() ? Json() : *found;
  };
  return update(identifier, revision, member("title"), member("body"), metadata);
}

}  // namespace tessalin
