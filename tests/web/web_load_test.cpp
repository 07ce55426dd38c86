// Load and abuse against a running `tessalin web`, on loopback and with bounded loops: many
// concurrent clients, and clients that hold connections open without finishing a request.
// Slow by nature (the idle test waits out the 10-second head limit); ctest label "load".
// With TSL_LONG=1 (`make test-long`) the abuse test runs at its full size.

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tessalin/web/web.hpp"
#include "tessalin/web/web_server.hpp"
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

bool long_form() {
  const char* value = std::getenv("TSL_LONG");
  return value && std::string(value) == "1";
}

// A figure of /proc/<pid>/status in kB ("VmHWM", "VmRSS"), or a count ("Threads").
long process_figure(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(name + ":")) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

std::size_t open_descriptors(pid_t pid) {
  std::size_t count = 0;
  DIR* folder = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!folder) return 0;
  while (dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(folder);
  return count;
}

// Watches every connection until the server ends it (its end, or a reset) or `deadline` passes;
// for each, the time from its opening to its end, or a negative time when it was never ended.
struct Held {
  int fd;
  Clock::time_point opened;
};
std::vector<double> drop_times(const std::vector<Held>& held, Clock::time_point deadline) {
  std::vector<double> times(held.size(), -1.0);
  std::vector<pollfd> entries;
  for (const Held& one : held) entries.push_back({one.fd, POLLIN, 0});
  std::size_t left = held.size();
  while (left > 0 && Clock::now() < deadline) {
    if (::poll(entries.data(), entries.size(), 100) <= 0) continue;
    const auto now = Clock::now();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].fd < 0 || entries[i].revents == 0) continue;
      char sink[4096];
      ssize_t n = ::recv(entries[i].fd, sink, sizeof sink, MSG_DONTWAIT);
      if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) continue;
      times[i] = std::chrono::duration<double>(now - held[i].opened).count();
      entries[i].fd = -1;  // poll skips it from now on
      --left;
    }
  }
  return times;
}

// Everything at once against one server: connections held idle, connections that trickle a head
// that never ends, signed-in clients posting bodies of the largest size a route takes, and
// signed-in clients reading as the owner does. The quick form is a tenth of the full size.
TEST(WebAbuse, AbusiveClientsAreDroppedInTimeWhileTheOwnerIsServedAndMemoryStaysBounded) {
  struct Size {
    int idle, trickling, posters, normal;
  };
  const Size size = long_form() ? Size{1000, 200, 50, 32} : Size{100, 20, 5, 8};
  const ServerLimits limits;
  raise_descriptor_limit();
  TempDir dir;
  create_owner(dir / "vault", "owner", PASSWORD);
  WebProcess web(dir / "vault", "/dev/null");
  const std::string cookie = sign_in(web, "owner", PASSWORD);
  HttpAnswer created =
      http({"POST",
            web.url("/api/records"),
            {"Content-Type: application/json", "Cookie: " + cookie},
            R"({"title": "Owner", "body": "the owner reads this", "source": "test:abuse"})"});
  ASSERT_EQ(created.status, 201);
  const std::string id = created.json()["id"].get<std::string>();
  const std::size_t descriptors_before = open_descriptors(web.pid());
  const long peak_before = process_figure(web.pid(), "VmHWM");

  // A body of exactly the largest size: a record whose text is far beyond what a record may hold.
  const std::string prefix = R"({"title": "Huge", "source": "test:abuse", "body": ")";
  std::string huge = prefix + std::string(MAX_JSON_BODY - prefix.size() - 2, 'x') + "\"}";
  ASSERT_EQ(huge.size(), MAX_JSON_BODY);

  const auto started = Clock::now();
  std::vector<Held> idle, trickling;
  for (int i = 0; i < size.idle; ++i) {
    int fd = connect_to(web.port());
    ASSERT_GE(fd, 0) << "idle connection " << i;
    idle.push_back({fd, Clock::now()});
  }
  for (int i = 0; i < size.trickling; ++i) {
    int fd = connect_to(web.port());
    ASSERT_GE(fd, 0) << "trickling connection " << i;
    trickling.push_back({fd, Clock::now()});
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    const std::string head = "POST /api/records HTTP/1.1\r\nHost: " + web.host() +
                             "\r\nCookie: " + cookie + "\r\nX-Slow: " + std::string(100, 'a');
    for (std::size_t at = 0; at < head.size() && !stop; ++at) {
      for (const Held& held : trickling) ::send(held.fd, &head[at], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      for (int i = 0; i < 10 && !stop; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  struct Posted {
    long status = 0;
    std::string body;
    double seconds = 0;
    std::string failure;
  };
  std::vector<Posted> posted(static_cast<std::size_t>(size.posters));
  const auto body_limit = limits.body_time + std::chrono::seconds(MAX_JSON_BODY / limits.body_rate);
  std::vector<std::thread> posters;
  for (int i = 0; i < size.posters; ++i) {
    posters.emplace_back([&, i] {
      try {
        HttpAnswer answer =
            http({"POST",
                  web.url("/api/records"),
                  {"Content-Type: application/json", "Cookie: " + cookie, "Expect:"},
                  huge,
                  static_cast<long>(
                      std::chrono::duration_cast<std::chrono::milliseconds>(body_limit).count()) +
                      10000});
        posted[i] = {answer.status, answer.body, answer.seconds, ""};
      } catch (const std::exception& failure) {
        posted[i].failure = failure.what();
      }
    });
  }

  std::mutex mutex;
  std::vector<double> latencies;
  std::vector<std::string> failures;
  std::vector<std::thread> owners;
  for (int i = 0; i < size.normal; ++i) {
    owners.emplace_back([&] {
      // Bounded: the loop ends with the abuse, or after 100,000 reads.
      for (int n = 0; n < 100000 && !stop; ++n) {
        std::string failure;
        double seconds = 0;
        try {
          HttpAnswer answer =
              http({"GET", web.url("/api/record/" + id), {"Cookie: " + cookie}, std::nullopt});
          seconds = answer.seconds;
          if (answer.status != 200) failure = std::to_string(answer.status) + " " + answer.body;
        } catch (const std::exception& error) {
          failure = error.what();
        }
        std::lock_guard<std::mutex> guard(mutex);
        if (failure.empty()) {
          latencies.push_back(seconds);
        } else {
          failures.push_back(failure);
        }
      }
    });
  }

  // Idle and trickling connections end within the head limit of their own start (with a margin
  // for a loaded machine); posters get their answer within the body limit.
  std::vector<Held> held = idle;
  held.insert(held.end(), trickling.begin(), trickling.end());
  const std::vector<double> dropped =
      drop_times(held, Clock::now() + limits.head_time + std::chrono::seconds(30));
  for (auto& poster : posters) poster.join();
  const double abuse_seconds = std::chrono::duration<double>(Clock::now() - started).count();
  stop = true;
  trickle.join();
  for (auto& owner : owners) owner.join();
  for (const Held& held : idle) ::close(held.fd);
  for (const Held& held : trickling) ::close(held.fd);

  const double head_limit = std::chrono::duration<double>(limits.head_time).count();
  // A loaded machine starts the threads of a thousand new connections late; 5 s covers it.
  const double margin = 5.0;
  double last_drop = 0;
  std::size_t late = 0;
  for (double time : dropped) {
    last_drop = std::max(last_drop, time < 0 ? 1e9 : time);
    if (time < 0 || time > head_limit + margin) ++late;
  }
  EXPECT_EQ(late, 0u) << "of " << held.size() << " held connections";
  double slowest_post = 0;
  for (std::size_t i = 0; i < posted.size(); ++i) {
    SCOPED_TRACE("poster " + std::to_string(i));
    EXPECT_EQ(posted[i].failure, "");
    EXPECT_EQ(posted[i].status, 400);
    EXPECT_EQ(posted[i].body,
              R"({"error": "Record exceeds 8,000,000 bytes, the largest that search indexes"})");
    EXPECT_LT(posted[i].seconds, std::chrono::duration<double>(body_limit).count() + margin);
    slowest_post = std::max(slowest_post, posted[i].seconds);
  }
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed reads, first: " << failures.front();
  ASSERT_FALSE(latencies.empty());
  std::sort(latencies.begin(), latencies.end());
  const double p50 = latencies[latencies.size() / 2];
  const double p99 = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  const double slowest = latencies.back();
  // Answered, not merely eventually: no read waited anywhere near an abuser's time limit.
  EXPECT_LT(slowest, std::chrono::duration<double>(limits.head_time).count() / 2);

  const long peak = process_figure(web.pid(), "VmHWM");
  // Generous, and the same whatever the number of posters: the largest bodies are read and
  // parsed a few at a time, never all at once.
  long bound_kib = 2048 * 1024;
#if defined(__SANITIZE_ADDRESS__)
  bound_kib *= 3;  // AddressSanitizer keeps freed memory in quarantine and pads every block
#endif
  EXPECT_LT(peak, bound_kib);

  // Every abusive connection is gone from the server, and it serves as before.
  auto settle = Clock::now() + std::chrono::seconds(10);
  while (open_descriptors(web.pid()) > descriptors_before + 2 && Clock::now() < settle)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LE(open_descriptors(web.pid()), descriptors_before + 2);
  EXPECT_EQ(http({"GET", web.url("/api/auth/status")}).status, 200);
  EXPECT_EQ(http({"GET", web.url("/api/record/" + id), {"Cookie: " + cookie}}).status, 200);
  HttpAnswer search = http({"GET", web.url("/api/records?q=Huge"), {"Cookie: " + cookie}});
  EXPECT_EQ(search.json()["records"].size(), 0u);

  std::printf(
      "abuse: %d idle + %d trickling + %d posting %zu bytes + %d signed-in clients for %.1f s\n"
      "  signed-in reads: %zu answered, %zu failed; p50 %.1f ms, p99 %.1f ms, slowest %.1f ms\n"
      "  held connections ended %.1f s after opening at the latest (head limit %.0f s); "
      "slowest huge post answered in %.1f s\n"
      "  server peak RSS (VmHWM): %ld MiB (%ld MiB before the abuse, bound %ld MiB)\n",
      size.idle, size.trickling, size.posters, huge.size(), size.normal, abuse_seconds,
      latencies.size(), failures.size(), p50 * 1000, p99 * 1000, slowest * 1000, last_drop,
      head_limit, slowest_post, peak / 1024, peak_before / 1024, bound_kib / 1024);
  RecordProperty("p99_ms", static_cast<int>(p99 * 1000));
  RecordProperty("peak_rss_mib", static_cast<int>(peak / 1024));
}

}  // namespace
}  // namespace tessalin
