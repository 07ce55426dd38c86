// Crash safety of the owner's writes: `tessalin web` is killed with SIGKILL at random moments while
// clients save credentials, save the chat history, edit a record and approve a chat action, all at
// once. After every kill the vault is checked from outside: every file opens, every record reads,
// the credential vault opens with its passphrase, each write holds its acknowledged or its
// in-flight state, no temporary is read as data, no lock stays held; then a new server serves.
// The quick form kills 6 times; TSL_LONG=1 (`make test-long`) kills 200 times.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tessalin/chat/chat.hpp"
#include "tessalin/chat/chat_history.hpp"
#include "tessalin/secure/secure_vault.hpp"
#include "tessalin/store/store.hpp"
#include "tests/chat/fake_provider.hpp"
#include "tests/support/support.hpp"
#include "tests/web/web_client.hpp"

namespace tessalin {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

const std::string PASSWORD = "correct horse battery";
const std::string PASSPHRASE = "a master passphrase of ours";
// The time allowed to requests that derive a key (sign-in, unlocking).
constexpr long SLOW = 60000;

bool long_form() {
  const char* value = std::getenv("TSL_LONG");
  return value && std::string(value) == "1";
}

// What one kind of write last had acknowledged, and what it had sent without an answer yet.
struct Tracked {
  std::mutex mutex;
  std::string acknowledged;
  std::string in_flight;  // empty when nothing is waiting for its answer

  void send(const std::string& value) {
    std::lock_guard<std::mutex> guard(mutex);
    in_flight = value;
  }
  void acknowledge() {
    std::lock_guard<std::mutex> guard(mutex);
    acknowledged = in_flight;
    in_flight.clear();
  }
  bool waiting() {
    std::lock_guard<std::mutex> guard(mutex);
    return !in_flight.empty();
  }
  // The state found on disk must be one of the two; it becomes the acknowledged one.
  void settle(const std::string& found) {
    std::lock_guard<std::mutex> guard(mutex);
    EXPECT_TRUE(found == acknowledged || (!in_flight.empty() && found == in_flight))
        << "found '" << found << "', acknowledged '" << acknowledged << "', in flight '"
        << in_flight << "'";
    acknowledged = found;
    in_flight.clear();
  }
};

Json ask(const std::string& content) {
  return Json{{"messages", Json::array({Json{{"role", "user"}, {"content", content}}})}};
}

Json history_state(int revision, const std::string& text) {
  return Json{
      {"revision", revision},
      {"threads",
       Json::array({Json{{"id", "t1"},
                         {"title", "Crash"},
                         {"messages", Json::array({Json{{"role", "user"}, {"content", text}}})}}})},
      {"tabs", Json::array({"t1"})},
      {"active", "t1"}};
}

class WebCrashTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path vault = dir / "vault";
  std::string owner_id, credential_id, edited_id, tagged_id;
  // The revisions the next writes compare against, as known after the last check.
  std::string credential_revision, edited_revision, tagged_revision;
  int history_revision = 0;
  std::vector<std::string> record_ids;  // every record of the vault, learnt at the first check
  Tracked secret, history, body, tags;
  std::atomic<int> counter{0};

  struct Session {
    std::string cookie, token;
  };

  Session open_session(const WebProcess& web, bool unlock = true) {
    HttpAnswer signed_in =
        http({"POST",
              web.url("/api/auth/login"),
              {"Content-Type: application/json"},
              platform::json::line(Json{{"username", "owner"}, {"password", PASSWORD}}),
              SLOW});
    if (signed_in.status != 200) throw std::runtime_error("sign-in failed: " + signed_in.body);
    owner_id = signed_in.json()["user"]["id"].get<std::string>();
    Session session;
    std::string cookie = signed_in.header("Set-Cookie");
    session.cookie = cookie.substr(0, cookie.find(';'));
    if (!unlock) return session;
    HttpAnswer unlocked = secure(web, session, "unlock", Json{{"password", PASSPHRASE}});
    if (unlocked.status != 200) throw std::runtime_error("unlock failed: " + unlocked.body);
    session.token = unlocked.json()["session"].get<std::string>();
    return session;
  }

  HttpAnswer secure(const WebProcess& web, const Session& session, const std::string& action,
                    const Json& body) {
    std::vector<std::string> headers = {"Content-Type: application/json",
                                        "Cookie: " + session.cookie, "Origin: " + web.origin()};
    if (!session.token.empty()) headers.push_back("X-TSL-Secure-Session: " + session.token);
    // Unlocking derives a key on purpose slowly; a machine busy with other tests makes it slower.
    return http(
        {"POST", web.url("/api/secure/" + action), headers, platform::json::line(body), SLOW});
  }

  HttpAnswer post(const WebProcess& web, const Session& session, const std::string& target,
                  const Json& body, const std::string& method = "POST") {
    return http({method,
                 web.url(target),
                 {"Content-Type: application/json", "Cookie: " + session.cookie},
                 platform::json::line(body)});
  }

  std::string next(const std::string& prefix) { return prefix + std::to_string(++counter); }

  // Each loop writes until a request fails, which the kill makes happen; each is also bounded.
  void save_credentials(const WebProcess& web, const Session& session) {
    std::string revision = credential_revision;
    for (int n = 0; n < 10000; ++n) {
      const std::string value = next("secret-");
      secret.send(value);
      HttpAnswer put = secure(web, session, "put",
                              Json{{"title", "Crash"},
                                   {"secret", value},
                                   {"identifier", credential_id},
                                   {"revision", revision}});
      if (put.status != 200) throw std::runtime_error("put: " + put.body);
      secret.acknowledge();
      revision = put.json()["revision"].get<std::string>();
    }
  }

  void save_history(const WebProcess& web, const Session& session) {
    int revision = history_revision;
    for (int n = 0; n < 10000; ++n) {
      const std::string text = next("message-");
      history.send(text);
      HttpAnswer saved = post(web, session, "/api/chat/threads", history_state(revision, text));
      if (saved.status != 200) throw std::runtime_error("history: " + saved.body);
      history.acknowledge();
      revision = saved.json()["revision"].get<int>();
    }
  }

  void edit_record(const WebProcess& web, const Session& session) {
    std::string revision = edited_revision;
    for (int n = 0; n < 10000; ++n) {
      const std::string text = next("body-");
      body.send(text);
      HttpAnswer put =
          post(web, session, "/api/record/" + edited_id,
               Json{{"title", "Edited"}, {"body", text}, {"revision", revision}}, "PUT");
      if (put.status != 200) throw std::runtime_error("record: " + put.body);
      body.acknowledge();
      revision = put.json()["revision"].get<std::string>();
    }
  }

  void approve_actions(const WebProcess& web, const Session& session, FakeProvider& provider) {
    std::string revision = tagged_revision;
    for (int n = 0; n < 10000; ++n) {
      const std::string tag = next("tag-");
      provider.push({answer(calls_message({{"c" + tag,
                                            "organize",
                                            {{"identifier", tagged_id},
                                             {"revision", revision},
                                             {"tags", Json::array({tag})}}}})),
                     answer(text_message("Prepared."))});
      HttpAnswer turn = post(web, session, "/api/chat/complete", ask("Tag the record"));
      if (turn.status != 200) throw std::runtime_error("turn: " + turn.body);
      const Json actions = turn.json()["actions"];
      if (actions.size() != 1) throw std::runtime_error("no action: " + turn.body);
      tags.send(tag);
      HttpAnswer approved = post(web, session, "/api/chat/action",
                                 Json{{"id", actions[0]["id"]}, {"decision", "approve"}});
      if (approved.status != 200 || approved.json()["status"] != "completed")
        throw std::runtime_error("approval: " + approved.body);
      tags.acknowledge();
      revision = Store(vault).read(tagged_id)["revision"].get<std::string>();
    }
  }

  // The checks from outside after a kill; they also learn the revisions the next round starts
  // from.
  void check_vault(std::set<std::string>& leftover_temporaries) {
    // Every file opens and reads to its end; temporaries are counted, never read as data.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(vault)) {
      if (!entry.is_regular_file()) continue;
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".tmp-"))
        leftover_temporaries.insert(std::filesystem::relative(entry.path(), vault).string());
      std::ifstream file(entry.path(), std::ios::binary);
      ASSERT_TRUE(file.good()) << entry.path();
      std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      ASSERT_FALSE(file.bad()) << entry.path();
      // No lock is held by the dead server.
      if (name.ends_with(".lock")) {
        int fd = ::open(entry.path().c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        ASSERT_GE(fd, 0) << entry.path();
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "still locked: " << entry.path();
        ::close(fd);
      }
    }
    Store store(vault);
    // Exactly the records made before the first kill, each whole: no temporary became a record.
    std::vector<std::string> ids;
    for (const Json& record : store.all_records()) ids.push_back(record["id"].get<std::string>());
    if (record_ids.empty()) record_ids = ids;
    ASSERT_EQ(ids, record_ids);
    const Json edited = store.read(edited_id);
    body.settle(edited["body"].get<std::string>());
    edited_revision = edited["revision"].get<std::string>();
    const Json tagged = store.read(tagged_id);
    EXPECT_LE(tagged["tags"].size(), 1u);
    tags.settle(tagged["tags"].empty() ? std::string() : tagged["tags"][0].get<std::string>());
    tagged_revision = tagged["revision"].get<std::string>();

    const Json chats = ChatHistory(store).read(owner_id);
    history.settle(chats["threads"][0]["messages"][0]["content"].get<std::string>());
    history_revision = chats["revision"].get<int>();

    SecureVault credentials(store);
    const std::string token = credentials.unlock(PASSPHRASE)["session"].get<std::string>();
    const Json item = credentials.read_item(token, credential_id);
    secret.settle(item["secret"].get<std::string>());
    credential_revision = item["revision"].get<std::string>();
    EXPECT_EQ(credentials.list_items(token)["items"].size(), 1u);
    credentials.lock();
  }
};

TEST_F(WebCrashTest, KillsDuringEveryKindOfSaveLoseNothingAcknowledgedAndBreakNothing) {
  // Each kill costs two key derivations of the credential vault (the server's unlock and the
  // check's), about a second each on a busy machine.
  const int kills = long_form() ? 200 : 6;
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  RecordProperty("seed", std::to_string(seed));
  const auto started = Clock::now();

  create_owner(vault, "owner", PASSWORD);
  {
    Store store(vault);
    Json edited = store.ingest("Edited", "first body", "test:crash");
    Json tagged = store.ingest("Tagged", "tag me", "test:crash");
    edited_id = edited["id"];
    tagged_id = tagged["id"];
  }
  body.acknowledged = "first body";
  {
    FakeProvider provider;
    EnvGuard url{PROVIDER_URL_ENV, provider.url()};
    EnvGuard key{"DEEPSEEK_API_KEY", std::string("crash-key")};
    WebProcess web(vault, "/dev/null");
    Session session = open_session(web, false);
    HttpAnswer made =
        secure(web, session, "unlock", Json{{"password", PASSPHRASE}, {"create", true}});
    ASSERT_EQ(made.status, 200) << made.body;
    session.token = made.json()["session"].get<std::string>();
    HttpAnswer put = secure(web, session, "put", Json{{"title", "Crash"}, {"secret", "first"}});
    ASSERT_EQ(put.status, 200) << put.body;
    credential_id = put.json()["id"].get<std::string>();
    HttpAnswer saved = post(web, session, "/api/chat/threads", history_state(0, "first message"));
    ASSERT_EQ(saved.status, 200) << saved.body;
  }
  secret.acknowledged = "first";
  history.acknowledged = "first message";
  std::set<std::string> temporaries;
  check_vault(temporaries);
  ASSERT_FALSE(HasFailure());

  int in_flight_at_kill = 0;
  std::uniform_int_distribution<int> moment(50, 700);
  for (int round = 0; round < kills; ++round) {
    SCOPED_TRACE("kill " + std::to_string(round + 1));
    FakeProvider provider;
    EnvGuard url{PROVIDER_URL_ENV, provider.url()};
    EnvGuard key{"DEEPSEEK_API_KEY", std::string("crash-key")};
    WebProcess web(vault, "/dev/null");
    // A restarted server serves: signing in and unlocking go through it.
    Session session = open_session(web);
    std::vector<std::thread> writers;
    auto guarded = [](auto work) {
      return [work] {
        try {
          work();
        } catch (const std::exception&) {
          // The kill ended this writer, as it should.
        }
      };
    };
    writers.emplace_back(guarded([&] { save_credentials(web, session); }));
    writers.emplace_back(guarded([&] { save_history(web, session); }));
    writers.emplace_back(guarded([&] { edit_record(web, session); }));
    writers.emplace_back(guarded([&] { approve_actions(web, session, provider); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(moment(random)));
    in_flight_at_kill += secret.waiting() + history.waiting() + body.waiting() + tags.waiting();
    EXPECT_EQ(web.stop(SIGKILL), 128 + SIGKILL);
    for (auto& writer : writers) writer.join();
    check_vault(temporaries);
    if (HasFailure()) break;
  }

  // After the last kill, a server starts and serves every kind of write once more.
  FakeProvider provider;
  EnvGuard url{PROVIDER_URL_ENV, provider.url()};
  EnvGuard key{"DEEPSEEK_API_KEY", std::string("crash-key")};
  WebProcess web(vault, "/dev/null");
  Session session = open_session(web);
  HttpAnswer put = secure(web, session, "put",
                          Json{{"title", "Crash"},
                               {"secret", "last"},
                               {"identifier", credential_id},
                               {"revision", credential_revision}});
  EXPECT_EQ(put.status, 200) << put.body;
  HttpAnswer saved =
      post(web, session, "/api/chat/threads", history_state(history_revision, "last message"));
  EXPECT_EQ(saved.status, 200) << saved.body;
  HttpAnswer edited =
      post(web, session, "/api/record/" + edited_id,
           Json{{"title", "Edited"}, {"body", "last body"}, {"revision", edited_revision}}, "PUT");
  EXPECT_EQ(edited.status, 200) << edited.body;
  EXPECT_EQ(edited.json()["body"], "last body");

  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf(
      "crash: %d kills survived, %d writes in flight at the kills, %zu leftover temporaries "
      "seen, %.1f s\n",
      kills, in_flight_at_kill, temporaries.size(), seconds);
  for (const auto& name : temporaries) std::printf("  left by a kill: %s\n", name.c_str());
  RecordProperty("kills", kills);
}

}  // namespace
}  // namespace tessalin
