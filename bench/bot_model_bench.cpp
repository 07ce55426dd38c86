// The bot model broker's added latency: a broker request handled by the central handler (routes
// called without a socket: the runtime credential read from the tenant's operator and key files,
// the body checked and rebuilt, the provider called) beside the same provider request made
// directly through the chat provider call, both to a fake HTTPS provider on loopback that answers
// at once; and the broker's own checks alone (a request refused at its last check, "stream").
//
//   bot_model_bench [--requests N]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tessalin/bots/bots.hpp"
#include "tessalin/central/bot_model.hpp"
#include "tessalin/central/server.hpp"
#include "tessalin/chat/chat.hpp"
#include "tessalin/store/store.hpp"
#include "tests/bots/fake_runtime.hpp"
#include "tests/chat/fake_provider.hpp"
#include "tests/support/support.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tessalin::Json;
namespace t = tessalin::testing;

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1,
                         static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  int requests = 300;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--requests") == 0) requests = std::atoi(argv[i + 1]);

  t::TempDir dir;
  const t::TestCertificates certificates = t::make_certificates();
  t::write_bytes(dir / "authority.pem", certificates.authority);
  t::FakeProvider provider(certificates);
  t::EnvGuard trust("SSL_CERT_FILE", (dir / "authority.pem").string());
  t::EnvGuard endpoint(tessalin::PROVIDER_URL_ENV, provider.url());
  t::EnvGuard key("DEEPSEEK_API_KEY", "sk-bench");

  tessalin::TenantsOptions options;
  options.warm = false;
  auto tenants = std::make_shared<tessalin::Tenants>(dir / "data", std::move(options));
  auto central = std::make_shared<tessalin::CentralSite>();
  central->tenants = tenants;
  central->public_folder = dir / "public";
  central->set_origin("http://127.0.0.1:8080");
  tenants->create_user("bench", "correct horse battery");
  const std::string uid = tenants->db().find_user("bench")->id;
  auto tenant = tenants->context(uid);
  const auto vault = tenant->store->root();
  t::write_private(vault / "runtime.key", "bench-runtime-key-0123456789");
  t::write_private(vault / tessalin::BOT_RUNTIMES_FILE,
                   tessalin::platform::json::line(Json::array(
                       {Json{{"id", "helper"}, {"name", "Helper"}, {"url", "https://runtime.example"},
                             {"key_file", "runtime.key"}, {"model_broker_enabled", true}}})));

  const Json messages = Json::array({Json{{"role", "user"}, {"content", "hello"}}});
  const std::string body = tessalin::platform::json::line(Json{{"messages", messages}});
  const std::string refused = tessalin::platform::json::line(Json{{"messages", messages}, {"stream", true}});
  std::vector<double> broker, direct, checks;
  tessalin::Chat chat(*tenant->store);
  const Json payload = {{"model", "deepseek-flash"}, {"messages", messages}, {"stream", false},
                        {"max_tokens", 4096}, {"thinking", {{"type", "disabled"}}}};
  for (int i = 0; i < requests; ++i) {
    provider.push(t::answer(t::text_message("hi")));
    tessalin::Request request;
    request.method = "POST";
    request.target = "/internal/bot-model/" + uid + "/helper/v1/chat/completions";
    request.headers = {{"Host", "127.0.0.1:8080"},
                       {"Authorization", "Bearer bench-runtime-key-0123456789"},
                       {"Content-Type", "application/json"},
                       {"Content-Length", std::to_string(body.size())}};
    request.read_body = [&body](std::size_t) { return body; };
    const auto start = Clock::now();
    tessalin::CentralHandler handler(central, request, tessalin::Site{8080, tessalin::STATIC()});
    handler.handle();
    broker.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (handler.response.status != 200) {
      std::fprintf(stderr, "broker answered %d\n", handler.response.status);
      return 1;
    }
    // The broker's own work up to the provider call: a request refused at its last check.
    {
      tessalin::Request early;
      early.method = "POST";
      early.target = request.target;
      early.headers = request.headers;
      early.headers.back().second = std::to_string(refused.size());
      early.read_body = [&refused](std::size_t) { return refused; };
      const auto begun = Clock::now();
      tessalin::CentralHandler handler(central, early, tessalin::Site{8080, tessalin::STATIC()});
      handler.handle();
      checks.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
    }
    provider.push(t::answer(t::text_message("hi")));
    const auto again = Clock::now();
    chat._request("deepseek", "sk-bench", payload);
    direct.push_back(std::chrono::duration<double, std::milli>(Clock::now() - again).count());
  }
  const double added = percentile(broker, 0.5) - percentile(direct, 0.5);
  std::printf("%d requests each to a fake HTTPS provider answering at once\n", requests);
  std::printf("broker request       p50 %7.3f ms   p99 %7.3f ms\n", percentile(broker, 0.5),
              percentile(broker, 0.99));
  std::printf("direct provider call p50 %7.3f ms   p99 %7.3f ms\n", percentile(direct, 0.5),
              percentile(direct, 0.99));
  std::printf("added by the broker  p50 %7.3f ms (difference of the medians)\n", added);
  std::printf("broker's checks      p50 %7.3f ms   p99 %7.3f ms (credential, body, refused at "
              "\"stream\")\n",
              percentile(checks, 0.5), percentile(checks, 0.99));
  return 0;
}
