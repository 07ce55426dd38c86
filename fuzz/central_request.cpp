// One HTTP request as the central server sees it, from raw bytes to the route's answer: Beast's
// parser reads the head, the server's head check refuses what it refuses, the Request is built as
// the server builds it with the bytes after the head as its body (bounded by Content-Length), and
// a CentralHandler answers it over a tenant registry of two users. In the input "@SESSION@"
// becomes the first user's session token, "@MCP@" an MCP token of that user, "@READONLY@" a
// read-only MCP token and "@OTHER@" the second user's session token, so that seeds reach the
// sign-in form and JSON bodies, the token routes and the tenant's reused routes.
//
// Every request gets one answer: a status from 100 to 599, "Content-Type" first and a
// "Content-Length" that matches the body; a 500 says only "Internal server error"; no answer
// carries any of the four tokens, and no answer to the first user's tokens names the second
// user's record. A failure no route expected is printed once per distinct text.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "fuzz/fuzz_support.hpp"
#include "tessalin/central/server.hpp"
#include "tessalin/central/tenants.hpp"
#include "tessalin/errors.hpp"
#include "tessalin/platform/json.hpp"
#include "tessalin/store/store.hpp"
#include "tessalin/web/remote_auth.hpp"
#include "tessalin/web/web_server_internal.hpp"

using namespace tessalin;
namespace http = boost::beast::http;

namespace {

constexpr unsigned short PORT = 8080;
const std::string PASSWORD = "correct horse battery";
const std::string OTHER_CANARY = "zebra-canary-other-tenant";

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class FuzzCentralHandler : public CentralHandler {
 public:
  using CentralHandler::CentralHandler;
  void log_message(const std::string& message) override {
    static std::mutex lock;
    static std::set<std::string> seen;
    std::lock_guard<std::mutex> guard(lock);
    if (seen.size() < 100 && seen.insert(message).second)
      std::fprintf(stderr, "fuzz_central_request: %s\n", message.c_str());
  }
};

Response run(const std::shared_ptr<CentralSite>& central, const std::filesystem::path& statics,
             Request& request) {
  FuzzCentralHandler handler(central, request, Site{PORT, statics});
  handler.handle();
  return handler.response;
}

struct World {
  World() {
    const std::filesystem::path root = fuzz::scratch_folder() / "central";
    TenantsOptions options;
    options.warm = false;
    options.clock.monotonic = [this] { return now; };
    tenants = std::make_shared<Tenants>(root / "data", std::move(options));
    central = std::make_shared<CentralSite>();
    central->tenants = tenants;
    central->public_folder = root / "public";
    central->set_origin("http://127.0.0.1:8080");
    std::filesystem::create_directories(central->public_folder);
    write_text(central->public_folder / "site.html",
               "<!doctype html><html><head><title>TSL</title></head>"
               "<body data-page=\"__PAGE__\"></body></html>");
    statics = root / "static";
    std::filesystem::create_directories(statics);
    write_text(statics / "index.html", "<html><body>app</body></html>");
    write_text(statics / "login.html", "<html><body>sign in</body></html>");

    tenants->create_user("alice", PASSWORD);
    tenants->create_user("bob", PASSWORD);
    const std::string alice = tenants->db().find_user("alice")->id;
    const std::string bob = tenants->db().find_user("bob")->id;
    session = tenants->issue(*tenants->context(alice));
    other = tenants->issue(*tenants->context(bob));
    tenants->context(alice)->store->ingest("Alice plan", "Alice's own notes.", "fuzz:seed");
    tenants->context(bob)->store->ingest(OTHER_CANARY, "Bob's " + OTHER_CANARY, "fuzz:seed");
    mcp = issue_token(false);
    readonly = issue_token(true);
  }

  std::string issue_token(bool read_only) {
    Request request;
    request.method = "POST";
    request.target = "/api/auth/tokens";
    request.client = "127.0.0.1";
    const std::string body = read_only ? R"({"readonly": true})" : "{}";
    request.headers = {{"Host", "127.0.0.1:8080"},
                       {"Authorization", "Bearer " + session},
                       {"Content-Type", "application/json"},
                       {"Content-Length", std::to_string(body.size())}};
    request.read_body = [body](std::size_t) { return body; };
    const Response answer = run(central, statics, request);
    const Json issued = platform::json::parse(answer.content());
    fuzz::require(answer.status == 201, "a token is issued");
    return issued.at("token").get<std::string>();
  }

  // The tokens still sign in (an input may sign out or revoke one); false when one does not.
  bool tokens_live() {
    for (const std::string* token : {&session, &other, &mcp, &readonly}) {
      try {
        (void)tenants->authenticate(*token);
      } catch (const PermissionDenied&) {
        return false;
      }
    }
    return true;
  }

  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  std::shared_ptr<Tenants> tenants;
  std::shared_ptr<CentralSite> central;
  std::filesystem::path statics;
  std::string session, other, mcp, readonly;
};

World& world() {
  static std::unique_ptr<World> current;
  static int generation = 0;
  if (current) {
    current->now += std::chrono::seconds(31);  // past any sign-in block
    if (current->tokens_live()) return *current;
    current.reset();
    std::filesystem::remove_all(fuzz::scratch_folder() / "central");
  }
  ++generation;
  current = std::make_unique<World>();
  return *current;
}

void replace_all(std::string& bytes, const std::string& placeholder, const std::string& value) {
  for (std::size_t at = bytes.find(placeholder); at != std::string::npos;
       at = bytes.find(placeholder, at + value.size()))
    bytes.replace(at, placeholder.size(), value);
}

void check_answer(const Response& response) {
  fuzz::require(response.status >= 100 && response.status <= 599, "a status of HTTP");
  fuzz::require(response.headers.size() >= 2 && response.headers[0].first == "Content-Type" &&
                    response.headers[1].first == "Content-Length" &&
                    response.headers[1].second == std::to_string(response.content().size()),
                "Content-Type first and a Content-Length that matches");
  if (response.status == 500)
    fuzz::require(response.content() == R"({"error": "Internal server error"})",
                  "a 500 says nothing more");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& here = world();
  std::string bytes(reinterpret_cast<const char*>(data), size);
  const bool as_other = bytes.find("@OTHER@") != std::string::npos;
  replace_all(bytes, "@SESSION@", here.session);
  replace_all(bytes, "@MCP@", here.mcp);
  replace_all(bytes, "@READONLY@", here.readonly);
  replace_all(bytes, "@OTHER@", here.other);

  http::request_parser<http::empty_body> parser;
  parser.header_limit(16384);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  boost::system::error_code ec;
  std::size_t used = 0;
  while (!parser.is_header_done() && !ec)
    used += parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
  if (ec || _check_head(parser) != HeadProblem::None) return 0;

  Request request = _request_from_head(parser, "127.0.0.1");
  const std::string_view rest = std::string_view(bytes).substr(used);
  const std::uint64_t declared = parser.content_length().value_or(0);
  std::uint64_t consumed = 0;
  request.read_body = [&](std::size_t wanted) {
    if (wanted > declared - consumed) throw InvalidRequest("Invalid payload size");
    if (wanted > rest.size() - consumed)
      throw IoFailure("The request body was not received in time");
    std::string body(rest.substr(consumed, wanted));
    consumed += wanted;
    return body;
  };
  // Tools that take a local path act wherever it names; the fuzzer's bytes stay in its folder.
  if (request.path().starts_with("/api/tools/")) {
    try {
      const Json body =
          platform::json::parse(rest.substr(0, std::min<std::uint64_t>(declared, rest.size())));
      if (body.is_object() && (body.contains("path") || body.contains("destination"))) return -1;
    } catch (const Failure&) {
    }
  }

  const Response response = run(here.central, here.statics, request);
  check_answer(response);
  fuzz::require(consumed <= declared, "no route reads past Content-Length");
  const std::string_view answer = response.content();
  std::string headers;
  for (const auto& [name, value] : response.headers) headers += name + ": " + value + "\n";
  for (const std::string* token : {&here.session, &here.other, &here.mcp, &here.readonly}) {
    fuzz::require(answer.find(*token) == std::string_view::npos, "no token in an answer's body");
    // The sign-in routes set a fresh cookie; a presented token is never echoed in a header.
    fuzz::require(headers.find(*token) == std::string::npos, "no presented token in a header");
  }
  if (!as_other)
    fuzz::require(answer.find(OTHER_CANARY) == std::string_view::npos,
                  "the first user never sees the second user's record");
  return 0;
}
