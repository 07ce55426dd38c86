/*
 * Starts the built program as a child process and talks to it over loopback as a client would.
 * Both WebProcess constructors end in _start, which waits for the start line and takes the port
 * from it unless one was given; stop then ends and reaps the child. Requests go through libcurl
 * when a well-formed call will do, or over a raw socket when a test needs control of the exact
 * bytes. A failed start or transfer throws, while an HTTP error status comes back as an ordinary
 * answer. An account must exist, for instance from create_owner, before sign_in can return its
 * cookie.
 */
#include "tests/web/web_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "tests/support/support.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace tessalin::testing {

namespace {

using Clock = std::chrono::steady_clock;

// libcurl may deliver a body in several pieces, so each is appended. Returning any other number
// than the bytes given would abort the transfer.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* out) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(out);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  auto colon = line.find(':');
  if (colon != std::string::npos && !line.starts_with("HTTP/")) {
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    headers->emplace_back(line.substr(0, colon), value);
  }
  return size * count;
}

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~CurlGlobal() { curl_global_cleanup(); }
};

}  // namespace

WebProcess::WebProcess(const std::filesystem::path& vault, const std::filesystem::path& log_file,
                       const std::filesystem::path& program) {
  // Port 0 lets the system choose a free port. The prefix ends just before the number, which is
  // how _start finds it.
  _start({program.string(), "--vault", vault.string(), "web", "--port", "0"}, log_file,
         "TSL interface: http://127.0.0.1:", {}, 0);
}

WebProcess::WebProcess(const std::vector<std::string>& arguments,
                       const std::filesystem::path& log_file, const std::string& start_prefix,
                       const std::vector<std::string>& environment, unsigned short port) {
  std::vector<std::string> words = {TSL_BINARY};
  words.insert(words.end(), arguments.begin(), arguments.end());
  _start(std::move(words), log_file, start_prefix, environment, port);
}

void WebProcess::_start(std::vector<std::string> words, const std::filesystem::path& log_file,
                        const std::string& start_prefix,
                        const std::vector<std::string>& environment, unsigned short port) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
  int log = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log < 0) throw std::runtime_error("cannot open the log file");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child reads end of file at once instead of sharing the test's input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, log, 2);
  // The pipe was made without close-on-exec, so the child has to drop both original ends after the
  // copy to descriptor 1. The log needs no such step, as its original closes on exec while the
  // copy stays open.
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> variables = environment;
  // The given variables stand before the inherited ones, so a lookup that takes the first match,
  // as glibc's getenv does, finds the given value.
  for (char** entry = environ; *entry != nullptr; ++entry) variables.emplace_back(*entry);
  std::vector<char*> envp;
  // Pointers are taken only once the vector is complete; growing it could move the strings.
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  // Returns the error number instead of setting errno, and does not search PATH.
  int rc = posix_spawn(&pid_, words[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(log);
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start " + words[0]);
  }
  // The start line comes first and at once.
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (start_line_.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd entry{out[0], POLLIN, 0};
    if (::poll(&entry, 1, 200) <= 0) continue;
    char buffer[256];
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    // The parent's write end is closed by now, so a child that dies early gives end of file here
    // and the loop does not wait out its 20 s.
    if (n <= 0) break;
    start_line_.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (start_line_.ends_with("\n")) start_line_.pop_back();
  if (!start_line_.starts_with(start_prefix)) {
    // The destructor does not run for an object whose constructor throws, so the child must be
    // ended here or it would be left running.
    stop(SIGKILL);
    throw std::runtime_error("no start line from " + words[0] + ": '" + start_line_ + "'");
  }
  // stoi stops at the first character that is no digit, so text behind the number does no harm.
  port_ = port != 0 ? port
                    : static_cast<unsigned short>(std::stoi(start_line_.substr(start_prefix.size())));
}

WebProcess::~WebProcess() {
  if (pid_ > 0) stop(SIGTERM);
}

// Gives the exit status, or 128 + signal as in Outcome: a child ended by SIGKILL (9) gives 137.
// With no child left it returns -1, so a second call is harmless. A child still running after 10 s
// is killed.
int WebProcess::stop(int signal_number) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal_number);
  int status = 0;
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (true) {
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (Clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Once reaped, the number may go to another process, so it must not be signalled again.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void create_owner(const std::filesystem::path& vault, const std::string& username,
                  const std::string& password) {
  Outcome made =
      run_tessalin({"--vault", vault.string(), "create-account", username, "--password-stdin"},
                   platform::json::line(Json(password)));
  if (made.status != 0) throw std::runtime_error("create-account failed: " + made.err);
}

// The name is matched with letter case and the first of several equal headers wins. The marker
// tells a missing header from an empty one.
std::string HttpAnswer::header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (key == name) return value;
  return "<absent>";
}

HttpAnswer http(const HttpCall& call) {
  // Built on the first call, before any handle exists, and cleaned up at program exit.
  static CurlGlobal global;
  CURL* curl = curl_easy_init();
  if (!curl) throw std::runtime_error("curl_easy_init failed");
  HttpAnswer answer;
  curl_slist* list = nullptr;
  for (const auto& header : call.headers) list = curl_slist_append(list, header.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
  // An empty string also overrides proxies set in the environment, which could otherwise catch the
  // loopback calls.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, call.timeout_ms);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // libcurl keeps a pointer to the body rather than a copy, so `call` must live until the transfer
  // ends. The explicit size lets zero bytes through.
  if (call.body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body->size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.headers);
  CURLcode result = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME, &answer.seconds);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  // Checked last, so that the list and the handle are freed on failure too.
  if (result != CURLE_OK)
    throw std::runtime_error(std::string("HTTP request failed: ") + curl_easy_strerror(result));
  return answer;
}

int connect_to(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string raw_exchange(unsigned short port, const std::string& bytes,
                         std::chrono::milliseconds wait) {
  int fd = connect_to(port);
  if (fd < 0) throw std::runtime_error("cannot connect");
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string answer;
  auto deadline = Clock::now() + wait;
  while (Clock::now() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // At least 1 ms, because the deadline may pass after the loop's test and a negative timeout
    // would make poll wait forever.
    if (::poll(&entry, 1, static_cast<int>(std::max<long long>(left.count(), 1))) <= 0) continue;
    char buffer[65536];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

int raw_status(const std::string& answer) {
  // The status takes characters 9 to 11, as in "HTTP/1.0 404", so 12 are needed. Any other start,
  // HTTP/1.1 included, gives 0.
  if (!answer.starts_with("HTTP/1.0 ") || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

std::string raw_body(const std::string& answer) {
  auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

std::string sign_in(const WebProcess& web, const std::string& username,
                    const std::string& password) {
  HttpAnswer answer =
      http({"POST",
            web.url("/api/auth/login"),
            {"Content-Type: application/json"},
            platform::json::line(Json{{"username", username}, {"password", password}})});
  if (answer.status != 200) throw std::runtime_error("sign-in failed: " + answer.body);
  std::string cookie = answer.header("Set-Cookie");
  // Keeps only the pair to send back: "a=b; Path=/" becomes "a=b".
  return cookie.substr(0, cookie.find(';'));
}

}  // namespace tessalin::testing
