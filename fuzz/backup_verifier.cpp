// Backup restore on any archive bytes: Files::restore_backup either restores into the new
// destination folder or refuses with a failure kind. The archive is checked in full before the
// first write, so a refusal other than "restore incomplete" leaves no destination behind, and
// nothing ever appears outside the destination.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "tessalin/errors.hpp"
#include "tessalin/files/files.hpp"
#include "tessalin/platform/json.hpp"
#include "tessalin/store/store.hpp"

using namespace tessalin;
using Path = std::filesystem::path;

namespace {

constexpr const char* INCOMPLETE = "Restore incomplete; inspect new destination before retrying";

std::set<std::string> names_in(const Path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.insert(entry.path().filename().string());
  return names;
}

// Regular files below the destination; a link or any other kind of entry breaks the rule.
std::size_t restored_files(const Path& destination) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(destination)) {
    const auto status = entry.symlink_status();
    if (std::filesystem::is_directory(status)) continue;
    fuzz::require(std::filesystem::is_regular_file(status), "only folders and files are restored");
    fuzz::require((status.permissions() & std::filesystem::perms::all) ==
                      (std::filesystem::perms::owner_read | std::filesystem::perms::owner_write),
                  "restored files are owner-only");
    ++count;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Path& scratch = fuzz::scratch_folder();
  static Store store(scratch / "vault");
  static Files files(store);
  static const Path area = [&scratch] {
    std::filesystem::create_directories(scratch / "restore");
    return scratch / "restore";
  }();
  static const std::set<std::string> expected = {"vault", "restore", "backup.zip"};
  const Path archive = scratch / "backup.zip";
  const Path destination = area / "restored";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    fuzz::require(out.good(), "archive written");
  }

  try {
    const Json result = files.restore_backup(archive.string(), destination.string());
    fuzz::require(result.is_object() && result.value("verified", Json()) == true,
                  "a restore reports itself verified");
    fuzz::require(result.value("files", Json()) == restored_files(destination),
                  "a restore writes exactly the files it reports");
    platform::json::line(result);
  } catch (const Failure& failure) {
    fuzz::require(std::string(failure.what()) == INCOMPLETE ||
                      !std::filesystem::exists(std::filesystem::symlink_status(destination)),
                  "an archive refused by its checks leaves no destination");
  }

  fuzz::require(names_in(scratch) == expected, "nothing appears beside the destination area");
  const auto beside = names_in(area);
  fuzz::require(beside.empty() || beside == std::set<std::string>{"restored"},
                "nothing appears in the area but the destination");
  std::filesystem::remove_all(destination);
  return 0;
}
