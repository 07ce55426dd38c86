// The `remote-serve` bridge's line loop with a fake central server behind it. The input holds the
// agent's lines, then, after a zero byte, the server's answers in the order the bridge asks for
// them, each after a zero byte: its first byte chooses the status (see STATUSES), the rest is the
// body. Once the answers run out the server is unreachable.
//
// Local paths in a tool's arguments ("path", "destination") are moved into the target's scratch
// folder before the bridge sees them (one small file, one folder, two free names), so that no
// input reads or writes elsewhere on the machine.
//
// Whatever the lines and answers, the bridge ends when the input ends; it writes at most one line
// per input line, each one JSON value on its own line (an agent's id echoed as written); every
// request goes to the configured origin with the token and a JSON body; the token never appears in
// what the agent reads (unless the input itself holds it).

#include "tessalin/desktop/remote_serve.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "tessalin/errors.hpp"
#include "tessalin/platform/json.hpp"

using namespace tessalin;
namespace fs = std::filesystem;

namespace {

const std::string ORIGIN = "http://127.0.0.1:8080";
const std::string TOKEN = "tslm_FuzzTokenValueThatMustNeverBeEchoed0123";
const long STATUSES[] = {200, 200, 200, 200, 400, 401, 403, 404, 409, 413, 429, 500, 503, 0};
// Requests one agent line may cost at most (a secure call asks for the account, the tool list, and
// the mirror's pull and push).
constexpr std::size_t CALLS_PER_LINE = 16;

const fs::path& scratch() {
  static const fs::path folder = [] {
    const fs::path root = fuzz::scratch_folder();
    fs::create_directories(root / "folder");
    std::ofstream(root / "file.txt") << "an attachment\n";
    std::ofstream(root / "folder" / "inside.txt") << "inside a folder\n";
    return root;
  }();
  return folder;
}

// The line with its local paths moved into the scratch folder; unchanged when it has none.
std::string confined(const std::string& line) {
  Json message;
  std::string id_text;
  try {
    message = platform::json::parse_message(line, id_text);
  } catch (const Failure&) {
    return line;
  }
  if (!message.is_object() || !message.contains("params") || !message["params"].is_object())
    return line;
  Json& params = message["params"];
  if (!params.contains("arguments") || !params["arguments"].is_object()) return line;
  Json& arguments = params["arguments"];
  bool changed = false;
  for (const char* key : {"path", "destination"}) {
    if (!arguments.contains(key) || !arguments[key].is_string()) continue;
    const std::string given = arguments[key].get<std::string>();
    const char* names[] = {"file.txt", "folder", "free-1.zip", "free-2.zip"};
    arguments[key] = (scratch() / names[given.size() % 4]).string();
    changed = true;
  }
  if (!changed) return line;
  // An id the value parser could not hold is lost here; the line stays a request.
  return platform::json::line(message);
}

struct FakeServer {
  std::vector<std::string_view> answers;
  std::size_t next = 0, calls = 0, limit = 0;

  platform::http::Response operator()(const platform::http::Request& request) {
    fuzz::require(++calls <= limit, "the bridge's calls are bounded");
    fuzz::require(request.url.starts_with(ORIGIN + "/"), "requests go to the configured server");
    bool authorized = false;
    for (const std::string& header : request.headers)
      if (header == "Authorization: Bearer " + TOKEN) authorized = true;
    fuzz::require(authorized, "requests carry the token");
    if (request.body) {
      try {
        platform::json::parse(*request.body);
      } catch (const InvalidRequest&) {
        fuzz::require(false, "a request body is JSON");
      }
    }
    platform::http::Response response;
    if (next >= answers.size()) {
      response.failed = true;
      return response;
    }
    std::string_view answer = answers[next++];
    response.status = answer.empty() ? 200
                                     : STATUSES[static_cast<unsigned char>(answer[0]) %
                                                (sizeof STATUSES / sizeof STATUSES[0])];
    if (!answer.empty()) answer.remove_prefix(1);
    response.failed = response.status == 0;
    // A download's successful body goes to its sink in pieces, as the HTTP client hands it on.
    if (request.sink && response.status >= 200 && response.status <= 299) {
      for (std::size_t at = 0; at < answer.size(); at += platform::http::SINK_PIECE)
        request.sink(answer.substr(at, platform::http::SINK_PIECE));
      response.sunk = answer.size();
      return response;
    }
    response.body.assign(answer);
    return response;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string_view agent = input.substr(0, split);
  FakeServer server;
  if (split != std::string_view::npos) {
    std::string_view rest = input.substr(split + 1);
    while (true) {
      const std::size_t end = rest.find('\0');
      server.answers.push_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }

  std::string lines;
  std::size_t count = 0;
  {
    std::istringstream split_lines{std::string(agent)};
    std::string line;
    while (std::getline(split_lines, line)) {
      lines += confined(line) + "\n";
      ++count;
    }
  }
  std::error_code ignored;
  fs::remove(scratch() / "free-1.zip", ignored);
  fs::remove(scratch() / "free-2.zip", ignored);
  fs::remove_all(scratch() / "cache", ignored);

  server.limit = CALLS_PER_LINE * (count + 1);
  Remote remote(ORIGIN, TOKEN);
  remote.transport = std::ref(server);
  RemoteTools tools(std::move(remote), scratch() / "cache");
  tools.socket_base = scratch() / "sockets";
  std::istringstream in(lines);
  std::ostringstream out;
  serve_lines(tools, in, out);

  const std::string written = out.str();
  // (The fuzzer learns the token from the comparisons it watches and may write it into an answer
  // the bridge passes on; only an input without it proves anything.)
  if (input.find(TOKEN) == std::string_view::npos)
    fuzz::require(written.find(TOKEN) == std::string::npos, "the token never reaches the agent");
  std::istringstream answers(written);
  std::string line;
  std::size_t written_lines = 0;
  while (std::getline(answers, line)) {
    ++written_lines;
    // An id the agent sent is echoed as it was written, which the message parser allows for.
    std::string id_text;
    try {
      platform::json::parse_message(line, id_text);
    } catch (const InvalidRequest&) {
      fuzz::require(false, "every line written is one JSON value");
    }
  }
  fuzz::require(written.empty() || written.back() == '\n', "every line ends");
  fuzz::require(written_lines <= count, "at most one line per line read");
  return 0;
}
