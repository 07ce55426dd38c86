#include "tessalin/secure/broker_runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/support.hpp"

namespace tessalin {
namespace {

using std::chrono::milliseconds;
using std::filesystem::path;
using testing::TempDir;
using testing::read_bytes;
using testing::write_bytes;

// Bounds every wait for something a command writes, so a fault fails the test instead of hanging.
constexpr milliseconds GUARD{10000};

Command shell(const std::string& script, const path& cwd) {
  Command command;
  command.executable = "/bin/sh";
  command.arguments = {"-c", script};
  command.cwd = cwd.string();
  command.environment = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  return command;
}

platform::fs::Fd open_read(const path& file) {
  return platform::fs::Fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
}

// Waits until a command has written `file` in full (a line ending in a line feed).
std::string wait_for_line(const path& file) {
  const auto deadline = std::chrono::steady_clock::now() + GUARD;
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(file)) {
      const std::string text = read_bytes(file);
      if (!text.empty() && text.back() == '\n') return text.substr(0, text.size() - 1);
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  throw std::runtime_error("nothing written to " + file.string());
}

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Field `index` (1-based, as in proc(5)) of /proc/<pid>/stat.
long stat_field(pid_t pid, int index) {
  const std::string text = read_bytes("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= index; ++i) rest >> field;
  return std::stol(field);
}

std::vector<std::string> split_nul(const std::string& bytes) {
  std::vector<std::string> parts;
  std::string part;
  for (const char c : bytes) {
    if (c == '\0') {
      parts.push_back(part);
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  return parts;
}

TEST(CommandRunTest, ReportsTheExitStatusOrTheNegativeSignal) {
  struct Case {
    std::string script;
    int exit_code;
  };
  const std::vector<Case> cases = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"kill -TERM $$", -SIGTERM},
      {"kill -KILL $$", -SIGKILL},
  };
  TempDir work;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    CommandRun run(shell(c.script, work.path()));
    const CommandRun::Outcome outcome = run.wait(GUARD);
    EXPECT_EQ(outcome.exit_code, c.exit_code);
    EXPECT_FALSE(outcome.timed_out);
  }
}

TEST(CommandRunTest, AHandlerOrIgnoredSignalOfThisProcessDoesNotReachTheCommand) {
  // An ignored disposition survives exec; the command must start with the defaults.
  struct sigaction ignore {}, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGTERM, &ignore, &previous);
  TempDir work;
  CommandRun run(shell("kill -TERM $$; exit 7", work.path()));
  const int exit_code = run.wait(GUARD).exit_code;
  ::sigaction(SIGTERM, &previous, nullptr);
  EXPECT_EQ(exit_code, -SIGTERM);
}

TEST(CommandRunTest, KillsACommandThatOutlivesItsLimit) {
  TempDir work;
  const auto start = std::chrono::steady_clock::now();
  CommandRun run(shell("sleep 60", work.path()));
  const CommandRun::Outcome outcome = run.wait(milliseconds(200));
  EXPECT_TRUE(outcome.timed_out);
  EXPECT_EQ(outcome.exit_code, -SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - start, GUARD);
  EXPECT_TRUE(gone(run.command_pid()));
  EXPECT_TRUE(gone(run.supervisor_pid()));
}

TEST(CommandRunTest, KillFromAnotherThreadEndsTheRunAtOnce) {
  TempDir work;
  CommandRun run(shell("sleep 60", work.path()));
  std::thread killer([&] {
    std::this_thread::sleep_for(milliseconds(100));
    run.kill();
  });
  const CommandRun::Outcome outcome = run.wait(GUARD);
  killer.join();
  EXPECT_FALSE(outcome.timed_out);
  EXPECT_EQ(outcome.exit_code, -SIGKILL);
}

// A background process that leaves the command's session (so a kill of the command's process
// group misses it) is gone when the run returns, however the run ends.
TEST(CommandRunTest, NothingTheCommandStartedOutlivesTheRun) {
  struct Case {
    std::string name;
    std::string script;
    milliseconds limit;
    bool kill;
    int exit_code;
    bool timed_out;
  };
  // The grandchild starts its own session with setsid(1), reports its pid and sleeps; a second
  // level (a double fork inside that session) reports its pid too.
  const std::string escape =
      "setsid sh -c 'sleep 60 & echo $! > grandchild2.pid; echo $$ > grandchild.pid; sleep 60' "
      "</dev/null >/dev/null 2>&1 & ";
  const std::vector<Case> cases = {
      {"completed", escape + "while [ ! -s grandchild2.pid ]; do sleep 0.01; done; exit 0",
       GUARD, false, 0, false},
      {"timed out", escape + "sleep 60", milliseconds(700), false, -SIGKILL, true},
      {"killed", escape + "sleep 60", GUARD, true, -SIGKILL, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    CommandRun run(shell(c.script, work.path()));
    auto outcome = std::async(std::launch::async, [&] { return run.wait(c.limit); });
    const pid_t grandchild = std::stoi(wait_for_line(work / "grandchild.pid"));
    const pid_t second = std::stoi(wait_for_line(work / "grandchild2.pid"));
    // While the run lasts, the grandchild lives in a session of its own.
    if (c.name != "completed") {
      EXPECT_FALSE(gone(grandchild));
      EXPECT_EQ(stat_field(grandchild, 6), grandchild);  // session id
      EXPECT_NE(stat_field(grandchild, 5), run.command_pid());  // process group
    }
    if (c.kill) run.kill();
    const CommandRun::Outcome result = outcome.get();
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.timed_out, c.timed_out);
    EXPECT_TRUE(gone(grandchild)) << grandchild;
    EXPECT_TRUE(gone(second)) << second;
    EXPECT_TRUE(gone(run.command_pid()));
  }
}

TEST(CommandRunTest, StartsWithExactlyTheGivenEnvironmentDescriptorsAndFolder) {
  TempDir work;
  // A descriptor this process leaves open across exec must still not reach the command.
  const int bait = ::open(work.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(bait, 3);
  Command command;
  command.executable = "/bin/sleep";
  command.arguments = {"60"};
  command.cwd = work.path().string();
  command.environment = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "API_TOKEN=s3cr3t=x"};
  CommandRun run(std::move(command));
  ::close(bait);
  const std::string proc = "/proc/" + std::to_string(run.command_pid());
  // The run answers once the child exists; until its exec is done /proc shows this test's
  // program and environment, so the look waits for the command's own.
  const std::vector<std::string> argv = {"/bin/sleep", "60"};
  const auto started = std::chrono::steady_clock::now() + GUARD;
  while (split_nul(read_bytes(proc + "/cmdline")) != argv &&
         std::chrono::steady_clock::now() < started)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

  EXPECT_EQ(split_nul(read_bytes(proc + "/environ")),
            (std::vector<std::string>{"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "API_TOKEN=s3cr3t=x"}));
  EXPECT_EQ(split_nul(read_bytes(proc + "/cmdline")), argv);
  EXPECT_EQ(std::filesystem::read_symlink(proc + "/cwd"), work.path());
  // While the program starts, its loader has libraries open for a moment; a descriptor passed on
  // by the start would stay open for good.
  std::map<std::string, path> descriptors;
  const auto deadline = std::chrono::steady_clock::now() + GUARD;
  do {
    descriptors.clear();
    for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd")) {
      // A descriptor the loader closes between the listing and this look is simply gone.
      std::error_code gone;
      path target = std::filesystem::read_symlink(entry.path(), gone);
      if (!gone) descriptors[entry.path().filename().string()] = std::move(target);
    }
  } while (descriptors.size() != 3 && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(descriptors, (std::map<std::string, path>{
                             {"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}}));
  const std::string status = read_bytes(proc + "/status");
  EXPECT_NE(status.find("NoNewPrivs:\t1\n"), std::string::npos);
  EXPECT_EQ(stat_field(run.command_pid(), 6), run.command_pid());  // leads its own session
  EXPECT_EQ(stat_field(run.command_pid(), 5), run.command_pid());  // and process group
  EXPECT_NE(stat_field(run.command_pid(), 6), ::getsid(0));
  run.kill();
  EXPECT_EQ(run.wait(GUARD).exit_code, -SIGKILL);
}

TEST(CommandRunTest, RunsTheOpenedProgramEvenWhenItsPathIsReplaced) {
  TempDir work;
  std::filesystem::copy_file("/bin/true", work / "program");
  ::chmod((work / "program").c_str(), 0755);
  Command command;
  command.executable = (work / "program").string();
  command.program = open_read(work / "program");
  command.cwd = work.path().string();
  // Between the check and the start the file at the path becomes another program.
  std::filesystem::copy_file("/bin/false", work / "other");
  std::filesystem::rename(work / "other", work / "program");
  CommandRun run(std::move(command));
  EXPECT_EQ(run.wait(GUARD).exit_code, 0);
}

TEST(CommandRunTest, StartsAScriptByItsPathForItsInterpreter) {
  TempDir work;
  write_bytes(work / "script.sh", "#!/bin/sh\nexit 4\n");
  ::chmod((work / "script.sh").c_str(), 0755);
  Command command;
  command.executable = (work / "script.sh").string();
  command.program = open_read(work / "script.sh");
  command.cwd = work.path().string();
  CommandRun run(std::move(command));
  EXPECT_EQ(run.wait(GUARD).exit_code, 4);
}

TEST(CommandRunTest, RefusesACommandThatCannotStart) {
  struct Case {
    std::string name;
    std::function<Command(const path&)> make;
  };
  const std::vector<Case> cases = {
      {"missing program",
       [](const path& work) {
         Command command;
         command.executable = (work / "missing").string();
         command.cwd = work.string();
         return command;
       }},
      {"working directory gone",
       [](const path& work) {
         Command command;
         command.executable = "/bin/true";
         command.cwd = (work / "gone").string();
         return command;
       }},
      // Even root may execute a file only when some execute bit is set.
      {"file without execute permission",
       [](const path& work) {
         write_bytes(work / "plain", "#!/bin/sh\nexit 0\n");
         ::chmod((work / "plain").c_str(), 0644);
         Command command;
         command.executable = (work / "plain").string();
         command.cwd = work.string();
         return command;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    EXPECT_THROW_KIND(CommandRun run(c.make(work.path())), InvalidRequest, COMMAND_NOT_STARTED);
  }
}

TEST(CommandRunTest, LettingGoOfARunningCommandKillsIt) {
  TempDir work;
  pid_t command = -1;
  pid_t supervisor = -1;
  {
    CommandRun run(shell("sleep 60", work.path()));
    command = run.command_pid();
    supervisor = run.supervisor_pid();
    EXPECT_FALSE(gone(command));
  }
  EXPECT_TRUE(gone(command));
  EXPECT_TRUE(gone(supervisor));
}

}  // namespace
}  // namespace tessalin
