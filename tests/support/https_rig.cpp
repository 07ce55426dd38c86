/*
 * Prepares HTTPS for tests by running a bash script as a child process. The constructor waits for
 * the script to write certificates into the temporary folder; each tunnel() call then starts a
 * longer-lived child that uses that folder, and keeps its process id for stop(). Ports come from a
 * kernel probe, and a tunnel counts as ready once a plain TCP connection to its port succeeds.
 */
#include "tests/support/https_rig.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

extern char** environ;

namespace tessalin::testing {

namespace {

pid_t _spawn(const std::vector<std::string>& arguments) {
  std::vector<std::string> strings{"/bin/bash", TSL_HTTPS_RIG};
  strings.insert(strings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers refer to the bytes of `strings`, so that vector must be complete before this loop
  // and outlive the spawn.
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, "/bin/bash", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start tests/support/https_rig.sh");
  return pid;
}

bool _accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

}  // namespace

// Port 0 in the zeroed address lets the kernel choose; getsockname reads the choice back. Closing
// the socket gives up the claim on it.
unsigned short free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot find a free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

HttpsRig::HttpsRig() {
  const pid_t pid = _spawn({"certs", folder_.path().string()});
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("https_rig.sh could not make the test certificates");
}

HttpsRig::~HttpsRig() { stop(); }

// Waiting after the signal reaps each child. Clearing the list keeps a second call, such as the
// destructor's, from signalling ids that may since belong to other processes.
void HttpsRig::stop() {
  for (const pid_t pid : tunnels_) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  tunnels_.clear();
}

int HttpsRig::tunnel(int backend) {
  // The port may be taken between the probe and stunnel's bind; then stunnel ends and another
  // port is tried.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = free_port();
    const pid_t pid = _spawn({"tunnel", folder_.path().string(), std::to_string(port),
                              std::to_string(backend)});
    // Up to 200 polls 25 ms apart give each attempt about 5 s.
    for (int wait = 0; wait < 200; ++wait) {
      // Checked before the port, since a stranger holding it would also accept the connection.
      if (::waitpid(pid, nullptr, WNOHANG) == pid) break;
      if (_accepts(port)) {
        tunnels_.push_back(pid);
        return port;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  throw std::runtime_error("stunnel4 did not start; is it installed (scripts/install-deps)?");
}

}  // namespace tessalin::testing
