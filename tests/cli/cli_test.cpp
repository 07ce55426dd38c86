/*
 * Runs the `tessalin` command line through run_tessalin and checks exit status, standard output
 * and standard error together. Status 2 stands for a usage error, 1 for a refused or failed
 * operation and 0 for success. The fixture gives a test its own vault path and puts it in front of
 * the arguments; a test then seeds the vault through Store, by hand or with the command itself,
 * and looks at what was printed and what is on disk. The last tests leave the command out and call
 * read_password_json on a pipe filled by a second thread.
 */
#include "tessalin/cli/cli.hpp"

#include <unistd.h>

#include <thread>

#include "tessalin/store/store.hpp"
#include "tests/support/support.hpp"

namespace tessalin {
namespace {

using testing::Outcome;
using testing::run_tessalin;
using testing::TempDir;

// The record carries no revision, yet the `read` command prints one. Records made with the same
// title differ only in their id, as even created_at is fixed, so the search test can tell the
// plain ones apart by id alone.
Json make_record(const std::string& id, const std::string& title) {
  Json record = Json::object();
  record["id"] = id;
  record["kind"] = "note";
  record["title"] = title;
  record["source"] = "cli test";
  record["created_at"] = "2024-01-01T00:00:00+00:00";
  record["certainty"] = "reported";
  record["body"] = "body of " + title;
  return record;
}

// gtest builds a new fixture object for each test. `dir` has to stay above `vault`, because
// members are initialised in declaration order and the vault path is derived from it.
class CommandLineTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Only a path: the folder does not exist until a Store, a command or the test itself creates it.
  std::string vault = (dir / "vault").string();

  // Takes the arguments by value because it inserts `--vault` and the path before them, so callers
  // start with the mode name.
  Outcome tsl(std::vector<std::string> arguments, const std::string& input = "") {
    arguments.insert(arguments.begin(), {"--vault", vault});
    return run_tessalin(arguments, input);
  }
};

TEST_F(CommandLineTest, UsageErrorsExitTwo) {
  // Between them the cases cover no mode at all, an unknown mode, a missing operand or option, a
  // port that is not a whole number, and one operand too many.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"read"},
      {"ingest"},
      {"create-account"},
      {"web", "--port", "eighty"},
      {"web", "--port", "80.5"},
      {"client", "--server", "http://127.0.0.1:1", "--cache", "c", "--port", "x"},
      {"server"},
      {"server-user", "alice"},
      {"migrate-user", "--source", "s"},
      {"remote-login", "--server", "s", "--token-file", "t"},
      {"search", "a", "b"},
  };
  for (const auto& arguments : cases) {
    std::string joined;
    for (const auto& a : arguments) joined += a + " ";
    SCOPED_TRACE(joined);
    Outcome run = run_tessalin(arguments);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("usage: tessalin"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(CommandLineTest, HelpDescribesTheProgram) {
  Outcome run = run_tessalin({"--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("Portable shared memory"), std::string::npos);
  for (const char* mode :
       {"serve", "create-account", "web", "server", "server-user", "migrate-user", "client",
        "remote-serve", "remote-login", "search", "read", "ingest"})
    EXPECT_NE(run.out.find(mode), std::string::npos) << mode;
  Outcome create = run_tessalin({"create-account", "--help"});
  EXPECT_NE(create.out.find("Read a JSON password string from stdin for native setup"),
            std::string::npos);
}

TEST_F(CommandLineTest, ReadPrintsTheRecord) {
  {
    // The scope destroys this Store before the command opens the same vault, so the command works
    // from what was written to disk.
    Store store(vault);
    store.write_new("records", make_record("r1", "کتاب خوب"));
  }
  Outcome run = tsl({"read", "r1"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The first 18 characters pin the layout: two-space indentation, with `id` as the first member,
  // as it was inserted.
  EXPECT_EQ(run.out.substr(0, 18), "{\n  \"id\": \"r1\",\n  ");
  EXPECT_NE(run.out.find("\"title\": \"کتاب خوب\""), std::string::npos);
  EXPECT_EQ(run.out.back(), '\n');
  Json printed = platform::json::parse(run.out);
  EXPECT_EQ(printed["body"], "body of کتاب خوب");
  EXPECT_EQ(printed["revision"].get<std::string>().size(), 64u);
}

TEST_F(CommandLineTest, ReadFailuresExitOne) {
  // "a.b" is refused for its form, while "nothing" is a well-formed ID that gets as far as a file
  // that does not exist.
  Outcome invalid = tsl({"read", "a.b"});
  EXPECT_EQ(invalid.status, 1);
  EXPECT_EQ(invalid.err, "Invalid ID\n");
  EXPECT_EQ(invalid.out, "");

  Outcome missing = tsl({"read", "nothing"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("No such file or directory"), std::string::npos);
}

TEST_F(CommandLineTest, SearchPrintsTheBestRecords) {
  {
    Store store(vault);
    // Written from n11 down to n00, so the ascending order expected below cannot come from the
    // order of writing. Of the twelve records the search prints ten, which leaves out n10 and n11.
    for (int i = 11; i >= 0; --i) {
      char id[8];
      std::snprintf(id, sizeof id, "n%02d", i);
      store.write_new("records", make_record(id, i == 7 ? "Lucky seven" : "plain"));
    }
  }
  Outcome all = tsl({"search"});
  ASSERT_EQ(all.status, 0) << all.err;
  Json records = platform::json::parse(all.out);
  ASSERT_EQ(records.size(), 10u);
  EXPECT_EQ(records[0]["id"], "n00");
  EXPECT_EQ(records[9]["id"], "n09");

  // The query is in capitals and the title is "Lucky seven", so a match needs a comparison that
  // ignores case.
  Outcome one = tsl({"search", "LUCKY"});
  ASSERT_EQ(one.status, 0) << one.err;
  Json found = platform::json::parse(one.out);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["id"], "n07");

  Outcome none = tsl({"search", "absent"});
  EXPECT_EQ(none.out, "[]\n");
}

TEST_F(CommandLineTest, ABrokenVaultExitsOne) {
  std::filesystem::create_directories(dir / "elsewhere");
  std::filesystem::create_directories(vault);
  // The link points to a directory that exists, so the refusal is about the link itself and not
  // about a missing target.
  std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "vault" / "records");
  Outcome run = tsl({"search"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Store folders cannot be symlinks\n");
}

TEST_F(CommandLineTest, ClientRefusesAServerThatIsNoPlainOrigin) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://example.com", "HTTPS is required except for loopback development\n"},
      {"https://example.com/path", "Use a server origin without credentials, paths or query strings\n"},
  };
  for (const auto& [server, message] : cases) {
    SCOPED_TRACE(server);
    Outcome run = tsl({"client", "--server", server, "--cache", (dir / "cache").string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, message);
  }
}

TEST_F(CommandLineTest, RemoteServeStopsBeforeReadingALineWhenItsTokenFileIsUnusable) {
  // Each file has a single fault. This one names the right server but is readable by others;
  // other.json has mode 0600 but names port 2 instead of port 1.
  testing::write_bytes(dir / "open.json", R"({"server": "http://127.0.0.1:1", "token": "t"})");
  std::filesystem::permissions(dir / "open.json", std::filesystem::perms(0644));
  testing::write_bytes(dir / "other.json", R"({"server": "http://127.0.0.1:2", "token": "t"})");
  std::filesystem::permissions(dir / "other.json", std::filesystem::perms(0600));
  struct Case {
    std::string file;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {(dir / "missing.json").string(), "Expected a local file\n"},
           {(dir / "open.json").string(), "MCP token file must have permissions 0600\n"},
           {(dir / "other.json").string(), "Token file belongs to a different server\n"}}) {
    SCOPED_TRACE(c.file);
    // A valid ping request is waiting on standard input. The empty output shows that it got no
    // answer before the command gave up.
    Outcome run = tsl({"remote-serve", "--server", "http://127.0.0.1:1", "--token-file", c.file,
                       "--cache", (dir / "cache").string()},
                      R"({"jsonrpc": "2.0", "id": 1, "method": "ping"})" "\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.error);
  }
}

TEST_F(CommandLineTest, IngestCreatesOnceAndPrintsTheRecord) {
  // The title has spaces around it and no kind is given; the record comes back with the title
  // trimmed and the kind "research".
  testing::write_bytes(dir / "note.json",
                       R"({"title": " Tea notes ", "body": "Green tea wants cooler water.",
                           "source": "conversation", "tags": ["tea", "چای"]})");
  Outcome first = tsl({"ingest", (dir / "note.json").string()});
  ASSERT_EQ(first.status, 0) << first.err;
  Json record = platform::json::parse(first.out);
  EXPECT_EQ(record["title"], "Tea notes");
  EXPECT_EQ(record["kind"], "research");
  EXPECT_EQ(record["id"].get<std::string>().size(), 70u);
  EXPECT_NE(first.out.find("\"چای\""), std::string::npos);  // non-ASCII written as itself

  // Ingesting the same content again has to succeed, print the same bytes and leave a single file
  // in the records folder.
  Outcome second = tsl({"ingest", (dir / "note.json").string()});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(testing::entries(dir / "vault" / "records").size(), 1u);
}

TEST_F(CommandLineTest, IngestRefusalsExitOneAndCreateNothing) {
  struct Case {
    std::string name;
    std::string content;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"array", R"([{"title": "t", "body": "b", "source": "s"}])",
       "Ingest file must hold a JSON object"},
      {"not json", "{title: t}", ""},
      {"missing source", R"({"title": "t", "body": "b"})",
       "Ingest file lacks required member: source"},
      {"unknown member", R"({"title": "t", "body": "b", "source": "s", "url": "x"})",
       "Unexpected ingest argument: url"},
      {"blank title", R"({"title": " ", "body": "b", "source": "s"})",
       "Title and source must be nonempty; body is required except for people"},
      {"unknown kind", R"({"title": "t", "body": "b", "source": "s", "kind": "recipe"})",
       "Invalid kind"},
  };
  // The cases share one vault, so the records folder has to be empty after each of them, not only
  // at the end.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_bytes(dir / "in.json", c.content);
    Outcome run = tsl({"ingest", (dir / "in.json").string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    // An empty message marks text that fails to parse. What follows the prefix is the parser's own
    // wording, so only the start is compared; rfind with position 0 is a starts-with test.
    if (c.message.empty()) {
      EXPECT_EQ(run.err.rfind("Invalid JSON: ", 0), 0u) << run.err;
    } else {
      EXPECT_EQ(run.err, c.message + "\n");
    }
    EXPECT_TRUE(testing::entries(dir / "vault" / "records").empty());
  }
  Outcome missing = tsl({"ingest", (dir / "absent.json").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("No such file or directory"), std::string::npos);
}

TEST_F(CommandLineTest, CreateAccountMakesTheOneOwner) {
  // Standard input holds a JSON string, so the quotes are part of the input. The account name is
  // given as "Alice" and reported in lower case.
  Outcome created = tsl({"create-account", "Alice", "--password-stdin"}, "\"correct horse\"");
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(created.out, "Local owner account created: alice\n");
  const auto owner_file = dir / "vault" / ".auth" / "owner.json";
  // Kept to prove, byte for byte, that the refused attempts below leave the first owner untouched.
  const std::string before = testing::read_bytes(owner_file);

  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    std::string input;
    std::string message;  // empty: any message
  };
  // The vault already has an owner in both cases. The second still gets the JSON message, so the
  // password input is parsed before the owner is looked up.
  const std::vector<Case> cases = {
      {"second owner",
       {"create-account", "bob", "--password-stdin"},
       "\"another pass\"",
       "This vault already has an owner"},
      {"not json",
       {"create-account", "bob", "--password-stdin"},
       "another pass",
       "Password input must be JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome run = tsl(c.arguments, c.input);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.message + "\n");
  }
  EXPECT_EQ(testing::read_bytes(owner_file), before);
}

TEST_F(CommandLineTest, CreateAccountRefusesAShortPassword) {
  Outcome run = tsl({"create-account", "alice", "--password-stdin"}, "\"short\"");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Use at least eight characters for the account password\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "vault" / ".auth" / "owner.json"));
}

// Feeds `input` to read_password_json through a pipe.
Json password_from(const std::string& input) {
  // The writer needs its own thread: a pipe holds a limited number of bytes, and a long input
  // written from this thread could block before the reader has started.
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < input.size()) {
      // A write to a pipe may take only part of the data, so the loop goes on from `done` until
      // everything is sent or a write fails.
      ssize_t n = write(fds[1], input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    // Closing the write end is what gives the reader its end of input; without it a short input
    // would leave the reader waiting.
    close(fds[1]);
  });
  // A guard, because read_password_json throws in several cases and destroying a thread that was
  // not joined ends the process. It closes the read end first: if the reader stopped early, the
  // writer may still be blocked on a full pipe, and joining it first could wait forever.
  struct Closer {
    int fd;
    std::thread& writer;
    ~Closer() {
      close(fd);
      writer.join();
    }
  } closer{fds[0], writer};
  return read_password_json(fds[0]);
}

TEST(PasswordInput, ReadsOneJsonValue) {
  EXPECT_EQ(password_from("\"correct horse\"\n"), "correct horse");
  EXPECT_EQ(password_from("\"رمز عبور\""), "رمز عبور");
  EXPECT_EQ(password_from("12345678"), 12345678);  // handed on; the account service refuses it
  EXPECT_THROW_KIND(password_from("correct horse"), InvalidRequest, "Password input must be JSON");
  EXPECT_THROW_KIND(password_from(""), InvalidRequest, "Password input must be JSON");
}

TEST(PasswordInput, StopsAfterTheCharacterLimit) {
  // 65,535 letters inside quotes is 65,537 characters: the closing quote is never read.
  std::string too_long = "\"" + std::string(65535, 'a') + "\"";
  EXPECT_THROW_KIND(password_from(too_long), InvalidRequest, "Password input must be JSON");
  // 65,534 letters and two quotes make 65,536 characters, exactly the most that is read.
  std::string fits = "\"" + std::string(65534, 'a') + "\"";
  EXPECT_EQ(password_from(fits).get<std::string>().size(), 65534u);
  // Characters, not bytes: 65,534 two-byte letters still fit.
  std::string wide;
  // Each letter takes two bytes in UTF-8, so the input is 131,068 bytes plus the quotes. A limit
  // counted in bytes would cut it off before the closing quote.
  for (int i = 0; i < 65534; ++i) wide += "\u0628";
  EXPECT_EQ(password_from("\"" + wide + "\"").get<std::string>().size(), wide.size());
}

}  // namespace
}  // namespace tessalin
