// The save of a conversation history as the browser sends it: the input is the JSON body. A
// "revision" of "current" stands for the revision stored right now, so that the fuzzer reaches
// past the revision check. A save either stores exactly what was sent under the next revision and
// reads back the same, or refuses and leaves the stored file as it was; no temporary file stays
// behind either way.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "tessalin/chat/chat_history.hpp"
#include "tessalin/errors.hpp"
#include "tessalin/platform/json.hpp"
#include "tessalin/store/store.hpp"

using namespace tessalin;

namespace {

const std::string USER = "owner-account";

std::optional<std::string> stored(const std::filesystem::path& file) {
  if (!std::filesystem::exists(file)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool only_histories(const std::filesystem::path& folder) {
  if (!std::filesystem::exists(folder)) return true;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().extension() != ".json") return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Store store(fuzz::scratch_folder() / "vault");
  ChatHistory history(store);  // the route makes one per request
  Json fields;
  try {
    fields = platform::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const InvalidRequest&) {
    return -1;  // the route refuses a body that is not JSON before the history sees it
  }
  const Json before = history.read(USER);
  if (fields.is_object() && fields.value("revision", Json()) == "current")
    fields["revision"] = before.at("revision");

  const std::filesystem::path file = history._file(USER);
  const std::optional<std::string> bytes_before = stored(file);
  try {
    const Json saved = history.save(USER, fields);
    const Json after = history.read(USER);
    fuzz::require(saved == Json::object({{"revision", before.at("revision").get<long long>() + 1}}),
                  "a save answers the next revision");
    fuzz::require(after.at("revision") == saved.at("revision") &&
                      after.at("threads") == fields.at("threads") &&
                      after.at("tabs") == fields.at("tabs") &&
                      after.at("active") == fields.value("active", Json()),
                  "a saved state reads back as sent");
  } catch (const Failure&) {
    fuzz::require(stored(file) == bytes_before, "a refused save leaves the file as it was");
  }
  fuzz::require(only_histories(file.parent_path()), "no temporary file stays behind");
  return 0;
}
