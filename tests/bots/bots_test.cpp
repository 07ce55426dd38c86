/*
 * Checks how `Bots` reads the operator file and the key files, and how it turns an owner's tasks,
 * routines and screen actions into calls to a runtime. Fixture tests get a fresh vault with two
 * configured bots, while one fake runtime serves them all: its recorded requests show what was
 * sent, and its injected faults show how failures surface. A submission is held as a row in an
 * SQLite table, asks for the runtime's capabilities and then posts the run; later status and stop
 * calls move that row on. Files rewritten in the middle of a test take effect on the next call of
 * the same `Bots`. The last test uses no fixture, because the screen needs a runtime on fixed
 * ports.
 */
#include "tessalin/bots/bots.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tessalin/platform/crypto.hpp"
#include "tessalin/store/store.hpp"
#include "tests/bots/fake_runtime.hpp"
#include "tests/support/support.hpp"

namespace tessalin {
namespace {

using testing::FakeRuntime;
using testing::TempDir;
using testing::write_private;

const std::string KEY = "runtime-key-0123456789";
const std::string OWNER = "owner-id-1";
// Lower case with hyphens is the spelling a submission accepts; the upper-case, braced and
// unhyphenated forms of this same ID are refused below.
const std::string TASK = "3f2b8c1e-5d4a-4c3b-9a8e-0123456789ab";

// One fake runtime for the whole suite (it keeps its runs; tests reset its record and faults).
FakeRuntime* runtime = nullptr;

class BotsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { runtime = new FakeRuntime(); }
  static void TearDownTestSuite() {
    delete runtime;
    runtime = nullptr;
  }

  void SetUp() override {
    // The runtime outlives each test, and some tests change its settings, such as 100 steps for a
    // long run, so both its record and its settings are put back before every test.
    runtime->reset();
    runtime->set(Json{{"steps", 1},
                      {"output", "done"},
                      {"startStatus", "started"},
                      {"capabilities",
                       {{"name", "Fake runtime"},
                        {"features", {{"run_submission", true}, {"routines", true}}}}}});
    store_ = std::make_unique<Store>(dir_ / "vault");
    // The file ends in a line feed, but the calls are expected to carry the key without it, so the
    // usual setup also exercises the trimming.
    write_private(dir_ / "vault" / "alpha.key", KEY + "\n");
    // Both bots share one runtime and one key file, so the runtime's request counts cover calls
    // for either bot.
    configure(Json::array({bot("alpha"), bot("beta")}));
    bots_ = std::make_unique<Bots>(*store_);
  }

  // Builds a valid entry in memory only. A test changes a member of it and passes it to
  // `configure` for it to take effect.
  Json bot(const std::string& id) {
    return Json{{"id", id},
                {"name", "Bot " + id},
                {"url", runtime->url()},
                {"key_file", (dir_ / "vault" / "alpha.key").string()},
                {"routines_enabled", true}};
  }

  // Replaces the whole list, so a bot left out of `entries` is no longer configured from the next
  // call on.
  void configure(const Json& entries) {
    write_private(dir_ / "vault" / BOT_RUNTIMES_FILE, platform::json::line(entries));
  }

  Json submit(const std::string& id, const std::string& input, const std::string& owner = OWNER,
              const std::string& bot_id = "alpha") {
    return bots_->submit(owner, bot_id, Json{{"id", id}, {"input", input}});
  }

  // Members are destroyed in reverse order: `bots_` goes before the store it was built on, and the
  // folder goes last, after everything that works inside it.
  TempDir dir_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Bots> bots_;
};

// ---- The operator file ----

TEST_F(BotsTest, AnAbsentOperatorFileConfiguresNoBot) {
  std::filesystem::remove(dir_ / "vault" / BOT_RUNTIMES_FILE);
  // A missing file is a valid state for the listing, which is simply empty, but asking for a bot
  // by its ID still fails.
  EXPECT_EQ(bots_->list(), (Json{{"bots", Json::array()}}));
  EXPECT_THROW_KIND(bots_->config("alpha"), NotFound, "Bot is unavailable for this account");
}

TEST_F(BotsTest, TheListingNamesEachBotInOrder) {
  EXPECT_EQ(bots_->list(), (Json{{"bots",
                                  {{{"id", "alpha"}, {"name", "Bot alpha"}},
                                   {{"id", "beta"}, {"name", "Bot beta"}}}}}));
}

TEST_F(BotsTest, OperatorFileChecks) {
  const char* PRIVATE = "Bot runtime configuration must be a private regular file (0600)";
  const char* INVALID = "Invalid bot runtime configuration";
  const char* ID = "Invalid or duplicate bot ID";
  const char* URL = "Runtime requires HTTPS or loopback HTTP without a path";
  const char* NAME = "Invalid bot name";
  // Changes one member of an otherwise valid entry, so the expected message can only come from
  // that member.
  auto with = [&](const char* member, const Json& value) {
    Json entry = bot("alpha");
    entry[member] = value;
    return platform::json::line(Json::array({entry}));
  };
  Json many = Json::array();
  // The 21 entries have distinct IDs, b0 to b20, and are valid one by one, so only their number
  // can cause the refusal.
  for (int i = 0; i < 21; ++i) many.push_back(bot("b" + std::to_string(i)));
  struct Case {
    std::string label;
    std::string content;
    std::string message;
  };
  // The messages also fix the order of the checks. An entry with neither ID nor URL is refused for
  // its ID, so the ID is judged before the URL. An ID of 81 characters and a name of 101 are each
  // refused.
  const std::vector<Case> cases = {
      {"not JSON", "[{", INVALID},
      {"not an array", "{}", INVALID},
      {"21 entries", platform::json::line(many), INVALID},
      {"an entry that is no object", "[1]", ID},
      {"no id", platform::json::line(Json::array({Json{{"name", "x"}}})), ID},
      {"a duplicate id", platform::json::line(Json::array({bot("alpha"), bot("alpha")})), ID},
      {"an id with a space", with("id", "al pha"), ID},
      {"an id of 81 characters", with("id", std::string(81, 'a')), ID},
      {"a numeric id", with("id", 7), ID},
      {"a URL with a path", with("url", runtime->url() + "/v1"), URL},
      {"plain HTTP to another host", with("url", "http://example.com"), URL},
      {"plain HTTP to 127.0.0.2", with("url", "http://127.0.0.2:8642"), URL},
      {"a URL with a query", with("url", "https://example.com/?a=1"), URL},
      {"a URL with a fragment", with("url", "https://example.com/#x"), URL},
      {"a URL with a user", with("url", "https://me:pw@example.com"), URL},
      {"an FTP URL", with("url", "ftp://127.0.0.1"), URL},
      {"no URL", platform::json::line(Json::array({Json{{"id", "a"}, {"name", "x"}}})), URL},
      {"an empty name", with("name", ""), NAME},
      {"a name of 101 characters", with("name", std::string(101, 'n')), NAME},
      {"a name that is no text", with("name", Json::array()), NAME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    write_private(dir_ / "vault" / BOT_RUNTIMES_FILE, c.content);
    EXPECT_THROW_KIND(bots_->list(), InvalidRequest, c.message);
    // Reading tasks goes through the same file checks as the listing, so a bad operator file stops
    // both with the same message.
    EXPECT_THROW_KIND(bots_->tasks(OWNER, "alpha"), InvalidRequest, c.message);
  }
  // The URLs the rules allow.
  for (const char* url : {"https://runtime.example", "https://runtime.example/",
                          "http://localhost:9", "http://[::1]:9/", "http://127.0.0.1"}) {
    SCOPED_TRACE(url);
    configure(Json::array({bot("alpha")}));
    Json entry = bot("alpha");
    entry["url"] = url;
    configure(Json::array({entry}));
    // Only the configuration is read here, so nothing has to listen at these addresses. A trailing
    // slash alone does not count as a path.
    EXPECT_EQ(bots_->configs().size(), 1u);
  }
  (void)PRIVATE;
}

// Each step makes one thing wrong. Group or other permissions are refused even when they only add
// reading (0644) or group writing (0620); after that the mode is 0600 or the entry is not a
// regular file at all.
TEST_F(BotsTest, AnOperatorFileThatIsNotPrivateOrNotRegularIsRefusedWithoutWaiting) {
  const char* PRIVATE = "Bot runtime configuration must be a private regular file (0600)";
  const auto file = dir_ / "vault" / BOT_RUNTIMES_FILE;
  ::chmod(file.c_str(), 0644);
  EXPECT_THROW_KIND(bots_->list(), InvalidRequest, PRIVATE);
  ::chmod(file.c_str(), 0620);
  EXPECT_THROW_KIND(bots_->list(), InvalidRequest, PRIVATE);
  ::chmod(file.c_str(), 0600);
  std::filesystem::rename(file, dir_ / "elsewhere.json");
  // The link leads to a file that is itself regular, private and valid, so the refusal is due to
  // the link and not to its target.
  std::filesystem::create_symlink(dir_ / "elsewhere.json", file);
  EXPECT_THROW_KIND(bots_->list(), InvalidRequest, PRIVATE);
  std::filesystem::remove(file);
  // Opening a FIFO for reading normally waits until something opens it for writing. Here nothing
  // ever does, so a plain blocking open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_THROW_KIND(bots_->list(), InvalidRequest, PRIVATE);  // no writer: would block if waited
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  EXPECT_THROW_KIND(bots_->list(), InvalidRequest, PRIVATE);
}

// ---- Key files ----

TEST_F(BotsTest, KeyFileChecks) {
  const char* PRIVATE = "Runtime key file must be private (0600)";
  const char* INVALID = "Invalid runtime key file";
  const auto key = dir_ / "vault" / "alpha.key";
  const Json entry = bot("alpha");
  // An empty `message` marks a key that is accepted, and `key` is then the exact text that must
  // come back after trimming.
  struct Case {
    std::string label;
    std::string content;
    std::string message;  // empty: accepted
    std::string key = "";
  };
  // The limit applies after blanks at both ends are dropped: 4096 characters with blanks around
  // them pass, while 4097 after two spaces do not. Line breaks inside the key are refused, yet one
  // at the end is just trimmed.
  const std::vector<Case> cases = {
      {"an empty key", "", INVALID},
      {"only blanks", " \n\t \n", INVALID},
      {"a CR inside", "abc\rdef", INVALID},
      {"an LF inside", "abc\ndef", INVALID},
      {"4097 characters", std::string(4097, 'k'), INVALID},
      {"4097 characters after blanks", "  " + std::string(4097, 'k'), INVALID},
      {"a key too long to read", std::string(70000, 'k'), INVALID},
      {"4096 characters with blanks around", "\n " + std::string(4096, 'k') + " \n", "",
       std::string(4096, 'k')},
      {"4096 two-byte characters", [] {
         // These two bytes are one UTF-8 character, so the key is 8192 bytes long but has 4096
         // characters. It must be accepted, which shows that the limit counts characters and not
         // bytes.
         std::string s;
         for (int i = 0; i < 4096; ++i) s += "\xc3\xa9";
         return s;
       }(), "", [] {
         std::string s;
         for (int i = 0; i < 4096; ++i) s += "\xc3\xa9";
         return s;
       }()},
      {"invalid UTF-8", "ab\xff", INVALID},
      {"a trailing line feed", KEY + "\n", "", KEY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    write_private(key, c.content);
    if (c.message.empty()) {
      const std::string read = bots_->runtime_key(entry);
      // Compared as a plain condition so that a failure prints the two sizes and not thousands of
      // key characters.
      EXPECT_TRUE(read == c.key) << read.size() << " bytes read, " << c.key.size() << " expected";
    } else {
      EXPECT_THROW_KIND(bots_->runtime_key(entry), InvalidRequest, c.message);
    }
  }
  // A valid key is put back first, as the last case left its own content there; from here on only
  // the mode or the kind of file is wrong.
  write_private(key, KEY);
  ::chmod(key.c_str(), 0644);
  EXPECT_THROW_KIND(bots_->runtime_key(entry), InvalidRequest, PRIVATE);
  ::chmod(key.c_str(), 0604);
  EXPECT_THROW_KIND(bots_->runtime_key(entry), InvalidRequest, PRIVATE);
  ::chmod(key.c_str(), 0600);
  std::filesystem::rename(key, dir_ / "real.key");
  std::filesystem::create_symlink(dir_ / "real.key", key);
  EXPECT_THROW_KIND(bots_->runtime_key(entry), InvalidRequest, PRIVATE);
  std::filesystem::remove(key);
  ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0);
  EXPECT_THROW_KIND(bots_->runtime_key(entry), InvalidRequest, PRIVATE);
  Json device = entry;
  // A character device that never runs out of bytes: it must be refused for its kind, since
  // reading it to the end would never finish.
  device["key_file"] = "/dev/zero";
  EXPECT_THROW_KIND(bots_->runtime_key(device), InvalidRequest, PRIVATE);
  std::filesystem::remove(key);
  // A missing key file is a failure to read, not a bad request, so it has a different exception
  // type from the checks above. An absent or numeric `key_file` gives a third type.
  EXPECT_THROW(bots_->runtime_key(entry), IoFailure);
  Json unnamed = entry;
  unnamed.erase("key_file");
  EXPECT_THROW(bots_->runtime_key(unnamed), TypeFailure);
  unnamed["key_file"] = 5;
  EXPECT_THROW(bots_->runtime_key(unnamed), TypeFailure);
  // Relative names are in the vault folder.
  write_private(dir_ / "vault" / "relative.key", "relative-key");
  Json relative = entry;
  relative["key_file"] = "relative.key";
  EXPECT_EQ(bots_->runtime_key(relative), "relative-key");
}

// ---- Runtime calls ----

TEST_F(BotsTest, EveryCallCarriesTheBearerAndTheContentTypeAndNothingElseOfTheOwner) {
  EXPECT_EQ(bots_->capabilities("alpha")["name"], "Fake runtime");
  submit(TASK, "hello");
  const Json requests = runtime->requests();
  // The order matters for the indexes below: 0 is the direct capabilities call, 1 is the
  // capabilities call made by the submission, and 2 is the run itself.
  ASSERT_EQ(requests.size(), 3u);  // capabilities; capabilities and the run of the submission
  for (const Json& request : requests) {
    SCOPED_TRACE(request["path"].get<std::string>());
    EXPECT_EQ(request["headers"]["authorization"], "Bearer " + KEY);
    EXPECT_EQ(request["headers"]["content-type"], "application/json");
    EXPECT_FALSE(request["headers"].contains("cookie"));
  }
  EXPECT_FALSE(requests[0]["headers"].contains("idempotency-key"));
  EXPECT_EQ(requests[2]["path"], "/v1/runs");
  EXPECT_EQ(requests[2]["headers"]["idempotency-key"], "tsl-" + TASK);
  // The raw text is compared, so the spacing counts too. The task ID is not in the body; it
  // travels only in the idempotency key.
  EXPECT_EQ(requests[2]["raw"], "{\"input\": \"hello\"}");
}

TEST_F(BotsTest, NoProxyIsUsedWhateverTheEnvironmentSays) {
  // Nothing is expected to listen on port 1, so a call that used any of these proxies would fail.
  // The `no_proxy` variables are cleared as well, because an exemption for loopback would let the
  // test pass without proving anything.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
    ::setenv(name, "http://127.0.0.1:1", 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  Json answer;
  // The variables belong to the whole process and must be removed even when the call fails. This
  // check records a failure without leaving the test, so the clean-up below still runs.
  EXPECT_NO_THROW(answer = bots_->capabilities("alpha"));
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
    ::unsetenv(name);
  EXPECT_EQ(answer["name"], "Fake runtime");
}

TEST_F(BotsTest, RuntimeMisbehaviourGivesItsOwnFailure) {
  const char* UNAVAILABLE = "Runtime is unavailable; the task may still be running";
  struct Case {
    Json fault;
    std::string message;
  };
  // A readable status is reported by its number, and the HTML body of the 500 does not change
  // that. Garbage, a dropped connection, excessive nesting and a late answer all give the same
  // general message, because the caller cannot know whether the runtime did the work.
  const std::vector<Case> cases = {
      {{{"kind", "redirect"}}, "Runtime refused request (HTTP 302)"},
      {{{"kind", "redirect"}, {"status", 307}}, "Runtime refused request (HTTP 307)"},
      {{{"kind", "huge"}}, "Runtime response exceeds limit"},
      {{{"kind", "array"}}, "Runtime returned an invalid response"},
      {{{"kind", "html500"}}, "Runtime refused request (HTTP 500)"},
      {{{"kind", "status"}, {"status", 404}}, "Runtime refused request (HTTP 404)"},
      {{{"kind", "garbage"}}, UNAVAILABLE},
      {{{"kind", "hangup"}}, UNAVAILABLE},
      {{{"kind", "deep"}, {"depth", 100000}}, UNAVAILABLE},
      {{{"delay_ms", 3000}}, UNAVAILABLE},
  };
  // Shorter than the 3000 ms delay of the last case, so that case times out instead of getting an
  // answer.
  bots_->request_timeout = std::chrono::milliseconds(500);
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::json::line(c.fault));
    // Clears the record between cases, so the count of one below belongs to this case alone. It
    // shows that a failed call is not retried either.
    runtime->reset();
    runtime->fault(c.fault);
    EXPECT_THROW_KIND(bots_->capabilities("alpha"), RuntimeUnavailable, c.message);
    // The redirect's target was never asked: the fake saw exactly one request.
    EXPECT_EQ(runtime->requests().size(), 1u);
  }
  // Nesting the parser takes is read and kept.
  runtime->fault(Json{{"kind", "deep"}, {"depth", 900}});
  EXPECT_TRUE(bots_->capabilities("alpha")["a"].is_object());
  // A body of exactly the limit is read.
  runtime->fault(Json{{"kind", "exact"}});
  // The frame {"pad": ""}, with its one space, takes 11 bytes. A body of 2,000,000 bytes therefore
  // leaves 1,999,989 for the text.
  EXPECT_EQ(bots_->capabilities("alpha")["pad"].get<std::string>().size(), 2000000u - 11);
  // Nobody listening.
  Json entry = bot("alpha");
  entry["url"] = "http://127.0.0.1:1";
  configure(Json::array({entry}));
  EXPECT_THROW_KIND(bots_->capabilities("alpha"), RuntimeUnavailable, UNAVAILABLE);
}

// ---- Submission ----

TEST_F(BotsTest, SubmissionChecksItsFieldsInOrder) {
  const char* ONLY = "Only task ID and input are accepted";
  const char* UUID = "Task ID must be a canonical UUID";
  const char* INPUT = "Task input must contain 1–16000 characters";
  struct Case {
    Json fields;
    std::string message;
  };
  // A field that is not accepted is reported first, even when ID and input are both good; then the
  // ID is judged, then the input. So a body without an ID fails on the ID, and one with only a
  // good ID fails on the input.
  const std::vector<Case> cases = {
      {{{"id", TASK}, {"input", "x"}, {"url", "http://evil"}}, ONLY},
      {{{"id", TASK}, {"input", "x"}, {"profile", "p"}}, ONLY},
      {Json::array(), ONLY},
      {{{"input", "x"}}, UUID},
      {{{"id", "3F2B8C1E-5D4A-4C3B-9A8E-0123456789AB"}, {"input", "x"}}, UUID},
      {{{"id", "{" + TASK + "}"}, {"input", "x"}}, UUID},
      {{{"id", "3f2b8c1e5d4a4c3b9a8e0123456789ab"}, {"input", "x"}}, UUID},
      {{{"id", 7}, {"input", "x"}}, UUID},
      {{{"id", TASK}}, INPUT},
      {{{"id", TASK}, {"input", " \n\t "}}, INPUT},
      {{{"id", TASK}, {"input", std::string(16001, 'a')}}, INPUT},
      {{{"id", TASK}, {"input", 5}}, INPUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::json::line(c.fields).substr(0, 120));
    EXPECT_THROW_KIND(bots_->submit(OWNER, "alpha", c.fields), InvalidRequest, c.message);
  }
  // All of these refusals happen before any call, not even one for the capabilities.
  EXPECT_EQ(runtime->requests().size(), 0u);
  EXPECT_THROW_KIND(submit(TASK, "x", OWNER, "gamma"), NotFound,
                    "Bot is unavailable for this account");
  // 16000 characters with blanks around are taken, and stored and sent untrimmed.
  const std::string input = "  " + std::string(16000, 'a') + "\n";
  const Json view = submit(TASK, input);
  EXPECT_EQ(view["prompt"], input);
  EXPECT_EQ(runtime->requests()[1]["body"]["input"], input);
}

TEST_F(BotsTest, TheSameRequestTwiceCallsTheRuntimeOnce) {
  const Json first = submit(TASK, "summarise the week");
  EXPECT_EQ(first["status"], "started");
  EXPECT_EQ(first["prompt"], "summarise the week");
  EXPECT_EQ(first["result"], nullptr);
  const Json second = submit(TASK, "summarise the week");
  // The whole view must match, so a repeat leaves the stored task as it was.
  EXPECT_EQ(second, first);
  EXPECT_EQ(runtime->count("POST /v1/runs"), 1u);
  const Json row = bots_->task(OWNER, TASK);
  EXPECT_EQ(row["runtime_id"], runtime->runs().back()["id"]);
  std::string fingerprinted = "alpha";
  // The fingerprint is the SHA-256 of bot ID, a zero byte and input. The zero byte marks where the
  // ID ends, so that "ab" with "c" and "a" with "bc" differ. It is appended by itself because a C
  // string literal would end at it.
  fingerprinted.push_back('\0');
  fingerprinted += "summarise the week";
  EXPECT_EQ(row["fingerprint"], platform::crypto::sha256_hex(fingerprinted));
  EXPECT_EQ(row["owner"], OWNER);
}

TEST_F(BotsTest, AnotherInputOrAnotherOwnerForTheSameIdIsRefused) {
  submit(TASK, "one");
  const char* TAKEN = "Task ID already belongs to a different request";
  EXPECT_THROW_KIND(submit(TASK, "two"), InvalidRequest, TAKEN);
  EXPECT_THROW_KIND(submit(TASK, "one", "another-owner"), InvalidRequest, TAKEN);
  // The text and the owner are the same here; the bot ID is part of the fingerprint, and that
  // alone makes it a different request.
  EXPECT_THROW_KIND(submit(TASK, "one", OWNER, "beta"), InvalidRequest, TAKEN);
  // Another owner gets the same answer as for a task that does not exist, so the ID gives nothing
  // away.
  EXPECT_THROW_KIND(bots_->status("another-owner", TASK), NotFound, "Task not found");
  EXPECT_EQ(runtime->count("POST /v1/runs"), 1u);
}

TEST_F(BotsTest, FiftyConcurrentSubmissionsMakeOneRowAndOneRun) {
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int i = 0; i < 50; ++i) {
    threads.emplace_back([&] {
      // Each thread has its own `Bots` over the shared store, so nothing kept inside one object
      // could settle the race; the outcome has to come from what they share.
      Bots bots(*store_);
      const Json view = bots.submit(OWNER, "alpha", Json{{"id", TASK}, {"input", "race"}});
      if (view["id"] == TASK) ++answered;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(answered.load(), 50);
  EXPECT_EQ(runtime->count("POST /v1/runs"), 1u);
  EXPECT_EQ(bots_->tasks(OWNER, "alpha")["tasks"].size(), 1u);
}

TEST_F(BotsTest, AFailedSubmissionIsUnknownAndKeepsTheFailure) {
  struct Case {
    Json fault;
    std::string message;
  };
  // `match` limits a fault to one of the submission's two calls. The text "true" does not count as
  // support: the capability must be a real boolean. A refusal at the capabilities call leaves the
  // task as unknown too, although no run was requested.
  const std::vector<Case> cases = {
      {{{"kind", "bad_run_id"}, {"match", "POST /v1/runs"}}, "Runtime did not return a valid run ID"},
      {{{"kind", "body"}, {"match", "capabilities"}, {"body", {{"features", {{"run_submission", "true"}}}}}},
       "Runtime does not support runs"},
      {{{"kind", "body"}, {"match", "capabilities"}, {"body", Json::object()}},
       "Runtime does not support runs"},
      {{{"kind", "html500"}, {"match", "POST /v1/runs"}}, "Runtime refused request (HTTP 500)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Eleven zeros and one digit make up the last group of twelve, so the ID stays a valid UUID
    // for up to ten cases.
    const std::string id = "00000000-0000-4000-8000-00000000000" + std::to_string(n++);
    runtime->fault(c.fault);
    EXPECT_THROW_KIND(submit(id, "x"), RuntimeUnavailable, c.message);
    const Json row = bots_->task(OWNER, id);
    EXPECT_EQ(row["status"], "unknown");
    EXPECT_EQ(row["runtime_id"], nullptr);
    // No run ID was stored, so there is nothing to name in a stop request, and the call is refused
    // instead of guessing.
    EXPECT_THROW_KIND(bots_->stop(OWNER, id), InvalidRequest,
                      "Task execution is unknown; cannot safely target a run");
  }
}

// A run the runtime made whose answer was lost: the repeat asks again with the same key and gets
// the very run back.
TEST_F(BotsTest, ARepeatRecoversATaskWhoseAcceptanceWasLost) {
  runtime->fault(Json{{"kind", "lose"}, {"match", "POST /v1/runs"}});
  EXPECT_THROW_KIND(submit(TASK, "recover me"), RuntimeUnavailable,
                    "Runtime is unavailable; the task may still be running");
  EXPECT_EQ(bots_->task(OWNER, TASK)["status"], "unknown");
  // The runtime did make the run although the caller saw a failure; its ID is kept to compare with
  // what the repeat brings back.
  const Json made = runtime->runs().back();
  const Json view = submit(TASK, "recover me");
  EXPECT_EQ(view["status"], "started");
  EXPECT_EQ(bots_->task(OWNER, TASK)["runtime_id"], made["id"]);
  const Json requests = runtime->requests();
  std::vector<std::string> keys;
  for (const Json& request : requests)
    if (request["path"] == "/v1/runs") keys.push_back(request["headers"]["idempotency-key"]);
  EXPECT_EQ(keys, (std::vector<std::string>{"tsl-" + TASK, "tsl-" + TASK}));
  EXPECT_EQ(runtime->runs().size(), 1u);  // no second run
  // Recovered once, it is a plain repeat from then on.
  submit(TASK, "recover me");
  // The third submission finds a stored run ID and asks nothing, so the count stays at two: the
  // lost request and its repeat.
  EXPECT_EQ(runtime->count("POST /v1/runs"), 2u);
}

// A crash between the reservation and the run request leaves "reserved": a repeat within the
// submission's time leaves it alone, a repeat after it submits.
TEST_F(BotsTest, ARepeatRecoversAReservationLeftByACrash) {
  bots_->tasks(OWNER, "alpha");  // makes the table
  const auto database = dir_ / "vault" / ".bots" / "tasks.sqlite3";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
  // Must be built exactly as a submission builds it; with another fingerprint the repeat would be
  // refused as a different request.
  std::string fingerprinted = "alpha";
  fingerprinted.push_back('\0');
  fingerprinted += "crashed";
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The values go in by position, without column names, so a change to the table's columns has to
  // be followed here. Both times lie one second back, recent enough for the first repeat below to
  // leave the row alone.
  const std::string insert =
      "INSERT INTO tasks VALUES ('" + TASK + "', '" + OWNER + "', 'alpha', '" +
      platform::crypto::sha256_hex(fingerprinted) + "', 'crashed', NULL, 'reserved', " +
      std::to_string(now - 1) + ", " + std::to_string(now - 1) + ", NULL)";
  ASSERT_EQ(sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  EXPECT_EQ(submit(TASK, "crashed")["status"], "reserved");  // may still be under way
  EXPECT_EQ(runtime->count("POST /v1/runs"), 0u);
  // The row itself is not touched. Lowering the timeout is enough to make a reservation of about
  // one second count as abandoned, so the test needs no sleep.
  bots_->request_timeout = std::chrono::milliseconds(200);  // the submission's time is over
  const Json view = submit(TASK, "crashed");
  EXPECT_EQ(view["status"], "started");
  EXPECT_EQ(runtime->count("POST /v1/runs"), 1u);
}

TEST_F(BotsTest, ConcurrentRepeatsOfAnUnknownTaskRecoverItOnce) {
  runtime->fault(Json{{"kind", "lose"}, {"match", "POST /v1/runs"}});
  EXPECT_THROW(submit(TASK, "again"), RuntimeUnavailable);
  // Removes the fault and the recorded request that was lost, so the count at the end covers only
  // the twenty repeats.
  runtime->reset();
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&] {
      Bots bots(*store_);
      bots.submit(OWNER, "alpha", Json{{"id", TASK}, {"input", "again"}});
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(runtime->count("POST /v1/runs"), 1u);
  EXPECT_EQ(bots_->task(OWNER, TASK)["status"], "started");
}

// ---- Status, stop, listing ----

TEST_F(BotsTest, StatusFollowsTheRuntimeUntilTheRunEnds) {
  // With two steps the first poll finds the run still going and the second finds it finished, so
  // each status call can be matched to one request.
  runtime->set(Json{{"steps", 2}, {"output", "<b>report</b>"}});
  submit(TASK, "work");
  const Json running = bots_->status(OWNER, TASK);
  EXPECT_EQ(running["status"], "running");
  EXPECT_EQ(running["result"]["status"], "running");
  const Json done = bots_->status(OWNER, TASK);
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["result"]["output"], "<b>report</b>");
  const std::string run = bots_->task(OWNER, TASK)["runtime_id"];
  // Each call on an unfinished task asks the runtime once. After "completed" the stored view is
  // returned and this count no longer grows.
  EXPECT_EQ(runtime->count("GET /v1/runs/" + run), 2u);
  // Terminal: no further call.
  EXPECT_EQ(bots_->status(OWNER, TASK), done);
  EXPECT_EQ(runtime->count("GET /v1/runs/" + run), 2u);
  EXPECT_EQ(bots_->status(OWNER, TASK, false), done);
  // A bot no longer configured.
  configure(Json::array({bot("beta")}));
  // The finished task is still in the table, but access to it goes through the bot's
  // configuration, so removing the bot hides it too.
  EXPECT_THROW_KIND(bots_->status(OWNER, TASK), NotFound, "Bot is unavailable for this account");
}

TEST_F(BotsTest, StopEndsARunningTask) {
  // Enough steps that the run cannot finish by itself between the status call and the stop.
  runtime->set(Json{{"steps", 100}});
  submit(TASK, "long work");
  EXPECT_EQ(bots_->status(OWNER, TASK)["status"], "running");
  const Json stopped = bots_->stop(OWNER, TASK);
  EXPECT_EQ(stopped["status"], "cancelled");
  const std::string run = bots_->task(OWNER, TASK)["runtime_id"];
  EXPECT_EQ(runtime->count("POST /v1/runs/" + run + "/stop"), 1u);
  // The count just above proves that one stop request exists, so this loop cannot pass by finding
  // none.
  for (const Json& request : runtime->requests())
    if (request["path"] == "/v1/runs/" + run + "/stop") {
      EXPECT_EQ(request["raw"], "{}");
    }
  EXPECT_THROW_KIND(bots_->stop(OWNER, "00000000-0000-4000-8000-000000000000"), NotFound,
                    "Task not found");
}

TEST_F(BotsTest, TheListingHoldsTheOwnersHundredNewestTasksOfTheBot) {
  for (int i = 0; i < 103; ++i) {
    // 36 characters for the UUID and one for the terminating zero; the number is padded to the 12
    // digits of the last group.
    char id[37];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    submit(id, "task " + std::to_string(i));
  }
  // These two are newer than all the others, so they would head the list if it were not limited to
  // this owner and this bot.
  submit("11111111-0000-4000-8000-000000000000", "beta's", OWNER, "beta");
  submit("22222222-0000-4000-8000-000000000000", "other owner's", "another-owner");
  const Json listed = bots_->tasks(OWNER, "alpha")["tasks"];
  // The tasks are numbered 0 to 102. The newest hundred run from 102 down to 3, and tasks 2, 1 and
  // 0 drop out.
  ASSERT_EQ(listed.size(), 100u);
  EXPECT_EQ(listed[0]["prompt"], "task 102");
  EXPECT_EQ(listed[99]["prompt"], "task 3");
  EXPECT_EQ(testing::keys(listed[0]),
            (std::vector<std::string>{"id", "bot", "status", "created", "updated", "prompt"}));
  EXPECT_EQ(bots_->tasks("another-owner", "alpha")["tasks"].size(), 1u);
}

TEST_F(BotsTest, TheTaskTableIsPrivate) {
  submit(TASK, "x");
  struct stat folder {}, file {};
  // `lstat` looks at the entry itself and does not follow a link, and the 0777 mask removes the
  // file-type bits before the comparison.
  ASSERT_EQ(::lstat((dir_ / "vault" / ".bots").c_str(), &folder), 0);
  ASSERT_EQ(::lstat((dir_ / "vault" / ".bots" / "tasks.sqlite3").c_str(), &file), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  // A link in place of the folder is refused.
  std::filesystem::rename(dir_ / "vault" / ".bots", dir_ / "moved");
  std::filesystem::create_directory_symlink(dir_ / "moved", dir_ / "vault" / ".bots");
  // The link leads to the very table this object used a moment ago, and it is still refused, so
  // the folder is checked again on later calls and not just on the first.
  EXPECT_THROW(bots_->task(OWNER, TASK), IoFailure);
}

// ---- Routines ----

TEST_F(BotsTest, Routines) {
  // With no action, `jobs` lists the routines, or reads one when given an ID; with an action it
  // changes one. The request record is read after each call to see which path, method and body it
  // became.
  const Json created =
      bots_->jobs("alpha", std::nullopt, "create",
                  Json{{"name", "daily"}, {"prompt", "sum up"}, {"schedule", "0 9 * * *"}});
  const std::string id = created["job"]["id"];
  EXPECT_EQ(runtime->requests().back()["raw"],
            "{\"name\": \"daily\", \"prompt\": \"sum up\", \"schedule\": \"0 9 * * *\"}");
  EXPECT_EQ(bots_->jobs("alpha")["jobs"].size(), 1u);
  // Disabled routines are asked for explicitly, so that a paused one still appears and can be
  // resumed.
  EXPECT_EQ(runtime->requests().back()["path"], "/api/jobs?include_disabled=true");
  EXPECT_EQ(bots_->jobs("alpha", id)["job"]["id"], id);
  EXPECT_EQ(runtime->requests().back()["path"], "/api/jobs/" + id + "?include_disabled=true");
  EXPECT_EQ(bots_->jobs("alpha", id, "pause")["job"]["enabled"], false);
  EXPECT_EQ(bots_->jobs("alpha", id, "resume")["job"]["enabled"], true);
  EXPECT_EQ(bots_->jobs("alpha", id, "run")["job"]["runs"], 1);
  EXPECT_EQ(runtime->requests().back()["raw"], "{}");
  EXPECT_EQ(bots_->jobs("alpha", id, "delete")["deleted"], id);
  EXPECT_EQ(runtime->requests().back()["method"], "DELETE");
  EXPECT_EQ(bots_->jobs("alpha")["jobs"].size(), 0u);

  const char* NEEDS = "Routine needs name, prompt and schedule";
  const char* FIELDS = "Invalid routine fields";
  struct Case {
    std::optional<std::string> routine;
    std::optional<std::string> action;
    std::optional<Json> fields;
    std::string message;
  };
  // The first refusal covers fields that are absent or too many: exactly name, prompt and schedule
  // are taken. The second covers the right fields with a bad value: an empty name, a prompt that
  // is no text, or one of 16001 characters.
  const std::vector<Case> cases = {
      {"bad id!", std::nullopt, std::nullopt, "Invalid routine ID"},
      {std::string(201, 'a'), std::nullopt, std::nullopt, "Invalid routine ID"},
      {std::nullopt, "pause", std::nullopt, "Routine ID required"},
      {std::nullopt, "delete", std::nullopt, "Routine ID required"},
      {"j", "archive", std::nullopt, "Unknown routine action"},
      {std::nullopt, "create", Json{{"name", "a"}, {"prompt", "b"}}, NEEDS},
      {std::nullopt, "create",
       Json{{"name", "a"}, {"prompt", "b"}, {"schedule", "c"}, {"profile", "x"}}, NEEDS},
      {std::nullopt, "create", std::nullopt, NEEDS},
      {std::nullopt, "create", Json{{"name", ""}, {"prompt", "b"}, {"schedule", "c"}}, FIELDS},
      {std::nullopt, "create", Json{{"name", "a"}, {"prompt", 1}, {"schedule", "c"}}, FIELDS},
      {std::nullopt, "create",
       Json{{"name", "a"}, {"prompt", std::string(16001, 'p')}, {"schedule", "c"}}, FIELDS},
  };
  runtime->reset();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_THROW_KIND(bots_->jobs("alpha", c.routine, c.action, c.fields), InvalidRequest,
                      c.message);
  }
  EXPECT_EQ(runtime->requests().size(), 0u);
  // Each of these empty or zero values leaves routines off, not just false. The screen setting
  // below is stricter: there even the text "true" does not switch it on.
  for (const Json& off : {Json(false), Json(nullptr), Json(0), Json(""), Json::array()}) {
    SCOPED_TRACE(platform::json::line(off));
    Json entry = bot("alpha");
    entry["routines_enabled"] = off;
    configure(Json::array({entry}));
    EXPECT_THROW_KIND(bots_->jobs("alpha"), InvalidRequest,
                      "Routines have not been enabled for this bot");
  }
}

// ---- Screen ----

TEST_F(BotsTest, OnlyTheFixedLoopbackRuntimeHasAScreen) {
  const char* NONE = "Screen is not configured for this bot";
  EXPECT_THROW_KIND(bots_->screen_config("alpha"), InvalidRequest, NONE);
  Json entry = bot("alpha");
  entry["screen_enabled"] = true;  // but the runtime is not on the screen runtime's origin
  configure(Json::array({entry}));
  EXPECT_THROW_KIND(bots_->screen("alpha"), InvalidRequest, NONE);
  // The address is now the right one, and its trailing slash does not matter, as the accepted case
  // below shows. Only the text "true" in place of the boolean causes this refusal.
  entry["url"] = "http://127.0.0.1:8642/";
  entry["screen_enabled"] = "true";
  configure(Json::array({entry}));
  EXPECT_THROW_KIND(bots_->screen("alpha"), InvalidRequest, NONE);
  entry["screen_enabled"] = true;
  configure(Json::array({entry}));
  // The returned URL is that of the screen service on 8650, not the runtime's own on 8642, which
  // is what the entry holds.
  EXPECT_EQ(bots_->screen_config("alpha")["url"], "http://127.0.0.1:8650");
  EXPECT_THROW_KIND(bots_->screen("alpha", "watch"), InvalidRequest, "Unknown screen action");
}

// The screen service on its fixed port; tests with fixed ports run one at a time (RESOURCE_LOCK).
TEST(BotsScreen, ScreenActionsGoToTheScreenServiceWithTheRuntimeKey) {
  // Listens on both fixed ports, as the screen is available only for a runtime at 8642 and its
  // service is reached at 8650.
  FakeRuntime fixed(8642, 8650);
  TempDir dir;
  Store store(dir / "vault");
  write_private(dir / "vault" / "k", KEY);
  write_private(dir / "vault" / BOT_RUNTIMES_FILE,
                platform::json::line(Json::array({Json{{"id", "screen"},
                                                       {"name", "Screen bot"},
                                                       {"url", "http://127.0.0.1:8642"},
                                                       {"key_file", "k"},
                                                       {"screen_enabled", true}}})));
  Bots bots(store);
  EXPECT_EQ(bots.screen("screen")["state"], "idle");
  const Json started = bots.screen("screen", "start");
  EXPECT_EQ(started["ticket"].get<std::string>().size(), 43u);
  // The ticket from the start is handed back to take control, and the state read next must name
  // the owner as the controller.
  bots.screen("screen", "take", Json{{"ticket", started["ticket"]}});
  EXPECT_EQ(bots.screen("screen")["controller"], "owner");
  const Json requests = fixed.requests();
  // State, start, take and state again: each action is a single request, with no capabilities call
  // before it as there is for a task. The indexes below rely on this order.
  ASSERT_EQ(requests.size(), 4u);
  for (const Json& request : requests) {
    EXPECT_EQ(request["service"], "screen");
    EXPECT_EQ(request["headers"]["authorization"], "Bearer " + KEY);
  }
  EXPECT_EQ(requests[1]["raw"], "{}");
  EXPECT_EQ(requests[2]["body"]["ticket"], started["ticket"]);
}

}  // namespace
}  // namespace tessalin
