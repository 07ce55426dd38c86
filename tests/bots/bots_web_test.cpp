// The bot routes of a running `tessalin web` against the scripted fake runtime: the route table,
// the status mapping, the owner's scope.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/bots/fake_runtime.hpp"
#include "tests/support/support.hpp"
#include "tests/web/web_client.hpp"

namespace tessalin {
namespace {

using namespace testing;

const std::string PASSWORD = "correct horse battery";
const std::string KEY = "route-test-key-0123456789";
// Written in canonical UUID form because the task route refuses other ids: the table below submits
// "x" and expects a 400.
const std::string TASK = "6c1d2e3f-4a5b-4c6d-8e7f-0123456789ab";

// One fake runtime, one vault and one web process serve the whole suite, while SetUp restores the
// runtime's settings, the key file and the bot list before each test. Nothing clears the tasks
// already in the vault, so each test submits under ids of its own.
class BotsWeb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    runtime_ = new FakeRuntime();
    dir_ = new TempDir();
    // The owner must exist in the vault before sign_in can obtain the cookie that get and post
    // send.
    create_owner(*dir_ / "vault", "owner", PASSWORD);
    web_ = new WebProcess(*dir_ / "vault", *dir_ / "access.log");
    cookie_ = sign_in(*web_, "owner", PASSWORD);
  }
  static void TearDownTestSuite() {
    // The web process goes first, since its vault and access log lie in the directory deleted next
    // and its bots point at the runtime deleted last.
    delete web_;
    delete dir_;
    delete runtime_;
  }

  void SetUp() override {
    // The reset drops runs, routines, faults and the request record; the set call then replaces
    // settings left by an earlier test, such as the 100 steps of the stop test.
    runtime_->reset();
    runtime_->set(Json{{"steps", 1}, {"output", "done"}});
    // Both files are written again each time because tests remove or replace them. The web process
    // is not restarted, so the tests rely on it noticing a changed file at the next request.
    write_private(*dir_ / "vault" / "bot.key", KEY);
    configure(Json::array({bot("alpha", true), bot("tasks", true), bot("plain", false)}));
  }

  // The URL ends in a slash, yet the route table expects runtime calls such as "GET
  // /v1/capabilities", so joining the two must not double the slash. Every bot shares one runtime
  // and one key file.
  static Json bot(const std::string& id, bool routines) {
    return Json{{"id", id},
                {"name", "Bot " + id},
                {"url", runtime_->url() + "/"},
                {"key_file", (*dir_ / "vault" / "bot.key").string()},
                {"routines_enabled", routines}};
  }
  static void configure(const Json& entries) {
    write_private(*dir_ / "vault" / ".bot-runtimes.json", platform::json::line(entries));
  }

  static HttpAnswer get(const std::string& path, bool signed_in = true) {
    std::vector<std::string> headers;
    if (signed_in) headers.push_back("Cookie: " + cookie_);
    return http({"GET", web_->url(path), headers});
  }
  // This always sends a JSON content type. Tests that expect "JSON required" have to call http
  // directly.
  static HttpAnswer post(const std::string& path, const std::string& body = "{}",
                         bool signed_in = true) {
    std::vector<std::string> headers{"Content-Type: application/json"};
    if (signed_in) headers.push_back("Cookie: " + cookie_);
    return http({"POST", web_->url(path), headers, body});
  }

  static FakeRuntime* runtime_;
  static TempDir* dir_;
  static WebProcess* web_;
  static std::string cookie_;
};

FakeRuntime* BotsWeb::runtime_ = nullptr;
TempDir* BotsWeb::dir_ = nullptr;
WebProcess* BotsWeb::web_ = nullptr;
std::string BotsWeb::cookie_;

// "/api/bots/x" matches no route and would be a 404 for the owner. Expecting 401 there shows that
// the sign-in check comes before the route lookup.
TEST_F(BotsWeb, NobodySignedInGets401) {
  for (const char* path : {"/api/bots", "/api/bots/alpha/tasks", "/api/bots/x"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(get(path, false).status, 401);
    EXPECT_EQ(post(path, "{}", false).status, 401);
  }
  // The record was emptied in SetUp, and the settings call made after that does not appear in it,
  // so zero means the refused requests never reached the runtime.
  EXPECT_EQ(runtime_->requests().size(), 0u);
}

TEST_F(BotsWeb, TheRouteTable) {
  // Rows below read this task back by its id, so a failed submission ends the test at once.
  const HttpAnswer submitted =
      post("/api/bots/alpha/tasks", Json{{"id", TASK}, {"input", "do it"}}.dump());
  ASSERT_EQ(submitted.status, 200) << submitted.body;
  // The job is created through alpha, but a row below runs it through the bot named "tasks"; that
  // works because both bots point at the same runtime.
  const Json routine = post("/api/bots/alpha/routines",
                            Json{{"name", "n"}, {"prompt", "p"}, {"schedule", "s"}}.dump())
                           .json();
  const std::string job = routine["job"]["id"];
  const Json NOT_FOUND = {{"error", "Bot or task not found"}};
  const Json UNAVAILABLE = {{"error", "Bot runtime configuration is unavailable"}};
  auto error = [](const std::string& message) { return Json{{"error", message}}; };
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    int status;
    Json expected;  // null: only the status is checked
    std::string runtime_call = "";  // the one runtime request it makes, when any
  };
  // The two ticket lengths mark the boundary: 42 letters are an invalid ticket, while 43 pass that
  // check and fail only on the missing screen configuration. A row without a runtime_call also
  // asserts that the runtime was not contacted, as for the task listing.
  const std::vector<Case> cases = {
      {"GET", "/api/bots", "", 200,
       {{"bots",
         {{{"id", "alpha"}, {"name", "Bot alpha"}},
          {{"id", "tasks"}, {"name", "Bot tasks"}},
          {{"id", "plain"}, {"name", "Bot plain"}}}}}},
      {"GET", "/api/bots/", "", 200, nullptr},
      {"POST", "/api/bots", "{}", 404, NOT_FOUND},
      {"GET", "/api/bots/tasks/" + TASK, "", 200, nullptr, "GET /v1/runs/run-"},
      {"POST", "/api/bots/tasks/" + TASK, "{}", 400, error("Unsupported task operation")},
      {"GET", "/api/bots/tasks/00000000-0000-4000-8000-000000000000", "", 404, NOT_FOUND},
      // A bot named "tasks" does not shadow the task routes: this is a task "capabilities".
      {"GET", "/api/bots/tasks/capabilities", "", 404, NOT_FOUND},
      {"GET", "/api/bots/alpha/capabilities", "", 200, nullptr, "GET /v1/capabilities"},
      {"GET", "/api/bots/nobody/capabilities", "", 404, NOT_FOUND},
      {"GET", "/api/bots/alpha/tasks", "", 200, nullptr},
      {"GET", "/api/bots/alpha/routines", "", 200, nullptr, "GET /api/jobs?include_disabled=true"},
      {"GET", "/api/bots/plain/routines", "", 400,
       error("Routines have not been enabled for this bot")},
      {"POST", "/api/bots/alpha/routines/" + job + "/pause", "{}", 200, nullptr,
       "POST /api/jobs/" + job + "/pause"},
      {"POST", "/api/bots/tasks/routines/" + job + "/run", "{}", 200, nullptr,
       "POST /api/jobs/" + job + "/run"},
      {"POST", "/api/bots/alpha/routines/" + job + "/archive", "{}", 400,
       error("Unknown routine action")},
      {"POST", "/api/bots/alpha/routines/" + job + "/pause", "", 400, error("JSON required")},
      {"GET", "/api/bots/alpha/routines/" + job + "/pause", "", 404, NOT_FOUND},
      {"GET", "/api/bots/alpha/screen/start", "", 400, error("Unsupported screen method")},
      {"POST", "/api/bots/alpha/screen/status", "{}", 400, error("Unsupported screen method")},
      {"POST", "/api/bots/alpha/screen/start", "{\"url\": \"http://x\"}", 400,
       error("Only a screen ticket is accepted")},
      {"GET", "/api/bots/alpha/screen/status", "", 400,
       error("Screen is not configured for this bot")},
      {"GET", "/api/bots/alpha/screen/ws?ticket=" + std::string(42, 'a'), "", 400,
       error("Invalid screen ticket")},
      {"GET", "/api/bots/alpha/screen/ws", "", 400, error("Invalid screen ticket")},
      {"GET", "/api/bots/alpha/screen/ws?ticket=" + std::string(43, 'a'), "", 400,
       error("Screen is not configured for this bot")},
      {"POST", "/api/bots/alpha/tasks", "{\"id\": \"x\", \"input\": \"y\"}", 400,
       error("Task ID must be a canonical UUID")},
      {"POST", "/api/bots/alpha/tasks", "[1]", 400, error("Expected an object")},
      {"GET", "/api/bots/alpha", "", 404, NOT_FOUND},
      {"GET", "/api/bots/alpha/tasks/extra", "", 404, NOT_FOUND},
      {"GET", "/api/botsx", "", 404, NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // Clears only the record, so that each row counts its own calls. A full reset would also drop
    // the run and the routine that later rows need.
    runtime_->forget();
    // An empty POST body takes the direct call, which carries the cookie but no content type; the
    // post helper would add one and the "JSON required" row would no longer test that refusal.
    const HttpAnswer answer = c.method == "GET" ? get(c.path)
                              : c.body.empty()
                                  ? http({"POST", web_->url(c.path), {"Cookie: " + cookie_}, ""})
                                  : post(c.path, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (!c.expected.is_null()) {
      EXPECT_EQ(answer.json(), c.expected);
    }
    const Json requests = runtime_->requests();
    if (c.runtime_call.empty()) {
      EXPECT_EQ(requests.size(), 0u);
    } else {
      // Asserted rather than expected, because the next statement indexes the first request.
      ASSERT_EQ(requests.size(), 1u);
      const std::string line = requests[0]["method"].get<std::string>() + " " +
                               requests[0]["path"].get<std::string>();
      // A prefix is enough here: the run id after "GET /v1/runs/run-" is not known to the table.
      EXPECT_TRUE(line.starts_with(c.runtime_call)) << line;
    }
  }
}

TEST_F(BotsWeb, ATaskRunsToItsEndAndItsListingIsTheOwners) {
  const std::string id = "7c1d2e3f-4a5b-4c6d-8e7f-0123456789ab";
  // The output holds markup to show that it comes back unchanged, as a JSON string.
  runtime_->set(Json{{"steps", 2}, {"output", "<script>alert(1)</script>"}});
  Json view = post("/api/bots/alpha/tasks", Json{{"id", id}, {"input", "work"}}.dump()).json();
  EXPECT_EQ(view["status"], "started");
  // Submitting the same id and input again must return the same view without starting a second
  // run, which the count of one confirms.
  EXPECT_EQ(post("/api/bots/alpha/tasks", Json{{"id", id}, {"input", "work"}}.dump()).json(), view);
  EXPECT_EQ(runtime_->count("POST /v1/runs"), 1u);
  // With steps at 2, the first read finds the run running and the second finds it completed. An
  // extra read placed before this one would upset both expectations.
  EXPECT_EQ(get("/api/bots/tasks/" + id).json()["status"], "running");
  view = get("/api/bots/tasks/" + id).json();
  EXPECT_EQ(view["status"], "completed");
  EXPECT_EQ(view["result"]["output"], "<script>alert(1)</script>");
  const HttpAnswer listed = get("/api/bots/alpha/tasks");
  EXPECT_EQ(listed.header("Content-Type"), "application/json; charset=utf-8");
  // The listing may also hold the route table's task, which went to the same bot and vault, so the
  // test looks for its own id instead of comparing the whole list.
  bool found = false;
  const Json tasks = listed.json()["tasks"];
  for (const Json& task : tasks) found = found || task["id"] == id;
  EXPECT_TRUE(found);
  // The bot named "tasks" cannot take tasks through this path: the task routes come first.
  EXPECT_EQ(post("/api/bots/tasks/tasks", Json{{"id", id}, {"input", "work"}}.dump()).json(),
            (Json{{"error", "Unsupported task operation"}}));
}

TEST_F(BotsWeb, StopAndTheRuntimeBeingDown) {
  const std::string id = "8c1d2e3f-4a5b-4c6d-8e7f-0123456789ab";
  // So many steps keep the run unfinished until the stop request arrives.
  runtime_->set(Json{{"steps", 100}});
  ASSERT_EQ(post("/api/bots/alpha/tasks", Json{{"id", id}, {"input", "long"}}.dump()).status, 200);
  // Sent without a content type, so it is refused; the run must survive this for the next stop to
  // report it cancelled.
  EXPECT_EQ(http({"POST", web_->url("/api/bots/tasks/" + id + "/stop"), {"Cookie: " + cookie_}, ""})
                .json(),
            (Json{{"error", "JSON required"}}));
  const HttpAnswer stopped = post("/api/bots/tasks/" + id + "/stop");
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.json()["status"], "cancelled");

  Json down = bot("alpha", true);
  // Nothing is expected to listen on port 1, so the connection fails. The submission uses a fresh
  // id, because a known one could be answered as a repeat.
  down["url"] = "http://127.0.0.1:1";
  configure(Json::array({down}));
  const HttpAnswer refused = post(
      "/api/bots/alpha/tasks",
      Json{{"id", "9c1d2e3f-4a5b-4c6d-8e7f-0123456789ab"}, {"input", "x"}}.dump());
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.json(),
            (Json{{"error", "Runtime is unavailable; the task may still be running"}}));
}

TEST_F(BotsWeb, ConfigurationFailuresAnswerWithoutDetail) {
  // The bot is still listed but its key is gone. The answer must stay general and not reveal the
  // key file's name.
  std::filesystem::remove(*dir_ / "vault" / "bot.key");
  HttpAnswer answer = get("/api/bots/alpha/capabilities");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.json(), (Json{{"error", "Bot runtime configuration is unavailable"}}));
  EXPECT_EQ(answer.body.find("bot.key"), std::string::npos);
  // Malformed JSON gets its own message, distinct from that of a missing key.
  write_private(*dir_ / "vault" / ".bot-runtimes.json", "{");
  answer = get("/api/bots");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.json(), (Json{{"error", "Invalid bot runtime configuration"}}));
  // A missing bot list is not an error: it means that there are no bots.
  std::filesystem::remove(*dir_ / "vault" / ".bot-runtimes.json");
  EXPECT_EQ(get("/api/bots").json(), (Json{{"bots", Json::array()}}));
}

}  // namespace
}  // namespace tessalin
