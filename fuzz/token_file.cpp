// An MCP token file of any content, read back by read_token_file as a 0600 file in a scratch
// folder, once without and once with an expected server origin. The reader either gives a JSON
// object or refuses with one of its own messages; with the origin it passes only a file whose
// "server" normalises to that same origin. A group-readable copy is always refused.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "tessalin/desktop/remote.hpp"
#include "tessalin/errors.hpp"
#include "tessalin/web/remote_auth.hpp"

using namespace tessalin;

namespace {

const std::string ORIGIN = "https://tsl.example.com";

void write_file(const std::filesystem::path& path, const std::string& bytes, mode_t mode) {
  std::filesystem::remove(path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) std::abort();
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n <= 0) std::abort();
    written += static_cast<std::size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path file = fuzz::scratch_folder() / "mcp-token.json";
  write_file(file, bytes, 0600);

  bool object = false;
  try {
    const Json read = read_token_file(file);
    fuzz::require(read.is_object(), "a token file is a JSON object");
    object = true;
  } catch (const InvalidRequest&) {
    // Not JSON (the parser's message) or not an object.
  }

  try {
    const Json read = read_token_file(file, ORIGIN + "/");
    fuzz::require(object, "a file read with an origin reads without one");
    const auto server = read.find("server");
    fuzz::require(server != read.end() && server->is_string(), "the server is named by text");
    fuzz::require(validate_url(server->get<std::string>()) == ORIGIN, "the file is this server's");
  } catch (const PermissionDenied& refused) {
    fuzz::require(std::string(refused.what()) == "Token file belongs to a different server",
                  "an other server's file says so");
    fuzz::require(object, "only an object is judged by its server");
  } catch (const InvalidRequest&) {
    fuzz::require(!object, "an object is never refused as malformed");
  }

  write_file(file, bytes, 0640);
  try {
    (void)read_token_file(file);
    fuzz::require(false, "a group-readable token file is refused");
  } catch (const PermissionDenied& refused) {
    fuzz::require(std::string(refused.what()) == "MCP token file must have permissions 0600",
                  "the permission refusal says so");
  }
  return 0;
}
