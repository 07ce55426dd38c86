// One HTTP request as the web server sees it, from raw bytes to the route's answer: Beast's parser
// reads the head from the bytes, the server's own head check (_check_head) refuses what it
// refuses, the Request is built as the server builds it and its body is the bytes after the head,
// bounded by Content-Length, then the routes run over a vault with an owner, a credential vault,
// the link index and the chat. Every "@SESSION@" in the input becomes the owner's signed-in cookie
// ("tsl_session_…=" and the token), so that seeds (and what the fuzzer makes of them) reach the
// signed-in routes.
//
// Every request gets one answer: a status from 100 to 599, "Content-Type" first and a
// "Content-Length" that matches the body, and a 500 never says more than "Internal server error".
// A failure no route expected is logged once per distinct text on standard error, so a run shows
// them. When an input signs the owner out or changes the password, the next input signs in again
// (on a fresh vault if the password is no longer known).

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
#include "tessalin/accounts/accounts.hpp"
#include "tessalin/api/api.hpp"
#include "tessalin/chat/chat.hpp"
#include "tessalin/contacts/contacts.hpp"
#include "tessalin/errors.hpp"
#include "tessalin/platform/json.hpp"
#include "tessalin/secure/agent_broker.hpp"
#include "tessalin/secure/secure_vault.hpp"
#include "tessalin/store/index.hpp"
#include "tessalin/store/store.hpp"
#include "tessalin/web/web.hpp"
#include "tessalin/web/web_chat.hpp"
#include "tessalin/web/web_server_internal.hpp"

using namespace tessalin;
namespace http = boost::beast::http;

namespace {

constexpr unsigned short PORT = 8765;
constexpr std::size_t MAX_HEAD = 16384;  // the server's default
const std::string PASSWORD = "correct horse battery";
const std::string PLACEHOLDER = "@SESSION@";

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The handler with the access log kept quiet; unexpected failures are printed once each.
class FuzzHandler : public Handler {
 public:
  using Handler::Handler;
  void log_message(const std::string& message) override {
    static std::mutex lock;
    static std::set<std::string> seen;
    if (!message.starts_with("Unhandled failure")) return;
    std::lock_guard<std::mutex> guard(lock);
    if (seen.size() < 100 && seen.insert(message).second)
      std::fprintf(stderr, "fuzz_http_request: %s\n", message.c_str());
  }
};

// The vault, its services and the owner's session.
struct World {
  explicit World(const std::filesystem::path& root) {
    store = std::make_unique<Store>(root / "vault");
    auto api = std::make_shared<API>(*store, false);
    // A light password hash and a clock of our own, so that sign-ins are quick and a sign-in
    // block ends at the next input.
    AccountClock clock{[this] { return now; }, {}};
    api->accounts = std::make_unique<Accounts>(*store, clock, 1000);
    context = std::make_shared<RequestContext>(*store, api);
    context->contacts = std::make_shared<Contacts>(*store);
    context->index = std::make_shared<Index>(*store);
    add_chat(*context);
    SecureVaultOptions secure;
    secure.scrypt_n = 1024;  // a light key derivation for the credential vault's routes
    const std::filesystem::path sockets = root / "sockets";
    std::filesystem::create_directories(sockets);
    secure.broker = [sockets](SecureVault& vault) {
      AgentBrokerOptions options;
      options.socket_base = sockets;
      return std::make_unique<AgentBroker>(vault, options);
    };
    context->secure = std::make_shared<SecureVault>(*store, secure);

    static_folder = root / "static";
    std::filesystem::create_directories(static_folder / "fonts");
    write_text(static_folder / "login.html",
               "<html><body><form><p id=\"login-error\" role=\"alert\"></p></form></body></html>");
    write_text(static_folder / "index.html", "<html><body>app</body></html>");
    write_text(static_folder / "app.js", "console.log('app');");
    write_text(static_folder / "style.css", "body {}");

    context->accounts.bootstrap_owner("owner", PASSWORD);
    store->ingest("Project plan", "The plan links [[Budget]].", "fuzz:seed");
    store->ingest("Budget", "Numbers for the plan.", "fuzz:seed");
  }

  ~World() { end_secrets(*context); }

  // Signs in again unless the token still names a live session; false when the password no
  // longer signs in.
  bool ensure_session() {
    if (!token.empty() &&
        context->accounts.authenticated(context->accounts.cookie_name + "=" + token))
      return true;
    now += std::chrono::seconds(31);  // past any sign-in block
    try {
      token = context->accounts.login("owner", PASSWORD).first;
      return true;
    } catch (const PermissionDenied&) {
      return false;
    }
  }

  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  std::unique_ptr<Store> store;
  std::shared_ptr<RequestContext> context;
  std::filesystem::path static_folder;
  std::string token;
};

World& world() {
  // No provider key from this machine's environment: the chat answers without a provider.
  static const bool keyless = [] {
    for (const auto& [name, row] : PROVIDERS().items())
      ::unsetenv(row.at("env").get_ref<const std::string&>().c_str());
    ::unsetenv(PROVIDER_URL_ENV);
    return true;
  }();
  (void)keyless;
  static std::unique_ptr<World> current;
  static int generation = 0;
  if (!current || !current->ensure_session()) {
    current.reset();
    const std::filesystem::path root =
        fuzz::scratch_folder() / ("world-" + std::to_string(generation++));
    current = std::make_unique<World>(root);
    fuzz::require(current->ensure_session(), "a fresh vault signs in");
  }
  return *current;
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
  const std::string cookie = here.context->accounts.cookie_name + "=" + here.token;
  for (std::size_t at = bytes.find(PLACEHOLDER); at != std::string::npos;
       at = bytes.find(PLACEHOLDER, at + cookie.size()))
    bytes.replace(at, PLACEHOLDER.size(), cookie);

  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(MAX_HEAD));
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  boost::system::error_code ec;
  std::size_t used = 0;
  while (!parser.is_header_done() && !ec) {
    used += parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
  }
  if (ec == http::error::need_more) return 0;  // the server would wait, then drop it unanswered
  if (ec == http::error::header_limit) {
    check_answer(make_response(431, Json{{"error", "Request header fields too large"}}));
    return 0;
  }
  if (ec || _check_head(parser) != HeadProblem::None) {
    check_answer(make_response(400, Json{{"error", "Malformed HTTP request"}}));
    return 0;
  }

  Request request = _request_from_head(parser, "127.0.0.1");

  // The body: the bytes after the head, read only as far as Content-Length allows.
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

  // The tools that take a local path read or write wherever it names (the owner's own machine is
  // theirs to use); the fuzzer's bytes must not reach outside its scratch folder that way.
  if (request.path().starts_with("/api/tools/")) {
    try {
      const Json body =
          platform::json::parse(rest.substr(0, std::min<std::uint64_t>(declared, rest.size())));
      if (body.is_object() && (body.contains("path") || body.contains("destination"))) return -1;
    } catch (const Failure&) {
    }
  }

  FuzzHandler handler(here.context.get(), request, Site{PORT, here.static_folder});
  handler.handle();
  check_answer(handler.response);
  fuzz::require(consumed <= declared, "no route reads past Content-Length");
  return 0;
}
