/*
 * Runs a private PostgreSQL server by starting its command-line programs as child processes and
 * checking their exit status or output. Both constructors make a temporary folder and pick a port,
 * then fill the data folder, append settings to postgresql.conf and start the server; if one of
 * those later steps fails, they discard the folder themselves. The folder, the port and the
 * running flag are the state the methods share. SQL goes through psql over loopback TCP, so it
 * needs a started server. Making a standby also reconfigures its primary, which must be running
 * meanwhile.
 */
#include "tests/support/pg_cluster.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tessalin::testing {

namespace {

const char* const SUPERUSER = "tessalin";

// The kernel picks an unused port for port 0, and getsockname reads it back. The socket is closed
// before the server binds, so the number is a hint and not a reservation; _first_start handles
// losing it.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// The uid and gid the server's programs run as: "postgres" when this process is root.
bool server_user(uid_t& uid, gid_t& gid) {
  // The outputs stay untouched here, so callers look at the answer before using them.
  if (::geteuid() != 0) return false;
  const passwd* entry = ::getpwnam("postgres");
  if (!entry) throw std::runtime_error("running as root needs the postgres user");
  uid = entry->pw_uid;
  gid = entry->pw_gid;
  return true;
}

// Runs a program (as the server user when root), its output appended to `log` or, with
// `capture`, returned there. The exit status, or -1.
int run_program(const std::vector<std::string>& arguments, const std::filesystem::path& log,
                std::string* capture) {
  std::vector<std::string> strings = arguments;
  std::vector<char*> argv;
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  uid_t uid = 0;
  gid_t gid = 0;
  const bool drop = server_user(uid, gid);
  int pipe_fds[2] = {-1, -1};
  if (capture && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first: once the uid is dropped, the process may no longer change its gid.
    // Exit status 126 marks a failed drop, 127 below a failed exec.
    if (drop && (::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
    const int out = capture ? pipe_fds[1] : log_fd;
    ::dup2(out, 1);
    ::dup2(log_fd, 2);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (log_fd >= 0) ::close(log_fd);
  // The parent closes its own write end, or read would never report the end of the output. It
  // drains the pipe before waiting, because a child with more output than the pipe holds would
  // block and never exit.
  if (capture) {
    ::close(pipe_fds[1]);
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0)
      capture->append(buffer, static_cast<std::size_t>(got));
    ::close(pipe_fds[0]);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Signal 0 only tests whether the process exists. A killed process that its parent has not reaped
// still passes that test, so state Z in /proc counts as gone too.
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The program name stands in parentheses and may itself contain spaces or parentheses, so fields
  // are counted from the last one. In "12 (a) b) Z 1" the state is two characters after it.
  const auto close = line.rfind(')');
  return close == std::string::npos || (close + 2 < line.size() && line[close + 2] == 'Z');
}

// The processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Process folders in /proc have purely numeric names; the rest are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    // What follows the name starts with the state and the parent's id: "S 40 ..." gives ppid 40.
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    if (rest >> state >> ppid && ppid == parent) found.push_back(std::stoi(name));
  }
  return found;
}

}  // namespace

// Takes the greatest path in text order that has both initdb and pg_ctl, so 16 wins over 15. The
// error code makes a missing folder yield "" instead of an exception.
std::string PgCluster::bin_dir() {
  std::error_code error;
  std::string best;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", error)) {
    const auto bin = entry.path() / "bin";
    if (std::filesystem::exists(bin / "initdb") && std::filesystem::exists(bin / "pg_ctl") &&
        bin.string() > best)
      best = bin.string();
  }
  return best;
}

void PgCluster::_init_folder() {
  // mkdtemp replaces the X's in place, hence a writable array and not a string constant.
  char pattern[] = "/tmp/tsl-pg-XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  folder_ = pattern;
  uid_t uid = 0;
  gid_t gid = 0;
  // As root, the folder belongs to root at first; initdb and the server run as the other user and
  // must be able to write in it.
  if (server_user(uid, gid) && ::chown(folder_.c_str(), uid, gid) != 0)
    throw std::runtime_error("chown failed");
  port_ = free_port();
}

// The first argument is a bare program name and gets the full path here, as execv does not search
// PATH. Output collects in commands.log, which the error messages quote.
int PgCluster::_run(const std::vector<std::string>& arguments) const {
  std::vector<std::string> full = arguments;
  full[0] = bin_dir() + "/" + full[0];
  return run_program(full, folder_ / "commands.log", nullptr);
}

// Appends to the file that initdb or pg_basebackup left, so it must run after them. PostgreSQL
// uses the last setting of a name, which lets `extra` override the lines before it.
void PgCluster::_write_conf(const std::string& extra) {
  std::ofstream conf(folder_ / "data" / "postgresql.conf", std::ios::app);
  conf << "\nlisten_addresses = '127.0.0.1'\nport = " << port_
       << "\nunix_socket_directories = '" << folder_.string() << "'\n"
       << "max_connections = 300\nshared_buffers = 16MB\nfsync = off\n"
       << "synchronous_commit = on\nwal_level = replica\nmax_wal_senders = 5\n"
       << "logging_collector = off\n"
       // Dynamic shared memory in files of the data folder, not in /dev/shm: a cluster a test
       // kills leaves nothing behind once its folder is removed.
       << "dynamic_shared_memory_type = mmap\n"
       << extra;
}

PgCluster::PgCluster() {
  if (bin_dir().empty()) throw std::runtime_error(MISSING);
  _init_folder();
  try {
    if (_run({"initdb", "-D", (folder_ / "data").string(), "-U", SUPERUSER, "--auth=trust",
              "--no-sync", "-E", "UTF8", "--locale=C"}) != 0)
      throw std::runtime_error("initdb failed: " + read_all(folder_ / "commands.log"));
    _write_conf("");
    _first_start();
  } catch (...) {
    // No destructor runs for a constructor that throws: the folder goes here.
    _discard();
    throw;
  }
}

PgCluster::PgCluster(PgCluster& primary) {
  _init_folder();
  try {
    _make_standby(primary);
  } catch (...) {
    _discard();
    throw;
  }
}

void PgCluster::_make_standby(PgCluster& primary) {
  const std::string data = (folder_ / "data").string();
  if (_run({"pg_basebackup", "-h", "127.0.0.1", "-p", std::to_string(primary.port()), "-U",
            SUPERUSER, "-D", data, "-X", "stream", "--no-sync"}) != 0)
    throw std::runtime_error("pg_basebackup failed: " + read_all(folder_ / "commands.log"));
  {
    // An empty file of this name is enough to make the server start as a standby.
    std::ofstream signal(folder_ / "data" / "standby.signal");
  }
  // The copied configuration names the primary's port and folder; later lines win.
  // A standby that lost its primary retries every 5 s by default, and a promotion asked for
  // meanwhile may wait for that retry; 200 ms keeps promotions near their own cost.
  _write_conf("primary_conninfo = 'host=127.0.0.1 port=" + std::to_string(primary.port()) +
              " user=" + SUPERUSER + " application_name=standby1'\n" +
              "wal_retrieve_retry_interval = 200ms\n");
  _first_start();
  // Done only after the standby has started: commits on the primary wait for a named synchronous
  // standby and would hang while none is connected.
  primary.psql("ALTER SYSTEM SET synchronous_standby_names = 'standby1'");
  // A separate call, because psql sends one -c string as a single transaction and ALTER SYSTEM
  // cannot run inside one.
  primary.psql("SELECT pg_reload_conf()");
  // Polls 300 times 50 ms apart, about 15 s plus the time of the queries.
  for (int i = 0; i < 300; ++i) {
    if (primary.psql("SELECT sync_state FROM pg_stat_replication WHERE application_name = "
                     "'standby1'") == "sync\n")
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("the standby did not become synchronous");
}

PgCluster::~PgCluster() { _discard(); }

void PgCluster::_discard() noexcept {
  try {
    // A start that gave up waiting may have left a server running.
    if (running_ || std::filesystem::exists(folder_ / "data" / "postmaster.pid")) stop();
  } catch (...) {
  }
  std::error_code error;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, error);
}

std::string PgCluster::url(const std::string& database) const {
  return std::string("postgresql://") + SUPERUSER + "@127.0.0.1:" + std::to_string(port_) + "/" +
         database;
}

// The options leave bare rows, one per line, so a single value comes back as "sync\n". A failing
// statement does not throw: its message goes to commands.log and the caller gets whatever was
// printed.
std::string PgCluster::psql(const std::string& sql, const std::string& database) const {
  std::string out;
  run_program({bin_dir() + "/psql", "-X", "-q", "-A", "-t", "-h", "127.0.0.1", "-p",
               std::to_string(port_), "-U", SUPERUSER, "-d", database, "-c", sql},
              folder_ / "commands.log", &out);
  return out;
}

void PgCluster::create_database(const std::string& name) const {
  psql("CREATE DATABASE \"" + name + "\"");
}

// The exception carries the server log because _first_start searches it for the address error.
void PgCluster::start() {
  if (_run({"pg_ctl", "-D", (folder_ / "data").string(), "-l", (folder_ / "server.log").string(),
            "-w", "-t", "60", "start"}) != 0)
    throw std::runtime_error("pg_ctl start failed: " + read_all(folder_ / "server.log"));
  running_ = true;
}

void PgCluster::_first_start() {
  // A free port can be taken by another test between the look and the server's bind; the
  // first start moves to another port then (a later "port" line of the file wins).
  for (int attempt = 0;; ++attempt) {
    try {
      start();
      return;
    } catch (const std::runtime_error& failure) {
      // Only a taken port is retried, and the fifth attempt passes its failure on.
      if (attempt == 4 || std::string(failure.what()).find("Address already in use") ==
                              std::string::npos)
        throw;
    }
    port_ = free_port();
    std::ofstream conf(folder_ / "data" / "postgresql.conf", std::ios::app);
    conf << "\nport = " << port_ << "\n";
    // Without this the old address error would still be in the log, and an unrelated failure next
    // time would look like a taken port.
    std::filesystem::remove(folder_ / "server.log");
  }
}

void PgCluster::stop() {
  _run({"pg_ctl", "-D", (folder_ / "data").string(), "-m", "fast", "-w", "stop"});
  running_ = false;
}

void PgCluster::kill() {
  std::ifstream pid_file(folder_ / "data" / "postmaster.pid");
  pid_t postmaster = 0;
  pid_file >> postmaster;
  if (postmaster <= 0) return;
  // Listed before the kill: orphans get a new parent, and could no longer be found through the
  // postmaster's id.
  const std::vector<pid_t> children = children_of(postmaster);
  ::kill(postmaster, SIGKILL);
  for (pid_t child : children) ::kill(child, SIGKILL);
  // Waits up to about 5 s, until the postmaster and the listed children are gone together.
  for (int i = 0; i < 500; ++i) {
    bool gone = process_gone(postmaster);
    for (pid_t child : children) gone = gone && process_gone(child);
    if (gone) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  running_ = false;
}

void PgCluster::require_password(const std::string& password) {
  // The password is set while loopback sign-ins are still trusted; after the reload, psql() itself
  // has to authenticate, since it connects to 127.0.0.1.
  psql("ALTER ROLE " + std::string(SUPERUSER) + " PASSWORD '" + password + "'");
  {
    // Rewritten in place, so that the file keeps its owner.
    std::ofstream hba(folder_ / "data" / "pg_hba.conf", std::ios::trunc);
    hba << "local all all trust\nhost all all 127.0.0.1/32 scram-sha-256\n"
        << "host replication all 127.0.0.1/32 scram-sha-256\n";
  }
  if (_run({"pg_ctl", "-D", (folder_ / "data").string(), "reload"}) != 0)
    throw std::runtime_error("pg_ctl reload failed");
  // pg_ctl reload only signals the server and does not wait for the new rules, hence the pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

void PgCluster::promote() {
  if (_run({"pg_ctl", "-D", (folder_ / "data").string(), "-w", "-t", "60", "promote"}) != 0)
    throw std::runtime_error("pg_ctl promote failed: " + read_all(folder_ / "server.log"));
}

}  // namespace tessalin::testing
