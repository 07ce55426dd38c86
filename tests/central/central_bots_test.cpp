// The bot routes per tenant and the bot model broker of the central server, routes called without
// a socket: two tenants with operator files of their own, and the broker's checks in order against
// a fake HTTPS provider that records what it received.
#include "tessalin/central/bot_model.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tessalin/bots/bots.hpp"
#include "tessalin/central/server.hpp"
#include "tessalin/chat/chat.hpp"
#include "tessalin/store/store.hpp"
#include "tests/bots/fake_runtime.hpp"
#include "tests/chat/fake_provider.hpp"
#include "tests/support/request_body.hpp"
#include "tests/support/support.hpp"
#include "tests/web/web_client.hpp"

namespace tessalin {
namespace {

using testing::EnvGuard;
using testing::FakeProvider;
using testing::FakeRuntime;
using testing::TempDir;
using testing::write_bytes;
using testing::write_private;

// Checks that tenants' bots and tasks stay apart, and what a bot runtime gets when it asks the
// server for a model answer. CentralBots builds a data root with two tenants, and its call() turns
// a Call into a Request, runs a CentralHandler on it and returns an Answer. CentralBroker adds the
// provider and the environment that leads the broker to it, on top of the base SetUp. A reply is
// pushed before the request that uses it, and the provider's request count shows whether a refusal
// came before any outgoing call. The last test takes the same path through a server process.
constexpr unsigned short PORT = 8080;
const std::string HOST = "127.0.0.1:8080";
const std::string ORIGIN = "http://127.0.0.1:8080";
const std::string PASSWORD = "correct horse battery";
// Both tenants get this same key, so a request aimed at the wrong tenant is not refused merely
// because the keys differ.
const std::string RUNTIME_KEY = "tenant-runtime-key-0123456789";
const std::string PROVIDER_KEY = "sk-provider-key-never-forwarded";
// PRIVATE and REFUSED both come with status 403, so just the sentence tells which check stopped a
// request. NOT_FOUND comes with 404 and FAILED with 502.
const Json PRIVATE = {{"error", "Private runtime endpoint"}};
const Json REFUSED = {{"error", "Runtime credential refused"}};
const Json FAILED = {{"error", "Runtime model request failed"}};
const Json NOT_FOUND = {{"error", "Not found"}};

struct Answer {
  Response response;
  int status() const { return response.status; }
  Json json() const { return platform::json::parse(response.content()); }
};

// The constructor gives defaults to the trailing fields, so the case tables can write a plain
// request as {"POST", path, body, auth} and go on to the Host or the client address only where a
// case changes it. An absent body (nullopt) differs from an empty string. The broker cases put
// Authorization in `headers` and leave `token` empty, because call() would otherwise add a second
// one.
struct Call {
  Call(std::string method, std::string target, std::optional<std::string> body = std::nullopt,
       Headers headers = {}, std::string token = "", std::string host = HOST,
       std::string client = "127.0.0.1")
      : method(std::move(method)),
        target(std::move(target)),
        body(std::move(body)),
        headers(std::move(headers)),
        token(std::move(token)),
        host(std::move(host)),
        client(std::move(client)) {}
  std::string method;
  std::string target;
  std::optional<std::string> body;
  Headers headers;  // after Host (none when `host` is empty) and the token
  std::string token;
  std::string host;
  std::string client;
};

Json message(const std::string& text) {
  return Json{{"role", "user"}, {"content", text}};
}

class CentralBots : public ::testing::Test {
 protected:
  // Shared by the tests of a suite. CentralBroker inherits this function, so googletest runs it
  // again for that suite and both pointers are set anew after the first suite's teardown deleted
  // their objects.
  static void SetUpTestSuite() {
    runtime_ = new FakeRuntime();
    certificates_ = new testing::TestCertificates(testing::make_certificates());
  }
  static void TearDownTestSuite() {
    delete runtime_;
    delete certificates_;
  }

  // The runtime outlives a single test, so it is reset first. Tenants must exist before make_user,
  // which creates accounts through it. The authority certificate is written to this test's folder,
  // where CentralBroker later points SSL_CERT_FILE.
  void SetUp() override {
    runtime_->reset();
    TenantsOptions options;
    options.warm = false;
    tenants_ = std::make_shared<Tenants>(dir_ / "data", std::move(options));
    central_ = std::make_shared<CentralSite>();
    central_->tenants = tenants_;
    central_->public_folder = dir_ / "public";
    central_->set_origin(ORIGIN);
    std::filesystem::create_directories(dir_ / "public");
    alice_ = make_user("alice");
    bob_ = make_user("bob");
    write_bytes(dir_ / "authority.pem", certificates_->authority);
  }

  struct User {
    std::string uid;
    std::string session;
    std::filesystem::path vault;
  };

  // Creates the account, looks up the id it was given, and opens the tenant's context to issue a
  // session and learn where the vault lies. The key file ends in a newline although requests send
  // the key without one; the broker has to accept that, and also the file without a newline that a
  // later test writes.
  User make_user(const std::string& name) {
    tenants_->create_user(name, PASSWORD);
    const std::string uid = tenants_->db().find_user(name)->id;
    auto context = tenants_->context(uid);
    User user{uid, tenants_->issue(*context), context->store->root()};
    write_private(user.vault / "runtime.key", RUNTIME_KEY + "\n");
    return user;
  }

  // `broker` is a Json value and not a bool, so that a test can also write the text "true", which
  // must not enable the broker.
  static Json bot(const std::string& id, const Json& broker = true) {
    return Json{{"id", id},
                {"name", "Bot " + id},
                {"url", runtime_->url()},
                {"key_file", "runtime.key"},
                {"routines_enabled", true},
                {"model_broker_enabled", broker}};
  }

  // Replaces the tenant's whole list of bots; entries from an earlier call are gone.
  static void configure(const User& user, const Json& entries) {
    write_private(user.vault / BOT_RUNTIMES_FILE, platform::json::line(entries));
  }

  // Each call gets a new handler, while central_ and tenants_ carry the state from one call to the
  // next. An empty host leaves the Host header out altogether, which is how the "no host" case is
  // made.
  Answer call(const Call& c) {
    Request request;
    request.method = c.method;
    request.target = c.target;
    request.client = c.client;
    if (!c.host.empty()) request.headers.emplace_back("Host", c.host);
    if (!c.token.empty()) request.headers.emplace_back("Authorization", "Bearer " + c.token);
    testing::give_body(request, c.headers, c.body);
    CentralHandler handler(central_, request, Site{PORT, STATIC()});
    handler.handle();
    return Answer{handler.response};
  }

  // The ids go into the path unescaped and unchecked, so a case can put in a malformed one, such
  // as a bot id of 81 characters.
  std::string broker_path(const User& user, const std::string& bot_id) {
    return "/internal/bot-model/" + user.uid + "/" + bot_id + "/v1/chat/completions";
  }

  // A broker request as a runtime sends it.
  Answer model(const User& user, const std::string& bot_id, const Json& body,
               Headers headers = {}, const std::string& key = RUNTIME_KEY,
               const std::string& client = "127.0.0.1") {
    // The key travels as an ordinary header and c.token stays empty, so the request has one
    // Authorization header unless the caller passes another.
    Headers all{{"Authorization", "Bearer " + key}};
    for (auto& header : headers) all.push_back(header);
    Call c{"POST", broker_path(user, bot_id), platform::json::line(body), all};
    c.client = client;
    return call(c);
  }

  static FakeRuntime* runtime_;
  static testing::TestCertificates* certificates_;
  // Declared before tenants_ and central_, so it is destroyed after these members, which work on
  // files inside it.
  TempDir dir_;
  std::shared_ptr<Tenants> tenants_;
  std::shared_ptr<CentralSite> central_;
  User alice_, bob_;
};

FakeRuntime* CentralBots::runtime_ = nullptr;
testing::TestCertificates* CentralBots::certificates_ = nullptr;

// ---- Bot routes per tenant ----

TEST_F(CentralBots, TwoTenantsNeverSeeEachOthersBotsOrTasks) {
  configure(alice_, Json::array({bot("alice-bot")}));
  configure(bob_, Json::array({bot("bob-bot")}));
  auto get = [&](const User& user, const std::string& path) {
    return call({"GET", path, std::nullopt, {}, user.session});
  };
  // The whole answer is compared, so the runtime's URL, the key file name and the broker setting
  // from the operator file would make this fail if they were listed. The innermost braces are one
  // bot object, the pair around them the list.
  EXPECT_EQ(get(alice_, "/api/bots").json(),
            (Json{{"bots", {{{"id", "alice-bot"}, {"name", "Bot alice-bot"}}}}}));
  EXPECT_EQ(get(bob_, "/api/bots").json(),
            (Json{{"bots", {{{"id", "bob-bot"}, {"name", "Bot bob-bot"}}}}}));

  // One fixed id, submitted by both tenants in turn: it must be found for alice, unknown to bob,
  // and then accepted from bob as a new task.
  const std::string task = "4d1d2e3f-4a5b-4c6d-8e7f-0123456789ab";
  const Answer submitted = call({"POST", "/api/bots/alice-bot/tasks",
                                 Json{{"id", task}, {"input", "alice's work"}}.dump(), {},
                                 alice_.session});
  ASSERT_EQ(submitted.status(), 200) << submitted.response.content();
  EXPECT_EQ(get(alice_, "/api/bots/tasks/" + task).json()["prompt"], "alice's work");
  // Another tenant's task and another tenant's bot get the same sentence, so bob cannot learn from
  // the answer that either exists.
  const Json not_found = {{"error", "Bot or task not found"}};
  EXPECT_EQ(get(bob_, "/api/bots/tasks/" + task).json(), not_found);
  EXPECT_EQ(get(bob_, "/api/bots/alice-bot/tasks").json(), not_found);
  // Bob's own bot answers with an empty list, which shows that the two refusals above come from
  // ownership and not from a bot route that fails for him.
  EXPECT_EQ(get(bob_, "/api/bots/bob-bot/tasks").json(), (Json{{"tasks", Json::array()}}));
  // The same id is free in the other tenant's own table.
  EXPECT_EQ(call({"POST", "/api/bots/bob-bot/tasks", Json{{"id", task}, {"input", "bob's"}}.dump(),
                  {}, bob_.session})
                .status(),
            200);
  EXPECT_EQ(get(alice_, "/api/bots/tasks/" + task).json()["prompt"], "alice's work");
  // Without a token, nothing.
  EXPECT_EQ(call({"GET", "/api/bots"}).status(), 401);
}

// ---- The model broker ----

class CentralBroker : public CentralBots {
 protected:
  // The base SetUp must come first: it makes alice_ and writes authority.pem. The three bots
  // differ in their broker setting: true for "helper", the text "true" for "texty" and false for
  // "off". Bob gets no operator file here.
  void SetUp() override {
    CentralBots::SetUp();
    configure(alice_, Json::array({bot("helper"), bot("texty", "true"), bot("off", false)}));
    provider_ = std::make_unique<FakeProvider>(*certificates_);
    trust_ = std::make_unique<EnvGuard>("SSL_CERT_FILE", (dir_ / "authority.pem").string());
    endpoint_ = std::make_unique<EnvGuard>(PROVIDER_URL_ENV, provider_->url());
    key_ = std::make_unique<EnvGuard>("DEEPSEEK_API_KEY", PROVIDER_KEY);
  }

  const Json body_ = {{"messages", {message("hello")}}};
  std::unique_ptr<FakeProvider> provider_;
  std::unique_ptr<EnvGuard> trust_, endpoint_, key_;
};

TEST_F(CentralBroker, TheRebuiltRequestReachesTheProviderAndItsAnswerComesBack) {
  const Json reply = {{"id", "cmpl-1"},
                      {"choices", {{{"message", {{"role", "assistant"}, {"content", "hi"}}}}}},
                      {"usage", {{"total_tokens", 7}}}};
  struct Case {
    Json body;
    Json sent;  // what the provider must receive, byte for byte in the provider request's form
  };
  const Json messages = Json::array({message("hello"), message("سلام")});
  const Json tools = Json::array({Json{{"type", "function"}, {"function", {{"name", "f"}}}}});
  // Builds the request the broker should make by itself, not a copy of the caller's: the model
  // comes from the provider table, streaming and thinking are off, and "tools" appears when the
  // case passes a list. An empty tools list from the caller therefore expects no "tools" key.
  auto expected = [&](long long max_tokens, const Json& with_tools = nullptr) {
    Json sent = Json::object();
    sent["model"] = PROVIDERS()["deepseek"]["model"];
    sent["messages"] = messages;
    sent["stream"] = false;
    sent["max_tokens"] = max_tokens;
    sent["thinking"] = Json{{"type", "disabled"}};
    if (!with_tools.is_null()) sent["tools"] = with_tools;
    return sent;
  };
  // max_tokens is capped at 4096 and cut to a whole number: 100000 becomes 4096 and 100.9 becomes
  // 100. Zero and null count as not given and yield 4096, while -5 is raised to 1. In the last
  // case the caller's model and thinking are replaced, and temperature and user are dropped.
  const std::vector<Case> cases = {
      {{{"messages", messages}}, expected(4096)},
      {{{"messages", messages}, {"max_tokens", 100000}}, expected(4096)},
      {{{"messages", messages}, {"max_tokens", 0}}, expected(4096)},
      {{{"messages", messages}, {"max_tokens", nullptr}}, expected(4096)},
      {{{"messages", messages}, {"max_tokens", 100.9}}, expected(100)},
      {{{"messages", messages}, {"max_tokens", -5}}, expected(1)},
      {{{"messages", messages}, {"stream", false}, {"tools", Json::array()}}, expected(4096)},
      {{{"messages", messages}, {"tools", tools}, {"max_tokens", 50}}, expected(50, tools)},
      {{{"model", "expensive-model"},
        {"temperature", 0.3},
        {"messages", messages},
        {"thinking", {{"type", "enabled"}}},
        {"user", "x"}},
       expected(4096)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::json::line(c.body));
    provider_->push(testing::Reply{200, platform::json::line(reply)});
    // The provider is shared by the cases, so each one measures its own request as a difference.
    // Exactly one more means the broker neither skipped the provider nor asked it twice.
    const std::size_t before = provider_->count();
    const Answer answer = model(alice_, "helper", c.body);
    ASSERT_EQ(answer.status(), 200) << answer.response.content();
    EXPECT_EQ(answer.json(), reply);
    ASSERT_EQ(provider_->count(), before + 1);
    const testing::Received received = provider_->requests().back();
    EXPECT_EQ(received.body, platform::json::line(c.sent, true));
    // Two credentials must not mix: the provider gets its own key as the bearer token, and the
    // runtime's key may not turn up in the value of any header sent on.
    bool authorised = false;
    for (const auto& [name, value] : received.headers) {
      if (name == "Authorization") authorised = value == "Bearer " + PROVIDER_KEY;
      EXPECT_EQ(value.find(RUNTIME_KEY), std::string::npos) << name;
    }
    EXPECT_TRUE(authorised);
  }
}

TEST_F(CentralBroker, PrivateCredentialAndTargetChecksComeFirstInOrder) {
  struct Case {
    std::string label;
    Call call;
    int status;
    Json answer;
  };
  const std::string path = broker_path(alice_, "helper");
  const std::string body = platform::json::line(body_);
  const Headers auth{{"Authorization", "Bearer " + RUNTIME_KEY}};
  auto with = [&](Headers extra) {
    Headers all = auth;
    for (auto& header : extra) all.push_back(header);
    return all;
  };
  // Each case departs from a request that would succeed, so the answer belongs to the one thing
  // changed. A wrong Host or client address gives PRIVATE, a path of the wrong shape gives
  // NOT_FOUND, and a well-formed path with an unknown tenant, bot or key gives REFUSED. So 32
  // times 'A' is a 404 while 32 times 'a' is a 403. The same REFUSED for each credential case
  // keeps a caller from finding out which part was wrong.
  std::vector<Case> cases = {
      {"the public host name", {"POST", path, body, auth, "", "central.example:8080"}, 403, PRIVATE},
      {"another port", {"POST", path, body, auth, "", "127.0.0.1:8081"}, 403, PRIVATE},
      {"localhost by name", {"POST", path, body, auth, "", "localhost:8080"}, 403, PRIVATE},
      {"no host", {"POST", path, body, auth, "", ""}, 403, PRIVATE},
      {"another machine", {"POST", path, body, auth, "", HOST, "10.1.2.3"}, 403, PRIVATE},
      {"127.0.0.2", {"POST", path, body, auth, "", HOST, "127.0.0.2"}, 403, PRIVATE},
      {"a query", {"POST", path + "?x=1", body, auth}, 404, NOT_FOUND},
      {"an upper-case uid",
       {"POST", "/internal/bot-model/" + std::string(32, 'A') + "/helper/v1/chat/completions", body,
        auth},
       404, NOT_FOUND},
      {"a short uid",
       {"POST", "/internal/bot-model/" + std::string(31, 'a') + "/helper/v1/chat/completions", body,
        auth},
       404, NOT_FOUND},
      {"another path", {"POST", "/internal/bot-model/" + alice_.uid + "/helper/v1/models", body, auth},
       404, NOT_FOUND},
      {"a bot id of 81 characters",
       {"POST", broker_path(alice_, std::string(81, 'b')), body, auth}, 404, NOT_FOUND},
      {"an unknown tenant",
       {"POST", "/internal/bot-model/" + std::string(32, 'a') + "/helper/v1/chat/completions", body,
        auth},
       403, REFUSED},
      {"an unknown bot", {"POST", broker_path(alice_, "nobody"), body, auth}, 403, REFUSED},
      {"the other tenant's uid", {"POST", broker_path(bob_, "helper"), body, auth}, 403, REFUSED},
      {"a broker enabled by the text \"true\"", {"POST", broker_path(alice_, "texty"), body, auth},
       403, REFUSED},
      {"a broker not enabled", {"POST", broker_path(alice_, "off"), body, auth}, 403, REFUSED},
      {"a wrong key", {"POST", path, body, {{"Authorization", "Bearer wrong"}}}, 403, REFUSED},
      {"the key without its scheme", {"POST", path, body, {{"Authorization", RUNTIME_KEY}}}, 403,
       REFUSED},
      {"no credential", {"POST", path, body, {}}, 403, REFUSED},
  };
  // The value is a loopback address on purpose: the presence of such a header is enough to refuse
  // the request, whatever address it names.
  for (const char* header : {"Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Real-IP"})
    cases.push_back({std::string("a request carrying ") + header,
                     {"POST", path, body, with({{header, "127.0.0.1"}})}, 403, PRIVATE});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Answer answer = call(c.call);
    EXPECT_EQ(answer.status(), c.status);
    EXPECT_EQ(answer.json(), c.answer);
  }
  // An unreadable key file or operator file counts as a refused credential too.
  std::filesystem::remove(alice_.vault / "runtime.key");
  EXPECT_EQ(model(alice_, "helper", body_).json(), REFUSED);
  // The key is put back before the operator file is broken, so that the second refusal can come
  // from the unreadable "[{" alone.
  write_private(alice_.vault / "runtime.key", RUNTIME_KEY);
  write_private(alice_.vault / BOT_RUNTIMES_FILE, "[{");
  EXPECT_EQ(model(alice_, "helper", body_).json(), REFUSED);
  // None of the refusals so far led to a request to the provider.
  EXPECT_EQ(provider_->count(), 0u);
  // The loopback addresses that count.
  configure(alice_, Json::array({bot("helper")}));
  for (const char* client : {"::1", "127.0.0.1"}) {
    SCOPED_TRACE(client);
    provider_->push(testing::answer(testing::text_message("ok")));
    EXPECT_EQ(model(alice_, "helper", body_, {}, RUNTIME_KEY, client).status(), 200);
  }
}

TEST_F(CentralBroker, EveryRefusedModelRequestSaysTheSameSentence) {
  struct Case {
    std::string label;
    std::optional<std::string> body;
    Headers headers;
  };
  Json many = Json::array();
  // 201 messages here and 101 tools below are otherwise plain lists, so their length is what gets
  // the request refused.
  for (int i = 0; i < 201; ++i) many.push_back(message("m"));
  Json tools = Json::array();
  for (int i = 0; i < 101; ++i) tools.push_back(Json{{"type", "function"}});
  auto with = [](Json body) { return platform::json::line(body); };
  // The path and the key are right in each case, so the request passes the checks of the previous
  // test and fails on its body or media type. The caller's mistakes get 502 and the same sentence
  // as a failure of the provider, not a status of their own.
  const std::vector<Case> cases = {
      {"\"stream\": true", with({{"messages", {message("x")}}, {"stream", true}}), {}},
      {"\"stream\": \"yes\"", with({{"messages", {message("x")}}, {"stream", "yes"}}), {}},
      {"201 messages", with({{"messages", many}}), {}},
      {"no messages", with(Json::object({{"max_tokens", 5}})), {}},
      {"empty messages", with({{"messages", Json::array()}}), {}},
      {"messages that are no list", with({{"messages", "hello"}}), {}},
      {"101 tools", with({{"messages", {message("x")}}, {"tools", tools}}), {}},
      {"tools that are no list", with({{"messages", {message("x")}}, {"tools", {{"a", 1}}}}), {}},
      {"max_tokens as text", with({{"messages", {message("x")}}, {"max_tokens", "4096"}}), {}},
      {"not JSON", std::string("{\"messages\": ["), {}},
      {"not an object", std::string("[1]"), {}},
      {"another media type", with({{"messages", {message("x")}}}), {{"Content-Type", "text/plain"}}},
      {"no body", std::nullopt, {}},
      {"512001 bytes", [] {
         // The filler is sized so that head, filler and tail make exactly 512001 bytes. The text
         // is well-formed JSON with one user message, so nothing but its size can be the reason
         // for the refusal.
         const std::string head = "{\"messages\": [{\"role\": \"user\", \"content\": \"";
         const std::string tail = "\"}]}";
         return head + std::string(512001 - head.size() - tail.size(), 'x') + tail;
       }(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Headers headers{{"Authorization", "Bearer " + RUNTIME_KEY}};
    for (const auto& header : c.headers) headers.push_back(header);
    const Answer answer = call({"POST", broker_path(alice_, "helper"), c.body, headers});
    EXPECT_EQ(answer.status(), 502);
    EXPECT_EQ(answer.json(), FAILED);
  }
  EXPECT_EQ(provider_->count(), 0u);
  // The provider refusing, and no provider key at all.
  provider_->push(testing::Reply{401, "{\"error\": {\"message\": \"bad key sk-...\"}}"});
  // The provider's 401 and its message are not passed on to the runtime; it sees the general
  // sentence.
  EXPECT_EQ(model(alice_, "helper", body_).json(), FAILED);
  provider_->push(testing::Reply{200, "<html>not json</html>"});
  EXPECT_EQ(model(alice_, "helper", body_).json(), FAILED);
  // Unlike the cases above, these two did reach the provider: one was refused there, the other got
  // a 200 whose body is not JSON.
  EXPECT_EQ(provider_->count(), 2u);
  {
    // With no key in the environment and no provider file in alice's vault yet, the broker gives
    // up before it connects, so the count below stays at two.
    EnvGuard no_key("DEEPSEEK_API_KEY", std::nullopt);
    EXPECT_EQ(model(alice_, "helper", body_).json(), FAILED);
  }
  EXPECT_EQ(provider_->count(), 2u);
  // The tenant vault's provider file serves when the environment has no key.
  EnvGuard no_key("DEEPSEEK_API_KEY", std::nullopt);
  // Written while the environment variable is absent, so the key found in the Authorization header
  // below can only have come from this file.
  write_private(alice_.vault / PROVIDER_CREDENTIALS,
                Json{{"deepseek", {{"api_key", "sk-from-the-tenant-file"}}}}.dump());
  provider_->push(testing::answer(testing::text_message("ok")));
  EXPECT_EQ(model(alice_, "helper", body_).status(), 200);
  bool authorised = false;
  const testing::Received last = provider_->requests().back();
  for (const auto& [name, value] : last.headers)
    if (name == "Authorization") authorised = value == "Bearer sk-from-the-tenant-file";
  EXPECT_TRUE(authorised);
}

TEST_F(CentralBroker, AThirdConcurrentRequestIsRefusedWhileTwoWaitOnTheProvider) {
  // Two held replies keep two requests open at the provider until release() is called, so both
  // slots are surely taken when the third request arrives.
  for (int i = 0; i < 2; ++i) {
    testing::Reply held = testing::answer(testing::text_message("slow"));
    held.hold = true;
    provider_->push(held);
  }
  // Sized before the threads start. Each thread writes its own element and the vector is read
  // after both joins, so no lock is needed.
  std::vector<int> statuses(2, 0);
  std::vector<std::thread> waiting;
  for (int i = 0; i < 2; ++i)
    waiting.emplace_back([&, i] { statuses[i] = model(alice_, "helper", body_).status(); });
  // Waits until both requests have arrived, for at most 3000 times 10 ms, about 30 seconds.
  // Sending the third one earlier could let it take a free slot.
  for (int i = 0; i < 3000 && provider_->count() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(provider_->count(), 2u);
  // No reply is queued for this request: it has to be turned away with 429 at once, not wait for a
  // slot or reach the provider.
  const Answer third = model(alice_, "helper", body_);
  EXPECT_EQ(third.status(), 429);
  EXPECT_EQ(third.json(), (Json{{"error", "Runtime model concurrency limit"}}));
  // The release must come before the joins, since both threads are blocked on the held replies.
  // That they then end with 200 shows the refused third request did not disturb them.
  provider_->release();
  for (auto& thread : waiting) thread.join();
  EXPECT_EQ(statuses, (std::vector<int>{200, 200}));
  // The slots are free again.
  provider_->push(testing::answer(testing::text_message("again")));
  EXPECT_EQ(model(alice_, "helper", body_).status(), 200);
}


// The broker of a running `tessalin server` over real connections: the Host a runtime on this
// machine sends is the server's loopback address and port.
TEST(CentralBrokerHttp, ARuntimeOnThisMachineReachesTheModelAndNothingElseDoes) {
  TempDir dir;
  const auto root = dir / "data";
  // The account is made by the command line program before the server starts, with the password
  // given on standard input as a JSON string.
  const testing::Outcome made =
      testing::run_tessalin({"server-user", "alice", "--data-root", root.string(), "--password-stdin"},
                            platform::json::line(Json(PASSWORD)));
  ASSERT_EQ(made.status, 0) << made.err;
  // The data root is new and holds one account, so the first folder in "users" is alice's, and its
  // name is her uid.
  const std::string uid = testing::entries(root / "users").at(0);
  const auto vault = root / "users" / uid / "vault";
  write_private(vault / "runtime.key", RUNTIME_KEY);
  write_private(vault / BOT_RUNTIMES_FILE,
                platform::json::line(Json::array({Json{{"id", "helper"},
                                                       {"name", "Helper"},
                                                       {"url", "https://runtime.example"},
                                                       {"key_file", "runtime.key"},
                                                       {"model_broker_enabled", true}}})));
  const testing::TestCertificates certificates = testing::make_certificates();
  write_bytes(dir / "authority.pem", certificates.authority);
  FakeProvider provider(certificates);
  // The guards come before the server process because it takes its environment over at start; a
  // change made here later would not reach it.
  const EnvGuard trust("SSL_CERT_FILE", (dir / "authority.pem").string());
  const EnvGuard endpoint(PROVIDER_URL_ENV, provider.url());
  const EnvGuard key("DEEPSEEK_API_KEY", PROVIDER_KEY);
  // Port 0 lets the system pick a free port. The start-up text ends just before the port number,
  // and the test asks the process object for the port and the URL.
  testing::WebProcess server({"server", "--data-root", root.string(), "--port", "0"},
                             dir / "server.log", "TSL central API: http://127.0.0.1:");
  const std::string url =
      server.url("/internal/bot-model/" + uid + "/helper/v1/chat/completions");
  const std::string body = platform::json::line(Json{{"messages", {message("hello")}}});
  const std::vector<std::string> sent{"Content-Type: application/json",
                                      "Authorization: Bearer " + RUNTIME_KEY};
  provider.push(testing::answer(testing::text_message("from the model")));
  const testing::HttpAnswer answered = testing::http({"POST", url, sent, body});
  ASSERT_EQ(answered.status, 200) << answered.body;
  EXPECT_EQ(answered.json()["choices"][0]["message"]["content"], "from the model");
  // Each extra header is added to the request that has just succeeded. "localhost" leads to the
  // same machine and carries the right port, yet it is refused, because the Host must be the
  // numeric address. The forwarding headers show that a request passed on by a proxy is refused as
  // well.
  for (const std::string& extra : {"Host: localhost:" + std::to_string(server.port()),
                                   std::string("X-Forwarded-For: 203.0.113.9"),
                                   std::string("Forwarded: for=203.0.113.9")}) {
    SCOPED_TRACE(extra);
    std::vector<std::string> headers = sent;
    headers.push_back(extra);
    const testing::HttpAnswer refused = testing::http({"POST", url, headers, body});
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.json(), PRIVATE);
  }
  // The one request counted is the answered one; the three refused ones stopped at the server.
  EXPECT_EQ(provider.count(), 1u);
}

}  // namespace
}  // namespace tessalin
