// Load and abuse against a running `tessalin web`, on loopback and with bounded loops: many
// concurrent clients, and clients that hold connections open without finishing a request.
// Slow by nature (the idle test waits out the 10-second head limit); ctest label "load".

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.hpp"
#include "tests/web/web_client.hpp"

namespace tessalin {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

const std::string PASSWORD = "correct horse battery";

// Runs a command and returns its standard output.
std::string capture(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

std::string field(const std::string& report, const std::string& name) {
  auto at = report.find(name);
  if (at == std::string::npos) return "<absent>";
  auto end = report.find('\n', at);
  std::string value = report.substr(at + name.size(), end - at - name.size());
  value.erase(0, value.find_first_not_of(' '));
  return value;
}

void raise_descriptor_limit() {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
}

TEST(WebLoad, ThirtyTwoClientsMakeTwentyThousandSignedInReadsWithoutAFailure) {
  ASSERT_EQ(::system("command -v ab >/dev/null 2>&1"), 0)
      << "ab (Debian apache2-utils) is needed; run scripts/install-deps";
  TempDir dir;
  create_owner(dir / "vault", "owner", PASSWORD);
  WebProcess web(dir / "vault", "/dev/null");
  const std::string cookie = sign_in(web, "owner", PASSWORD);
  HttpAnswer created =
      http({"POST",
            web.url("/api/records"),
            {"Content-Type: application/json", "Cookie: " + cookie},
            R"({"title": "Load", "body": "read me often", "source": "test:load"})"});
  ASSERT_EQ(created.status, 201);
  const std::string id = created.json()["id"].get<std::string>();

  const std::string report = capture("ab -q -n 20000 -c 32 -C '" + cookie + "' '" +
                                     web.url("/api/record/" + id) + "' 2>&1");
  EXPECT_EQ(field(report, "Complete requests:"), "20000") << report;
  EXPECT_EQ(field(report, "Failed requests:"), "0") << report;
  EXPECT_EQ(report.find("Non-2xx responses"), std::string::npos) << report;
}

TEST(WebLoad, IdleAndTricklingClientsNeitherBlockOthersNorStay) {
  raise_descriptor_limit();
  TempDir dir;
  WebProcess web(dir / "vault", "/dev/null");
  const auto opened = Clock::now();
  std::vector<int> idle, trickling;
  for (int i = 0; i < 500; ++i) {
    int fd = connect_to(web.port());
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back(fd);
  }
  for (int i = 0; i < 100; ++i) {
    int fd = connect_to(web.port());
    ASSERT_GE(fd, 0) << "trickling connection " << i;
    trickling.push_back(fd);
  }
  // One byte a second on each trickling connection, of a head that would never end in time.
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    const std::string head = "GET /api/auth/status HTTP/1.1\r\nHost: " + web.host() +
                             "\r\nX-Slow: " + std::string(100, 'a');
    for (std::size_t at = 0; at < head.size() && !stop; ++at) {
      for (int fd : trickling) ::send(fd, &head[at], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      for (int i = 0; i < 10 && !stop; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  // Give the server a moment to have every one of them on a thread.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    HttpAnswer answer = http({"GET", web.url("/api/auth/status"), {}, std::nullopt, 1000});
    EXPECT_EQ(answer.status, 200);
    EXPECT_LT(answer.seconds, 1.0);
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }

  // Still open well into the head limit: it is a deadline, and none of them reached it yet.
  std::vector<int> all = idle;
  all.insert(all.end(), trickling.begin(), trickling.end());
  std::size_t closed_early = 0;
  for (int fd : all) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 0) > 0) ++closed_early;
  }
  EXPECT_EQ(closed_early, 0u);
  EXPECT_LT(Clock::now() - opened, std::chrono::milliseconds(9000));

  // Every one of them is dropped once the 10-second head limit has passed.
  const auto limit = opened + std::chrono::milliseconds(11500);
  std::size_t dropped = 0;
  for (int fd : all) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now());
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(std::max<long long>(left.count(), 0))) > 0) {
      char byte;
      if (::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0) ++dropped;
    }
  }
  stop = true;
  trickle.join();
  EXPECT_EQ(dropped, all.size());
  for (int fd : all) ::close(fd);
  // And the server still answers.
  EXPECT_EQ(http({"GET", web.url("/api/auth/status")}).status, 200);
}

}  // namespace
}  // namespace tessalin
