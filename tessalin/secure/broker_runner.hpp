#pragma once
// Runs one approved command so that nothing it starts outlives the run.
//
// A command runs under a small supervisor process forked from this one. The supervisor is a child
// subreaper, so every process the command starts stays its descendant, even one that leaves the
// command's process group or session (setsid, setpgid, a double fork). When the command ends, when
// the time limit passes, when kill() is called or when this process goes away, the supervisor kills
// the command's process group and then every descendant that is left, and reports the command's
// exit only once none is left. The supervisor ignores every signal but SIGKILL and holds no
// descriptor of this process besides its own channel and the program.
//
// The command starts in a session of its own (so it leads a new process group), with no new
// privileges (set-user-ID bits and file capabilities do nothing), with exactly the environment
// given, in the working directory given, with standard input, output and error on the null device
// and no other descriptor. A program handed over as an open descriptor is executed from that very
// descriptor (fexecve), so the bytes that were checked are the bytes that run, even if the path is
// swapped meanwhile. A script (a file beginning with "#!") is started by its path instead: its
// interpreter opens the script again by name, so for a script the check and the start are two
// looks at the path. A working directory handed over as an open descriptor is entered through it
// (fchdir), so the command starts in the folder that was checked.
//
// Threads: kill() may be called from any thread, any number of times, also while another thread
// waits in wait(); the other operations belong to the thread that made the run.
// Failures: the constructor throws InvalidRequest "Approved command could not be started" when the
// supervisor or the command cannot be started (no process to be had, a working directory that is
// gone, an exec the system refuses). Only Linux can run commands; elsewhere every start fails so.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "tessalin/platform/fs.hpp"

namespace tessalin {

inline constexpr const char* COMMAND_NOT_STARTED = "Approved command could not be started";

struct Command {
  std::string executable;                // absolute path of the program; argv[0] of the command
  platform::fs::Fd program;              // the program opened for reading, or none: start by path
  std::vector<std::string> arguments;    // after the program name
  std::string cwd;                       // absolute working directory
  platform::fs::Fd directory;            // `cwd` opened, or none: change to it by path
  std::vector<std::string> environment;  // "NAME=value", the whole environment
};

class CommandRun {
 public:
  // Starts the supervisor and the command and returns once the command's program is running (or
  // refused). The command's descriptors, if any, are consumed.
  explicit CommandRun(Command command);
  ~CommandRun();  // kills whatever is left and reaps the supervisor
  CommandRun(const CommandRun&) = delete;
  CommandRun& operator=(const CommandRun&) = delete;

  struct Outcome {
    int exit_code = -9;      // the exit status, or the negative number of the signal that ended it
    bool timed_out = false;  // the limit passed before the command ended
  };

  // Waits until the command has ended and every process it started is gone, at most `limit`;
  // when the limit passes first, the whole run is killed and the outcome says so. Called once.
  Outcome wait(std::chrono::milliseconds limit);

  // Asks the supervisor to kill the command and everything it started, now.
  void kill() noexcept;

  pid_t command_pid() const { return command_pid_; }
  pid_t supervisor_pid() const { return supervisor_pid_; }

 private:
  int _finish(std::chrono::milliseconds limit);

  platform::fs::Fd channel_;  // to the supervisor: 'k' asks for the kill, reports come back
  pid_t supervisor_pid_ = -1;
  pid_t command_pid_ = -1;
  bool finished_ = false;
  Outcome outcome_;
};

}  // namespace tessalin
