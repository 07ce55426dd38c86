// The bot adapter's operator file and key files of any content, as a vault's operator would leave
// them (0600 regular files). The first input byte picks which: even bytes make the rest the
// operator file ".bot-runtimes.json", odd ones a key file named by a fixed entry. The operator file
// either gives at most 20 entries, each an object with a unique id of 1 to 80 URL-safe
// characters, a URL and a name of 1 to 100 characters of UTF-8, or refuses with one of the
// adapter's sentences; the list view then holds exactly the ids and names. A key either comes
// back trimmed, non-empty, UTF-8, at most 4096 characters and without a line break or NUL, or the
// file is refused as "Invalid runtime key file".

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "tessalin/bots/bots.hpp"
#include "tessalin/errors.hpp"
#include "tessalin/platform/text.hpp"
#include "tessalin/store/store.hpp"

using namespace tessalin;

namespace {

const std::set<std::string> CONFIG_REFUSALS = {
    "Invalid bot runtime configuration", "Invalid or duplicate bot ID",
    "Runtime requires HTTPS or loopback HTTP without a path", "Invalid bot name"};

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::remove(path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n <= 0) std::abort();
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

Store& store() {
  static const std::unique_ptr<Store> vault =
      std::make_unique<Store>(fuzz::scratch_folder() / "vault");
  return *vault;
}

bool url_safe(const std::string& text) {
  return text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-") ==
         std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Store& vault = store();
  Bots bots(vault);
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  if (data[0] % 2 == 0) {
    write_file(vault.root() / BOT_RUNTIMES_FILE, bytes);
    try {
      const Json entries = bots.configs();
      fuzz::require(entries.is_array() && entries.size() <= MAX_BOTS, "at most 20 entries");
      std::set<std::string> ids;
      for (const Json& entry : entries) {
        fuzz::require(entry.is_object(), "each entry is an object");
        const std::string& id = entry.at("id").get_ref<const std::string&>();
        fuzz::require(!id.empty() && id.size() <= 80 && url_safe(id), "an id of the token alphabet");
        fuzz::require(ids.insert(id).second, "ids are unique");
        fuzz::require(entry.at("url").is_string(), "a URL is text");
        const std::string& name = entry.at("name").get_ref<const std::string&>();
        fuzz::require(platform::text::valid_utf8(name) && platform::text::length(name) >= 1 &&
                          platform::text::length(name) <= 100,
                      "a name of 1 to 100 characters");
      }
      const Json listed = bots.list().at("bots");
      fuzz::require(listed.size() == entries.size(), "the list shows every entry");
      for (std::size_t i = 0; i < listed.size(); ++i) {
        fuzz::require(listed[i].size() == 2, "the list shows an id and a name only");
        fuzz::require(listed[i].at("id") == entries[i].at("id") &&
                          listed[i].at("name") == entries[i].at("name"),
                      "the list shows the entries in order");
      }
    } catch (const InvalidRequest& refused) {
      fuzz::require(CONFIG_REFUSALS.count(refused.what()) == 1, "one of the adapter's sentences");
    }
    return 0;
  }

  write_file(vault.root() / "runtime.key", bytes);
  try {
    const std::string key = bots.runtime_key(Json{{"id", "fuzz"}, {"key_file", "runtime.key"}});
    fuzz::require(!key.empty() && platform::text::valid_utf8(key) &&
                      platform::text::length(key) <= 4096,
                  "a key of 1 to 4096 characters of UTF-8");
    fuzz::require(key.find_first_of(std::string("\r\n\0", 3)) == std::string::npos,
                  "no line break or NUL in a key");
    fuzz::require(platform::text::trim(key) == key, "a key is trimmed");
    fuzz::require(bytes.find(key) != std::string::npos, "the key is the file's own text");
  } catch (const InvalidRequest& refused) {
    fuzz::require(std::string(refused.what()) == "Invalid runtime key file",
                  "a bad key file says so");
  }
  return 0;
}
