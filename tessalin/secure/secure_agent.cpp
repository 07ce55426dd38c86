#include "tessalin/secure/secure_agent.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tessalin/errors.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/secure/broker_socket.hpp"
#include "tessalin/store/store.hpp"

namespace tessalin {

namespace {

using platform::fs::Fd;
using platform::fs::Path;
using std::chrono::milliseconds;

constexpr const char* UNSAFE_FOLDER = "Unsafe agent broker directory";
constexpr const char* PRIVATE_FOLDER = "Agent broker directory must be private (0700)";

// The folder is made and checked through one descriptor opened without following links, so what
// is checked is what was made, even if the name is swapped meanwhile.
void _prepare_folder(const Path& folder) {
  if (platform::fs::is_symlink(folder)) throw PermissionDenied(UNSAFE_FOLDER);
  bool created = ::mkdir(folder.c_str(), 0700) == 0;
  if (!created && errno != EEXIST) throw_system_error(errno, folder.string());
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP || errno == ENOTDIR) throw PermissionDenied(UNSAFE_FOLDER);
    throw_system_error(errno, folder.string());
  }
  // The umask may have taken bits from a folder made here; one made by someone else is only
  // checked, never repaired.
  if (created && ::fchmod(fd.get(), 0700) != 0) throw_system_error(errno, folder.string());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw_system_error(errno, folder.string());
  if (info.st_uid != ::getuid() || (info.st_mode & 07777) != 0700)
    throw PermissionDenied(PRIVATE_FOLDER);
}

// A broker socket is trusted only if nobody but this user could have made it or can use it.
void _check_socket(const Path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) throw_system_error(errno, path.string());
  if (!S_ISSOCK(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 07777) != 0600)
    throw PermissionDenied("Unsafe broker socket: '" + path.string() + "'");
}

// One request and its answer; any failure on the way is thrown.
Json _exchange(const Path& path, const std::string& name, const Json& arguments,
               milliseconds timeout) {
  _check_socket(path);
  Json request = Json::object();
  request["name"] = name;
  request["arguments"] = arguments;
  // Built before connecting, so a request that is too large never reaches the broker.
  const std::string request_line = platform::json::line(request, true) + "\n";
  if (request_line.size() > MAX_MESSAGE) throw InvalidRequest("Broker request too large");

  Fd fd;
  if (const int error = _connect_unix(path, timeout, fd); error != 0)
    throw_system_error(error, path.string());
  _send_all(fd.get(), request_line, timeout, path);
  const Json answer = platform::json::parse(_read_line(fd.get(), timeout, path));
  if (!answer.is_object()) throw InvalidRequest("Broker answer is not an object");
  if (answer.contains("error")) throw PermissionDenied("Broker refused the call");
  const auto result = answer.find("result");
  if (result == answer.end()) throw InvalidRequest("Broker answer has no result");
  return *result;
}

}  // namespace

Path socket_path(const Path& root, const Path& base) {
  const Path folder = platform::fs::resolve(base) / ("tsl-agents-" + std::to_string(::getuid()));
  _prepare_folder(folder);
  const std::string digest = platform::crypto::sha256_hex(platform::fs::resolve(root).string());
  return folder / (digest.substr(0, 32) + ".sock");
}

AgentClient::AgentClient(Store& store) : store(store) {}

Json AgentClient::call(const std::string& name, const Json& arguments) {
  try {
    return _exchange(socket_path(store.root(), socket_base), name, arguments, timeout);
  } catch (const Failure&) {
    // Every way of not getting a result looks the same to an agent: the broker's own reasons
    // stay with the owner, and a missing broker is the normal state outside a grant.
  }
  if (name == "secure_agent_status")
    return Json{{"enabled", false}, {"raw_values", false}, {"action", AGENT_ACTION_HINT}};
  throw PermissionDenied(AGENT_UNAVAILABLE);
}

}  // namespace tessalin
