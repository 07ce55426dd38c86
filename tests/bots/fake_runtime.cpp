/*
 * Runs the fake runtime script as a Node child process and steers it over HTTP. The constructor
 * waits for the child to report its port, which every later call needs to build its URL. The
 * public controls all pass through one helper that sends JSON to paths under /__fake/ and throws
 * unless the answer is 200. A separate helper writes the private files a vault needs.
 */
#include "tests/bots/fake_runtime.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "tessalin/platform/http.hpp"
#include "tests/support/child.hpp"

namespace tessalin::testing {

FakeRuntime::FakeRuntime(unsigned short port, unsigned short screen_port) {
  // node-env runs the project's Node.js (it execs, so the child is node itself).
  std::vector<std::string> arguments{"node", TSL_FAKE_RUNTIME, "--port", std::to_string(port)};
  if (screen_port != 0) {
    arguments.push_back("--screen-port");
    arguments.push_back(std::to_string(screen_port));
  }
  child_ = std::make_unique<Child>(arguments, TSL_NODE_ENV);
  // The child announces itself with its actual port, which matters when port 0 was requested: from
  // "ready 8642", the text after the first six characters gives 8642.
  const std::string line = child_->line();
  if (!line.starts_with("ready ")) throw std::runtime_error("the fake runtime did not start");
  port_ = static_cast<unsigned short>(std::stoi(line.substr(6)));
}

FakeRuntime::~FakeRuntime() {
  child_->start();  // closes its input: it ends
  child_->wait();
}

Json FakeRuntime::control(const std::string& method, const std::string& path, const Json& body) {
  platform::http::Request call;
  call.method = method;
  call.url = url() + path;
  call.headers.push_back("Content-Type: application/json");
  // A null body, the default, sends none at all, whereas an empty object is sent as JSON.
  if (!body.is_null()) call.body = platform::json::line(body);
  call.timeout = std::chrono::seconds(30);
  call.limit = 100000000;
  const platform::http::Response answer = platform::http::send(call);
  if (answer.status != 200) throw std::runtime_error("fake runtime control failed: " + path);
  return platform::json::parse(answer.body);
}

void FakeRuntime::fault(const Json& fault) { control("POST", "/__fake/fault", fault); }
void FakeRuntime::set(const Json& settings) { control("POST", "/__fake/set", settings); }
void FakeRuntime::forget() { control("POST", "/__fake/forget", Json::object()); }
void FakeRuntime::reset() { control("POST", "/__fake/reset", Json::object()); }
Json FakeRuntime::requests() { return control("GET", "/__fake/requests")["requests"]; }
Json FakeRuntime::runs() { return control("GET", "/__fake/runs")["runs"]; }

// Fetches the whole record on each call. The match is exact and includes any query string, so
// "POST /v1/runs" does not count requests to longer paths.
std::size_t FakeRuntime::count(const std::string& line) {
  std::size_t n = 0;
  for (const Json& request : requests())
    if (request["method"].get<std::string>() + " " + request["path"].get<std::string>() == line) ++n;
  return n;
}

void write_private(const std::filesystem::path& path, const std::string& content) {
  // The mode given to open applies only when the file is created, and the umask can reduce it. The
  // fchmod that follows sets 0600 on an existing file too.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot write " + path.string());
  ::fchmod(fd, 0600);
  std::size_t done = 0;
  // One write may accept only part of the content, so the loop continues from the bytes already
  // written.
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace tessalin::testing
