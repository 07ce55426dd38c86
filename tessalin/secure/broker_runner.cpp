#include "tessalin/secure/broker_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include <openssl/crypto.h>

#include "tessalin/errors.hpp"

#ifdef __linux__
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#endif

namespace tessalin {

namespace {

using platform::fs::Fd;
using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// How long the supervisor may take to start the program, and to report after it was told to kill:
// it only forks, execs, kills and reaps, so these bounds matter only if the system is in trouble.
constexpr milliseconds START_LIMIT{10000};
constexpr milliseconds SWEEP_LIMIT{10000};

// One message of the supervisor's channel (a sequenced-packet socket, so each arrives whole).
enum : int { STARTED = 'S', FAILED = 'F', DONE = 'D' };
struct Message {
  int kind = 0;
  int value = 0;
};

#ifdef __linux__

// What the supervisor and the command need, made before the fork: after it, only system calls
// run in the child, because another thread of this process may have held any lock at the moment
// of the fork.
struct Prepared {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* cwd;
  int program_fd;    // -1: start by path
  int directory_fd;  // -1: change to `cwd` by path
};

void _send(int channel, int kind, int value) {
  const Message message{kind, value};
  while (::send(channel, &message, sizeof(message), MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

int _open_files_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 65536;
  return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, INT_MAX));
}

// Closes every descriptor from 3 on except the `count` ones in `keep` (ascending, each >= 3).
void _close_except(const int* keep, int count) {
  unsigned low = 3;
  for (int i = 0; i <= count; ++i) {
    const unsigned high = i < count ? static_cast<unsigned>(keep[i]) - 1 : ~0U;
    if (low <= high && ::syscall(SYS_close_range, low, high, 0) != 0) {
      const int last = std::min<long long>(high, _open_files_limit());
      for (int fd = static_cast<int>(low); fd <= last; ++fd) ::close(fd);
    }
    if (i < count) low = static_cast<unsigned>(keep[i]) + 1;
  }
}

// Marks every descriptor from 3 on to close at exec.
void _cloexec_from_three() {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  const int last = _open_files_limit();
  for (int fd = 3; fd < last; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Writes the decimal digits of a positive number at `out`; returns the end.
char* _digits(char* out, long value) {
  char reversed[24];
  int n = 0;
  do {
    reversed[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (n > 0) *out++ = reversed[--n];
  return out;
}

char* _append(char* out, const char* text) {
  while (*text != '\0') *out++ = *text++;
  return out;
}

// Calls visit(pid) for every child of `self` from the kernel's list of a thread's children.
// False when the list cannot be read.
template <class Visit>
bool _children_from_list(pid_t self, Visit visit) {
  char path[80];
  char* end = _append(path, "/proc/");
  end = _digits(end, self);
  end = _append(end, "/task/");
  end = _digits(end, self);
  end = _append(end, "/children");
  *end = '\0';
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[1024];
  long pid = 0;
  bool in_number = false;
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      const char c = buffer[i];
      if (c >= '0' && c <= '9') {
        pid = pid * 10 + (c - '0');
        in_number = true;
      } else {
        if (in_number) visit(static_cast<pid_t>(pid));
        pid = 0;
        in_number = false;
      }
    }
  }
  if (in_number) visit(static_cast<pid_t>(pid));
  ::close(fd);
  return true;
}

// The same by reading the parent of every process in /proc, for kernels without the list.
template <class Visit>
bool _children_from_scan(pid_t self, Visit visit) {
  const int folder = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return false;
  alignas(8) char entries[4096];
  for (;;) {
    const long got = ::syscall(SYS_getdents64, folder, entries, sizeof(entries));
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
      unsigned short length;
      __builtin_memcpy(&length, entries + at + 16, sizeof(length));
      const char* name = entries + at + 19;
      at += length;
      long pid = 0;
      const char* c = name;
      for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
      if (c == name || *c != '\0') continue;
      char path[48];
      char* end = _append(path, "/proc/");
      end = _digits(end, pid);
      end = _append(end, "/stat");
      *end = '\0';
      const int fd = ::openat(folder, path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      // "pid (name) state ppid ...": the name is at most 16 bytes, so the last ')' of the first
      // 256 bytes closes it, and no later field holds one.
      char stat[256];
      const ssize_t n = ::read(fd, stat, sizeof(stat));
      ::close(fd);
      ssize_t close_paren = -1;
      for (ssize_t i = 0; i < n; ++i)
        if (stat[i] == ')') close_paren = i;
      ssize_t i = close_paren + 4;  // ") S " then the parent
      if (close_paren < 0 || i >= n) continue;
      long parent = 0;
      for (; i < n && stat[i] >= '0' && stat[i] <= '9'; ++i) parent = parent * 10 + (stat[i] - '0');
      if (parent == self) visit(static_cast<pid_t>(pid));
    }
  }
  ::close(folder);
  return true;
}

void _drain(int events) {
  signalfd_siginfo info;
  while (::read(events, &info, sizeof(info)) > 0) {
  }
}

// Kills the command's process group and then every descendant left, until this process has no
// child at all. A killed child's own children become children of this subreaper when it dies, so
// each round sees the next generation; a process that is not yet a child is the descendant of one
// that is, and dies with it or becomes a child later. Sets `status` when the command is reaped.
void _sweep(pid_t self, pid_t command, int events, int& status) {
  // The group first, while the unreaped command still holds its number: nobody else can have it.
  ::kill(-command, SIGKILL);
  ::kill(command, SIGKILL);
  for (;;) {
    // Each listed child is unreaped, so its number is still its own, and so is a group of that
    // number: only the child's descendants can be in it.
    auto kill_child = [](pid_t pid) {
      ::kill(pid, SIGKILL);
      ::kill(-pid, SIGKILL);
    };
    if (!_children_from_list(self, kill_child)) _children_from_scan(self, kill_child);
    int child_status = 0;
    pid_t pid;
    while ((pid = ::waitpid(-1, &child_status, WNOHANG)) > 0)
      if (pid == command) status = child_status;
    if (pid < 0 && errno == ECHILD) return;
    pollfd wait_for{events, POLLIN, 0};
    ::poll(&wait_for, 1, 10);
    _drain(events);
  }
}

[[noreturn]] void _command(const Prepared& prepared, int error_fd, pid_t supervisor) {
  int error = 0;
  if (::setsid() < 0) goto failed;
  // If the supervisor is gone, nobody would kill this run: go too.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != supervisor) goto failed;
  {
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) goto failed;
    for (int target = 0; target < 3; ++target)
      if (null_fd != target && ::dup2(null_fd, target) < 0) goto failed;
    if (null_fd > 2) ::close(null_fd);
  }
  if ((prepared.directory_fd >= 0 ? ::fchdir(prepared.directory_fd) : ::chdir(prepared.cwd)) != 0)
    goto failed;
  _cloexec_from_three();
  if (prepared.program_fd >= 0) {
    ::syscall(SYS_execveat, prepared.program_fd, "", prepared.argv, prepared.envp, AT_EMPTY_PATH);
  } else {
    ::execve(prepared.path, prepared.argv, prepared.envp);
  }
failed:
  error = errno;
  while (::write(error_fd, &error, sizeof(error)) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

[[noreturn]] void _supervise(const Prepared& prepared, int channel) {
  // A session of its own: no terminal's signals reach it, and the command's session is another.
  ::setsid();
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal)
    if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &default_action, nullptr);
  // Every signal stays blocked (child ends are read from a signal descriptor): only SIGKILL can
  // end the supervisor, and the command unblocks everything before its exec.
  sigset_t all;
  ::sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);

  int keep[3] = {channel, -1, -1};
  int kept = 1;
  for (const int fd : {prepared.program_fd, prepared.directory_fd})
    if (fd >= 0) keep[kept++] = fd;
  std::sort(keep, keep + kept);
  _close_except(keep, kept);

  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    _send(channel, FAILED, errno);
    ::_exit(1);
  }
  sigset_t child_ended;
  ::sigemptyset(&child_ended);
  ::sigaddset(&child_ended, SIGCHLD);
  const int events = ::signalfd(-1, &child_ended, SFD_CLOEXEC | SFD_NONBLOCK);
  int errors[2];
  if (events < 0 || ::pipe2(errors, O_CLOEXEC) != 0) {
    _send(channel, FAILED, errno);
    ::_exit(1);
  }
  const pid_t self = ::getpid();
  // vfork: the command borrows this process's memory until its exec instead of copying the page
  // tables of the whole broker process a second time. It only makes system calls before the exec.
  const pid_t command = ::vfork();
  if (command == 0) {
    ::close(errors[0]);
    _command(prepared, errors[1], self);
  }
  ::close(errors[1]);
  if (command < 0) {
    _send(channel, FAILED, errno);
    ::_exit(1);
  }

  // The exec's outcome: its error, or the end of the pipe when the program is running.
  int status = SIGKILL;  // a wait status of "killed", should the command never be reaped
  for (;;) {
    pollfd waits[2] = {{errors[0], POLLIN, 0}, {channel, POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) continue;
    if (waits[0].revents != 0) {
      int error = 0;
      if (::read(errors[0], &error, sizeof(error)) == sizeof(error)) {
        _sweep(self, command, events, status);
        _send(channel, FAILED, error);
        ::_exit(1);
      }
      break;
    }
    if (waits[1].revents != 0) {  // told to stop before the program even ran
      _sweep(self, command, events, status);
      _send(channel, FAILED, ETIMEDOUT);
      ::_exit(1);
    }
  }
  ::close(errors[0]);
  _send(channel, STARTED, command);

  // Until the command ends, a kill is asked for, or this process's owner goes away (the channel
  // ends). The command is only looked at, not reaped, so that its number still names its group
  // when the sweep kills that.
  for (;;) {
    pollfd waits[2] = {{channel, POLLIN, 0}, {events, POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) continue;
    if (waits[0].revents != 0) break;
    _drain(events);
    siginfo_t info{};
    if (::waitid(P_PID, command, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == command)
      break;
  }
  _sweep(self, command, events, status);
  _send(channel, DONE, status);
  ::_exit(0);
}

// A file that begins with "#!" is started by its interpreter, which opens it again by name.
bool _is_script(int fd) {
  char head[2];
  return ::pread(fd, head, sizeof(head), 0) == 2 && head[0] == '#' && head[1] == '!';
}

// A descriptor number of at least 3, so that the null device set up on 0, 1 and 2 in the command
// can never land on it.
Fd _above_standard(Fd fd) {
  if (!fd || fd.get() > 2) return fd;
  return Fd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
}

#endif  // __linux__

enum class Received { message, closed, timed_out };

Received _receive(int channel, milliseconds limit, Message& message) {
  const auto deadline = SteadyClock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<milliseconds>(deadline - SteadyClock::now()).count();
    pollfd wait_for{channel, POLLIN, 0};
    const int ready = ::poll(&wait_for, 1, static_cast<int>(std::clamp<long long>(left, 0, INT_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return Received::timed_out;
    if (ready < 0) return Received::closed;
    const ssize_t got = ::recv(channel, &message, sizeof(message), 0);
    if (got < 0 && errno == EINTR) continue;
    return got == static_cast<ssize_t>(sizeof(message)) ? Received::message : Received::closed;
  }
}

int _exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -SIGKILL;
}

}  // namespace

CommandRun::CommandRun(Command command) {
#ifndef __linux__
  throw InvalidRequest(COMMAND_NOT_STARTED);
#else
  // The environment may carry secrets: its bytes are wiped however the start ends.
  struct WipeEnvironment {
    std::vector<std::string>& variables;
    ~WipeEnvironment() {
      for (auto& variable : variables) OPENSSL_cleanse(variable.data(), variable.size());
    }
  } wipe{command.environment};
  std::vector<char*> argv;
  argv.push_back(command.executable.data());
  for (auto& argument : command.arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& variable : command.environment) envp.push_back(variable.data());
  envp.push_back(nullptr);
  Fd program;
  if (command.program && !_is_script(command.program.get()))
    program = _above_standard(std::move(command.program));
  const Fd directory = _above_standard(std::move(command.directory));

  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
    throw InvalidRequest(COMMAND_NOT_STARTED);
  Fd mine = _above_standard(Fd(ends[0]));
  Fd theirs = _above_standard(Fd(ends[1]));
  if (!mine || !theirs) throw InvalidRequest(COMMAND_NOT_STARTED);
  const Prepared prepared{command.executable.c_str(), argv.data(), envp.data(),
                          command.cwd.c_str(), program ? program.get() : -1,
                          directory ? directory.get() : -1};

  // No signal handler of this process may run in the child before it resets them.
  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) _supervise(prepared, theirs.get());
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) throw InvalidRequest(COMMAND_NOT_STARTED);
  supervisor_pid_ = pid;
  channel_ = std::move(mine);
  theirs = Fd();

  Message message;
  if (_receive(channel_.get(), START_LIMIT, message) != Received::message ||
      message.kind != STARTED) {
    _finish(SWEEP_LIMIT);
    throw InvalidRequest(COMMAND_NOT_STARTED);
  }
  command_pid_ = message.value;
#endif
}

CommandRun::~CommandRun() {
  if (!finished_) _finish(SWEEP_LIMIT);
}

void CommandRun::kill() noexcept {
  if (channel_ && !finished_) {
    const char request = 'k';
    // A supervisor that has already gone needs no telling.
    (void)!::send(channel_.get(), &request, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
}

CommandRun::Outcome CommandRun::wait(milliseconds limit) {
  if (finished_) return outcome_;
  Message message;
  const Received received = _receive(channel_.get(), limit, message);
  if (received == Received::message && message.kind == DONE) {
    outcome_.exit_code = _exit_code(message.value);
    ::waitpid(supervisor_pid_, nullptr, 0);
    finished_ = true;
    return outcome_;
  }
  outcome_.timed_out = received == Received::timed_out;
  outcome_.exit_code = _finish(SWEEP_LIMIT);
  return outcome_;
}

// Has the supervisor kill everything and waits for its report; a supervisor that does not report
// in time is killed itself. Returns the command's exit code; -9 when it is not known.
int CommandRun::_finish(milliseconds limit) {
  kill();
  int exit_code = -SIGKILL;
  Message message;
  for (;;) {
    const Received received = _receive(channel_.get(), limit, message);
    if (received == Received::message) {
      if (message.kind != DONE) continue;  // a late start report
      exit_code = _exit_code(message.value);
    } else if (received == Received::timed_out) {
      ::kill(supervisor_pid_, SIGKILL);
    }
    break;
  }
  ::waitpid(supervisor_pid_, nullptr, 0);
  finished_ = true;
  channel_ = Fd();
  return exit_code;
}

}  // namespace tessalin
