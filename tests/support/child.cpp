/*
 * Starts a program with posix_spawn and talks to it over two pipes. send() writes straight to its
 * input, while line() reads its output in chunks and keeps the bytes after a line feed in buffer_
 * for the next call. start() closes the input for good, so send() must come before it.
 */
#include "tests/support/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace tessalin::testing {

Child::Child(const std::vector<std::string>& arguments, const char* program) {
  int in[2], out[2];
  // Close-on-exec keeps the pipe ends out of other children: a sibling holding a copy of the write
  // end would keep this child's input open after start(). The dup2 copies at 0 and 1 lack the flag
  // and survive.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> strings{program};
  strings.insert(strings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  const int rc = ::posix_spawn(&pid_, program, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) throw std::runtime_error(std::string("cannot start ") + program);
  in_ = in[1];
  out_ = out[0];
}

Child::~Child() {
  start();
  if (out_ >= 0) ::close(out_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void Child::start() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

bool Child::send(const std::string& line) {
  const std::string text = line + "\n";
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string Child::line() {
  for (;;) {
    if (const auto end = buffer_.find('\n'); end != std::string::npos) {
      std::string text = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return text;
    }
    char chunk[4096];
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // An unterminated tail is returned once: output "ab\ncd" gives "ab", "cd", then "".
    if (n <= 0) return std::exchange(buffer_, std::string());
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

void Child::kill() { ::kill(pid_, SIGKILL); }

int Child::wait() {
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Once reaped, the pid may be reused, so the destructor must not signal it.
  pid_ = -1;
  // After kill(), SIGKILL gives 128 + 9 = 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace tessalin::testing
