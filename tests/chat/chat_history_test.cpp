/*
 * Checks the stored conversation state of an account: one JSON object with a revision, threads,
 * open tabs and the active tab, kept in one file per owner. A save must carry the revision it was
 * based on and returns the next one; a stale revision is a conflict, a broken shape or an
 * oversized state is refused, and the stored file then stays as it was. The helpers build states
 * that are valid by default, so a test changes just the part it is about. Write failures are
 * provoked through the fault hook of platform::fs, which makes a chosen file operation fail.
 */
#include "tessalin/chat/chat_history.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tessalin/errors.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/store/store.hpp"
#include "tests/support/support.hpp"

namespace tessalin {
namespace {

using testing::entries;
using testing::TempDir;

const char* const STALE = "Conversation history changed in another window. Reload before saving.";
const char* const TOO_LARGE =
    "Conversation history exceeds 10 MB. Export older conversations before adding more.";

Json message(const std::string& role, const std::string& content) {
  return Json::object({{"role", role}, {"content", content}});
}

Json thread(const std::string& id, Json messages = Json::array({message("user", "hello")})) {
  return Json::object({{"id", id}, {"title", "Thread " + id}, {"messages", std::move(messages)}});
}

// The revision is Json rather than an integer so that a test can also pass one of the wrong type.
// Members are set in the order in which the stored line has them.
Json state(Json revision, Json threads, Json tabs = Json::array(), Json active = nullptr) {
  Json fields = Json::object();
  fields["revision"] = std::move(revision);
  fields["threads"] = std::move(threads);
  fields["tabs"] = std::move(tabs);
  fields["active"] = std::move(active);
  return fields;
}

// lstat looks at a link itself instead of its target. The mask drops the file type and keeps the
// permission, set-ID and sticky bits.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class ChatHistoryTest : public ::testing::Test {
 protected:
  TempDir dir;
  Store store{dir.path()};
  ChatHistory history{store};
};

TEST_F(ChatHistoryTest, NeverSavedReadsAsTheEmptyState) {
  const Json read = history.read("owner-1");
  EXPECT_EQ(platform::json::line(read),
            R"({"revision": 0, "threads": [], "tabs": [], "active": null})");
  // Reading must not create the folder.
  EXPECT_FALSE(std::filesystem::exists(dir / ".chat-history"));
}

TEST_F(ChatHistoryTest, RevisionsGrowByOneAndAStaleSaveIsAConflict) {
  EXPECT_EQ(history.save("owner-1", state(0, Json::array({thread("a")})))["revision"], 1);
  EXPECT_THROW_KIND(history.save("owner-1", state(0, Json::array())), RevisionConflict, STALE);
  // The tabs are deliberately in another order than the threads; that order has to survive the
  // round trip.
  EXPECT_EQ(history.save("owner-1", state(1, Json::array({thread("a"), thread("b")}),
                                          Json::array({"b", "a"}), "b"))["revision"],
            2);
  const Json read = history.read("owner-1");
  EXPECT_EQ(read["revision"], 2);
  EXPECT_EQ(read["threads"].size(), 2u);
  EXPECT_EQ(read["tabs"], Json::array({"b", "a"}));
  EXPECT_EQ(read["active"], "b");
  // A revision given as text is another revision.
  EXPECT_THROW_KIND(history.save("owner-1", state("2", Json::array())), RevisionConflict, STALE);
}

TEST_F(ChatHistoryTest, ExtraMembersOfThreadsAndMessagesComeBackUnchanged) {
  Json answer = message("assistant", "سلام");
  answer["sources"] = Json::array({Json::object({{"id", "r1"}, {"title", "T"}})});
  answer["activity"] = Json::array({Json::object({{"tool", "search"}, {"status", "completed"}})});
  Json first = thread("a", Json::array({message("user", "hi"), answer}));
  first["pinned"] = true;
  first["created"] = "2024-01-01";
  history.save("owner-1", state(0, Json::array({first}), Json::array({"a"}), "a"));
  EXPECT_EQ(history.read("owner-1")["threads"][0], first);
  // The members added by the test come back after the standard ones, in the order they were added
  // and not sorted.
  EXPECT_EQ(testing::keys(history.read("owner-1")["threads"][0]),
            (std::vector<std::string>{"id", "title", "messages", "pinned", "created"}));
}

TEST_F(ChatHistoryTest, RefusesEveryBrokenShapeAndKeepsTheStoredState) {
  // This save makes the stored revision 1, which the cases below send as well, so they are refused
  // for their shape and not as stale.
  history.save("owner-1", state(0, Json::array({thread("kept")})));
  Json system_message = thread("s", Json::array({message("system", "x")}));
  Json wrong_content = thread("c", Json::array(
                                       {Json::object({{"role", "user"}, {"content", 5}})}));
  Json no_messages = Json::object({{"id", "n"}, {"title", "t"}});
  Json long_title = thread("t");
  long_title["title"] = std::string(251, 'x');
  Json no_title = Json::object({{"id", "t"}, {"messages", Json::array()}});
  Json many = Json::array();
  // The IDs are all different, so the number of threads is what gets this list refused, not a
  // repeated ID.
  for (int i = 0; i < 1001; ++i) {
    std::string id = "t";
    id += std::to_string(i);
    many.push_back(thread(id));
  }
  struct Case {
    std::string label;
    Json fields;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"threads not a list", state(1, Json::object()), "Invalid conversation state"},
      {"threads absent", Json::object({{"revision", 1}, {"tabs", Json::array()}}),
       "Invalid conversation state"},
      {"tabs not a list", state(1, Json::array(), "a"), "Invalid conversation state"},
      {"1001 threads", state(1, many), "Invalid conversation state"},
      {"repeated id", state(1, Json::array({thread("a"), thread("a")})),
       "Invalid conversation identifier"},
      {"id of 101", state(1, Json::array({thread(std::string(101, 'i'))})),
       "Invalid conversation identifier"},
      {"empty id", state(1, Json::array({thread("")})), "Invalid conversation identifier"},
      {"thread not an object", state(1, Json::array({"a"})), "Invalid conversation identifier"},
      {"title of 251", state(1, Json::array({long_title})), "Invalid conversation"},
      {"no title", state(1, Json::array({no_title})), "Invalid conversation"},
      {"no messages", state(1, Json::array({no_messages})), "Invalid conversation"},
      {"system role", state(1, Json::array({system_message})), "Invalid conversation message"},
      {"content not text", state(1, Json::array({wrong_content})), "Invalid conversation message"},
      {"unknown tab", state(1, Json::array({thread("a")}), Json::array({"b"})),
       "Invalid open conversation tabs"},
      {"repeated tab", state(1, Json::array({thread("a")}), Json::array({"a", "a"})),
       "Invalid open conversation tabs"},
      {"tab not text", state(1, Json::array({thread("a")}), Json::array({1})),
       "Invalid open conversation tabs"},
      {"unknown active", state(1, Json::array({thread("a")}), Json::array({"a"}), "b"),
       "Invalid open conversation tabs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_THROW_KIND(history.save("owner-1", c.fields), InvalidRequest, c.message);
  }
  const Json read = history.read("owner-1");
  EXPECT_EQ(read["revision"], 1);
  EXPECT_EQ(read["threads"][0]["id"], "kept");
  // A null active tab goes with any valid tabs.
  EXPECT_EQ(history.save("owner-1", state(1, Json::array({thread("a")}), Json::array({"a"}),
                                          nullptr))["revision"],
            2);
}

TEST_F(ChatHistoryTest, TenMillionBytesAreTheLimitAndARefusalKeepsTheOldState) {
  history.save("owner-1", state(0, Json::array({thread("a")})));
  // The size counts the stored form, whose revision will be 2.
  Json probe = Json::object();
  probe["revision"] = 2;
  probe["threads"] = Json::array({thread("big", Json::array({message("user", "")}))});
  probe["tabs"] = Json::array();
  probe["active"] = nullptr;
  // With empty content the stored line takes 141 bytes, and each x adds one byte because it needs
  // no escaping. Content of MAX_HISTORY_BYTES - base characters therefore lands exactly on the
  // limit, and one more goes over it.
  const std::size_t base = platform::json::line(probe).size();
  const std::string fits(MAX_HISTORY_BYTES - base, 'x');
  const std::string over(MAX_HISTORY_BYTES - base + 1, 'x');
  EXPECT_THROW_KIND(
      history.save("owner-1", state(1, Json::array({thread("big", Json::array({message("user", over)}))}))),
      InvalidRequest, TOO_LARGE);
  EXPECT_EQ(history.read("owner-1")["threads"][0]["id"], "a");
  // Revision 1 is still the current one, because the refused save did not advance it.
  EXPECT_EQ(history.save("owner-1",
                         state(1, Json::array({thread("big", Json::array({message("user", fits)}))})))["revision"],
            2);
  // The file holds the JSON line and nothing more, not even a final line feed.
  EXPECT_EQ(std::filesystem::file_size(history._file("owner-1")), MAX_HISTORY_BYTES);
  EXPECT_EQ(history.read("owner-1")["threads"][0]["messages"][0]["content"].get<std::string>().size(),
            fits.size());
}

TEST_F(ChatHistoryTest, AccountsHaveSeparatePrivateFilesNamedByDigest) {
  history.save("owner-1", state(0, Json::array({thread("one")})));
  history.save("owner-2", state(0, Json::array({thread("two")})));
  const std::filesystem::path folder = dir / ".chat-history";
  EXPECT_EQ(mode_of(folder), 0700u);
  // Files are named by the SHA-256 of the owner's ID, so the ID itself does not appear in the
  // folder.
  const std::string first = platform::crypto::sha256_hex("owner-1") + ".json";
  const std::string second = platform::crypto::sha256_hex("owner-2") + ".json";
  std::vector<std::string> expected = {first, second};
  // Which digest sorts first is unrelated to the order of the owners, so the expected names are
  // sorted before the comparison.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries(folder), expected);  // no ".pending-" file is left behind
  EXPECT_EQ(mode_of(folder / first), 0600u);
  EXPECT_EQ(mode_of(folder / second), 0600u);
  EXPECT_EQ(history.read("owner-1")["threads"][0]["id"], "one");
  EXPECT_EQ(history.read("owner-2")["threads"][0]["id"], "two");
}

TEST_F(ChatHistoryTest, LinksWhereTheFolderOrAFileBelongsAreRefused) {
  TempDir elsewhere;
  std::filesystem::create_directory_symlink(elsewhere.path(), dir / ".chat-history");
  EXPECT_THROW_KIND(history.save("owner-1", state(0, Json::array())), InvalidRequest,
                    "Unsafe conversation history storage");
  EXPECT_THROW_KIND(history.read("owner-1"), InvalidRequest, "Unsafe conversation history storage");
  EXPECT_TRUE(entries(elsewhere.path()).empty());

  // This removes the link and not the folder it points to; the next save then creates a real
  // folder.
  std::filesystem::remove(dir / ".chat-history");
  history.save("owner-2", state(0, Json::array()));
  testing::write_bytes(elsewhere / "other.json", R"({"revision": 7})");
  // The target is readable, well-formed JSON, so the refusal is due to the link and not to the
  // contents.
  std::filesystem::create_symlink(elsewhere / "other.json", history._file("owner-1"));
  EXPECT_THROW_KIND(history.read("owner-1"), InvalidRequest, "Unsafe conversation history storage");
}

TEST_F(ChatHistoryTest, AFailedWriteLeavesThePreviousFileAndNoTemporary) {
  history.save("owner-1", state(0, Json::array({thread("a")})));
  const std::string before = testing::read_bytes(history._file("owner-1"));
  // The read, the temporary's creation, its write, its sync and the rename.
  for (std::uint64_t n = 1; n <= 5; ++n) {
    SCOPED_TRACE(n);
    platform::fs::fault::fail_at(n);
    EXPECT_THROW(history.save("owner-1", state(1, Json::array({thread("b")}))), IoFailure);
    // The fault is cleared before the checks, which read files themselves. These five operations
    // come before the new file is in place, so the old bytes must still be there.
    platform::fs::fault::reset();
    EXPECT_EQ(testing::read_bytes(history._file("owner-1")), before);
    EXPECT_EQ(entries(dir / ".chat-history").size(), 1u);
  }
  EXPECT_EQ(history.save("owner-1", state(1, Json::array({thread("b")})))["revision"], 2);
}

// Every file operation of a save made to fail in turn, once and from then on: the save reports
// the failure, the stored state is the old one or (when only the folder sync after the rename
// failed) the new one, no temporary is left, and the sweep ends with a save that succeeds.
TEST_F(ChatHistoryTest, AFailureAtAnyFileOperationOfASaveLeavesTheOldStateOrTheNew) {
  for (bool persistent : {false, true}) {
    SCOPED_TRACE(persistent ? "from then on" : "once");
    // Each pass starts from thread "a" at whatever revision the store has reached, since the first
    // pass has already raised it.
    history.save("owner-1", state(history.read("owner-1")["revision"], Json::array({thread("a")})));
    for (std::uint64_t n = 1;; ++n) {
      SCOPED_TRACE(n);
      ASSERT_LT(n, 100u);
      // Read afresh each round, because a failed folder sync can leave the new state, and with it
      // a higher revision, behind.
      const Json before = history.read("owner-1");
      const int revision = before["revision"].get<int>();
      const std::string id = "n" + std::to_string(n);
      platform::fs::fault::fail_at(n, persistent);
      bool failed = false;
      try {
        history.save("owner-1", state(revision, Json::array({thread(id)})));
      } catch (const IoFailure&) {
        failed = true;
      }
      // Read before the reset: a count of at least n means that the save got as far as the failing
      // operation.
      const bool fired = platform::fs::fault::operations() >= n;
      platform::fs::fault::reset();
      EXPECT_EQ(failed, fired);
      EXPECT_EQ(entries(dir / ".chat-history").size(), 1u);
      const Json after = history.read("owner-1");
      // An unchanged state is acceptable only if the save reported a failure. Otherwise the new
      // state must be complete. If it is there despite a failure, the sweep goes on; if nothing
      // failed, n lies past the save's last operation and the sweep is done.
      if (after == before) {
        ASSERT_TRUE(failed);
        continue;
      }
      EXPECT_EQ(after["revision"], revision + 1);
      EXPECT_EQ(after["threads"][0]["id"], id);
      if (!failed) break;
    }
  }
}

TEST_F(ChatHistoryTest, TwoWindowsSavingTheSameRevisionGetOneSuccessAndOneConflict) {
  std::atomic<int> saved{0}, conflicts{0};
  std::vector<std::thread> windows;
  for (int i = 0; i < 2; ++i) {
    // i is captured by value because the loop changes it while the threads run. Both threads send
    // revision 0, so whichever saves second is stale. Any other exception would leave the thread
    // and end the process.
    windows.emplace_back([&, i] {
      try {
        history.save("owner-1", state(0, Json::array({thread("w" + std::to_string(i))})));
        ++saved;
      } catch (const RevisionConflict&) {
        ++conflicts;
      }
    });
  }
  for (std::thread& window : windows) window.join();
  EXPECT_EQ(saved, 1);
  EXPECT_EQ(conflicts, 1);
  EXPECT_EQ(history.read("owner-1")["revision"], 1);
}

}  // namespace
}  // namespace tessalin
