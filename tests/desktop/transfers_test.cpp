// The backup download of Transfers::finish against misbehaving servers of the tests' own: the
// backup goes into a private temporary beside the destination as it arrives and appears under the
// caller's name only whole; a cut, oversized or refused download leaves no file and no temporary,
// and a file that appeared meanwhile is never replaced.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tessalin/desktop/mirror.hpp"
#include "tests/desktop/raw_server.hpp"
#include "tests/support/support.hpp"

namespace tessalin {
namespace {

using Path = std::filesystem::path;
using testing::entries;
using testing::RawRequest;
using testing::RawServer;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

const char* const DOWNLOAD_FAILED = "Backup download failed; no local file was overwritten";
const std::string SERVER_PATH = "outbox/" + std::string(64, 'a') + ".zip";

std::string backup_bytes(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131) >> 7);
  return data;
}

std::string head(std::size_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) +
         "\r\nContent-Type: application/zip\r\nConnection: close\r\n\r\n";
}

class Download : public ::testing::Test {
 protected:
  Json finish(const Remote& remote) {
    Transfers transfers(remote);
    return transfers.finish("export_backup", Json{{"path", local_.string()}},
                            Json{{"path", SERVER_PATH}, {"records", 3}});
  }
  TempDir dir_;
  const Path folder_ = dir_ / "backups";
  const Path local_ = folder_ / "mine.zip";
  void SetUp() override { std::filesystem::create_directory(folder_); }
};

TEST_F(Download, AWholeDownloadAppearsPrivateUnderTheCallersName) {
  // More than a few of the client's pieces, and not a multiple of them.
  const std::string data = backup_bytes(3 * 1048576 + 17);
  RawServer server([&](RawServer&, int fd, const RawRequest&) {
    RawServer::write_all(fd, head(data.size()) + data);
  });
  const Json finished = finish(Remote(server.origin(), "tok"));
  EXPECT_EQ(finished, (Json{{"path", local_.string()}, {"records", 3}}));
  EXPECT_TRUE(read_bytes(local_) == data);
  struct stat st {};
  ASSERT_EQ(::lstat(local_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(entries(folder_), std::vector<std::string>{"mine.zip"});
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].request_line(),
            "GET /api/transfer/download?path=outbox%2F" + std::string(64, 'a') + ".zip HTTP/1.1");
}

TEST_F(Download, ACutOversizedOrRefusedDownloadLeavesNoFile) {
  struct Case {
    std::string name;
    RawServer::Handler handler;
    std::size_t limit;  // the client's answer limit
    int status;
  };
  const std::string data = backup_bytes(5 * 1048576);
  const Case cases[] = {
      // The connection drops after 3.5 MiB of 5 MiB: three pieces were already written.
      {"cut mid-body",
       [&](RawServer&, int fd, const RawRequest&) {
         RawServer::write_all(fd, head(data.size()) + data.substr(0, 3 * 1048576 + 524288));
       },
       MAX_REMOTE_RESPONSE, 503},
      {"cut before the body",
       [&](RawServer&, int fd, const RawRequest&) { RawServer::write_all(fd, head(data.size())); },
       MAX_REMOTE_RESPONSE, 503},
      {"over the client's limit",
       [&](RawServer&, int fd, const RawRequest&) {
         RawServer::write_all(fd, head(data.size()) + data);
       },
       2 * 1048576 + 1, 413},
      {"refused",
       [](RawServer&, int fd, const RawRequest&) {
         RawServer::write_all(fd, RawServer::answer(404, R"({"error": "Download unavailable"})"));
       },
       MAX_REMOTE_RESPONSE, 404},
      {"another success status",
       [](RawServer&, int fd, const RawRequest&) {
         RawServer::write_all(fd, RawServer::answer(204, ""));
       },
       MAX_REMOTE_RESPONSE, 204},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.handler);
    Remote remote(server.origin(), "tok");
    remote.limits.max_response = c.limit;
    try {
      finish(remote);
      ADD_FAILURE() << "nothing thrown";
    } catch (const RemoteError& error) {
      EXPECT_EQ(error.status, c.status);
      EXPECT_EQ(std::string(error.what()), DOWNLOAD_FAILED);
    }
    EXPECT_TRUE(entries(folder_).empty()) << entries(folder_).size() << " entries left";
  }
}

TEST_F(Download, AFileThatAppearsDuringTheDownloadIsNeverReplaced) {
  const std::string data = backup_bytes(2 * 1048576);
  RawServer server([&](RawServer&, int fd, const RawRequest&) {
    RawServer::write_all(fd, head(data.size()) + data.substr(0, 1048576));
    write_bytes(local_, "the user's own file");
    RawServer::write_all(fd, data.substr(1048576));
  });
  EXPECT_THROW_KIND(finish(Remote(server.origin(), "tok")), AlreadyExists,
                    "Backup destination already exists");
  EXPECT_EQ(read_bytes(local_), "the user's own file");
  EXPECT_EQ(entries(folder_), std::vector<std::string>{"mine.zip"});
}

TEST_F(Download, AnExistingDestinationIsRefusedBeforeTheServerIsAsked) {
  write_bytes(local_, "already here");
  RawServer server([](RawServer&, int fd, const RawRequest&) {
    RawServer::write_all(fd, RawServer::answer(200, "zip"));
  });
  EXPECT_THROW_KIND(finish(Remote(server.origin(), "tok")), AlreadyExists,
                    "Backup destination already exists");
  EXPECT_EQ(read_bytes(local_), "already here");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Download, AClientKilledDuringTheDownloadLeavesNothingBehind) {
  // Where the system makes files without a name, the temporary has none: a SIGKILL halfway
  // through leaves not even a hidden file in the user's folder.
  const std::string data = backup_bytes(4 * 1048576);
  RawServer server([&](RawServer& self, int fd, const RawRequest&) {
    RawServer::write_all(fd, head(data.size()) + data.substr(0, 2 * 1048576 + 100));
    self.wait_released();
  });
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      finish(Remote(server.origin(), "tok"));
    } catch (...) {
    }
    ::_exit(3);
  }
  // Two pieces are in the temporary once the server has sent them and the client went quiet.
  for (int i = 0; i < 100 && server.requests().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  server.release();
  ASSERT_TRUE(WIFSIGNALED(status)) << "the client ended on its own: " << status;
  EXPECT_TRUE(entries(folder_).empty()) << entries(folder_).at(0);
}

}  // namespace
}  // namespace tessalin
