#include "tessalin/secure/secure_agent.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>

#include "tessalin/errors.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/fs.hpp"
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

// Waits until `fd` is ready for `events` or `timeout` has passed (ETIMEDOUT). A signal does not
// restart the wait from the beginning.
void _wait(int fd, short events, milliseconds timeout, const Path& path) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    const int wait_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, wait_ms);
    if (ready > 0) return;  // ready, or an error that the next call on the socket reports
    if (ready == 0) throw_system_error(ETIMEDOUT, path.string());
    if (errno != EINTR) throw_system_error(errno, path.string());
  }
}

// A non-blocking stream socket connected to `path`, every step bounded by `timeout`.
Fd _connect(const Path& path, milliseconds timeout) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof(address.sun_path)) throw_system_error(ENAMETOOLONG, text);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);

  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) throw_system_error(errno, text);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0)
    return fd;
  // An interrupted non-blocking connect goes on in the background, like one in progress.
  if (errno != EINPROGRESS && errno != EINTR) throw_system_error(errno, text);
  _wait(fd.get(), POLLOUT, timeout, path);
  int error = 0;
  socklen_t length = sizeof(error);
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
    throw_system_error(errno, text);
  if (error != 0) throw_system_error(error, text);
  return fd;
}

void _send_all(int fd, std::string_view data, milliseconds timeout, const Path& path) {
  while (!data.empty()) {
    // MSG_NOSIGNAL: a broker that went away must not kill this process with SIGPIPE.
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      data.remove_prefix(static_cast<std::size_t>(sent));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      _wait(fd, POLLOUT, timeout, path);
    } else if (errno != EINTR) {
      throw_system_error(errno, path.string());
    }
  }
}

// Reads up to and including the first line feed, or to the end of the stream. Never holds more
// than MAX_MESSAGE + 1 bytes: one byte past the limit is enough to know the line is too long.
std::string _read_line(int fd, milliseconds timeout, const Path& path) {
  std::string line;
  char chunk[65536];
  while (line.size() <= MAX_MESSAGE) {
    const std::size_t room = std::min(sizeof(chunk), MAX_MESSAGE + 1 - line.size());
    const ssize_t got = ::recv(fd, chunk, room, 0);
    if (got > 0) {
      const std::string_view piece(chunk, static_cast<std::size_t>(got));
      const auto end = piece.find('\n');
      if (end != std::string_view::npos) {
        line.append(piece.substr(0, end + 1));
        break;
      }
      line.append(piece);
    } else if (got == 0) {
      break;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      _wait(fd, POLLIN, timeout, path);
    } else if (errno != EINTR) {
      throw_system_error(errno, path.string());
    }
  }
  if (line.size() > MAX_MESSAGE) throw InvalidRequest("Broker answer too large");
  return line;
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

  const Fd fd = _connect(path, timeout);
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
