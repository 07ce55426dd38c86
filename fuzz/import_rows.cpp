// Markdown, JSON and CSV import through Files::import_preview. The first byte chooses: its value
// modulo 3 the file kind (.md, .json, .csv), (value / 3) modulo 2 whether the preview names the
// file or its folder, and 0xf0 and above that the plan is also applied. The rest is the file's
// bytes. A problem with the file's content becomes an entry of the preview's `errors`; only failure
// kinds may come out of the calls.
//
// The shared vault is never written to except for plans, so every item it previews is a "create".
// About one input in sixteen is also previewed, applied and previewed again in a fresh vault, where
// every record the apply created must show as "unchanged". Applying every input would cost most of
// the speed.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "tessalin/errors.hpp"
#include "tessalin/files/files.hpp"
#include "tessalin/platform/json.hpp"
#include "tessalin/platform/text.hpp"
#include "tessalin/store/store.hpp"

using namespace tessalin;
using Path = std::filesystem::path;

namespace {

const char* const EXTENSIONS[] = {".md", ".json", ".csv"};
const std::set<std::string> ACTIONS = {"create",   "update",   "unchanged",
                                       "conflict", "archived", "missing-record"};
const std::set<std::string> ERROR_STATUSES = {"skipped", "error"};
const std::set<std::string> RESULT_STATUSES = {"created", "updated", "unchanged", "conflict",
                                               "error"};
constexpr std::size_t SNIPPET = 240;

// True when the value is text: `prefix`, then `digits` lower-case hex digits.
bool hex_text(const Json& value, std::string_view prefix, std::size_t digits) {
  if (!value.is_string()) return false;
  const std::string_view text = value.get_ref<const std::string&>();
  if (!text.starts_with(prefix) || text.size() != prefix.size() + digits) return false;
  for (const char c : text.substr(prefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool text_member(const Json& object, const char* name) {
  return object.contains(name) && object[name].is_string();
}

// The shape every preview has, whatever the file held; returns the items by source.
std::map<std::string, Json> check_preview(const Json& preview) {
  fuzz::require(preview.is_object(), "the preview is an object");
  fuzz::require(hex_text(preview.value("plan_id", Json()), "plan-", 32),
                "the plan ID is plan- and 32 hex digits");
  fuzz::require(preview.value("requires_apply", Json()) == true, "a preview requires an apply");
  fuzz::require(preview.value("items", Json()).is_array() &&
                    preview.value("errors", Json()).is_array() &&
                    preview.value("missing_sources", Json()).is_array(),
                "items, errors and missing sources are arrays");

  std::map<std::string, Json> items;
  for (const Json& item : preview["items"]) {
    fuzz::require(item.is_object(), "an item is an object");
    fuzz::require(text_member(item, "action") && ACTIONS.count(item["action"].get<std::string>()),
                  "an item's action is a known one");
    fuzz::require(hex_text(item.value("sha256", Json()), "", 64) &&
                      hex_text(item.value("content_hash", Json()), "", 64),
                  "an item's hashes are 64 hex digits");
    fuzz::require(hex_text(item.value("id", Json()), "import-", 64),
                  "an item's ID is import- and 64 hex digits");
    fuzz::require(text_member(item, "title") && item.value("tags", Json()).is_array(),
                  "an item has a title text and a tags array");
    fuzz::require(!item.contains("body") && !item.contains("import_data"),
                  "the listing leaves out bodies and row data");
    const Json& snippet = item.value("snippet", Json());
    fuzz::require(snippet.is_string() &&
                      platform::text::valid_utf8(snippet.get_ref<const std::string&>()) &&
                      platform::text::length(snippet.get_ref<const std::string&>()) <= SNIPPET,
                  "the snippet is UTF-8 of at most 240 characters");
    fuzz::require(text_member(item, "source") &&
                      items.emplace(item["source"].get<std::string>(), item).second,
                  "each source appears once");
  }
  for (const Json& error : preview["errors"]) {
    fuzz::require(error.is_object() && text_member(error, "path") && text_member(error, "reason"),
                  "an error names its path and reason");
    fuzz::require(text_member(error, "status") &&
                      ERROR_STATUSES.count(error["status"].get<std::string>()),
                  "an error's status is skipped or error");
  }
  // Every answer goes out as JSON text; that must not throw.
  platform::json::line(preview);
  return items;
}

void write_file(const Path& file, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  fuzz::require(out.good(), "import file written");
}

// Preview, apply and preview again in a vault of its own.
void apply_round(const std::string& named) {
  const Path root = fuzz::scratch_folder() / "applied";
  std::filesystem::remove_all(root);
  {
    Store store(root);
    Files files(store);
    const Json first = files.import_preview(named);
    check_preview(first);
    const Json applied = files.import_apply(first["plan_id"]);
    fuzz::require(applied.is_object() && applied.value("results", Json()).is_array() &&
                      applied["results"].size() == first["items"].size(),
                  "the apply has one result per item");
    std::set<std::string> created;
    for (const Json& result : applied["results"]) {
      fuzz::require(result.is_object() && text_member(result, "status") &&
                        RESULT_STATUSES.count(result["status"].get<std::string>()),
                    "a result's status is a known one");
      if (result["status"] != "created") continue;
      fuzz::require(text_member(result, "id"), "a created result names its record");
      created.insert(result["id"].get<std::string>());
    }
    platform::json::line(applied);

    const auto again = check_preview(files.import_preview(named));
    std::set<std::string> unchanged;
    for (const auto& [source, item] : again)
      if (item["action"] == "unchanged") unchanged.insert(item["id"].get<std::string>());
    for (const std::string& id : created)
      fuzz::require(unchanged.count(id) == 1, "a created record previews as unchanged");
  }
  std::filesystem::remove_all(root);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static Store store(fuzz::scratch_folder() / "vault");
  static Files files(store);
  static const Path folder = [] {
    const Path made = fuzz::scratch_folder() / "source";
    std::filesystem::create_directories(made);
    return made;
  }();

  const Path file = folder / (std::string("input") + EXTENSIONS[data[0] % 3]);
  const bool whole_folder = (data[0] / 3) % 2 == 1;
  const bool apply = data[0] >= 0xf0;
  write_file(file, data + 1, size - 1);
  const std::string named = (whole_folder ? folder : file).string();

  try {
    const Json preview = files.import_preview(named);
    for (const auto& [source, item] : check_preview(preview))
      fuzz::require(item["action"] == "create", "nothing is ever applied in the shared vault");
    fuzz::require(preview["missing_sources"].empty(), "without a mapping no source is missing");
    std::filesystem::remove(store.root() / ".imports" / "plans" /
                            (preview["plan_id"].get<std::string>() + ".json"));
  } catch (const Failure&) {
  }
  if (apply) {
    try {
      apply_round(named);
    } catch (const Failure&) {
    }
  }
  std::filesystem::remove(file);
  return 0;
}
