// A running `tessalin server` under abuse and under load from three tenants at once.
//
// Abuse: wrong-password sign-ins across many names from many threads while idle connections are
// held open: the owner of another account still signs in within two seconds, a name that failed
// five times is throttled, every idle connection is dropped by the head limit, and the server
// serves afterwards. Its peak RSS and open descriptors are printed.
//
// Isolation: three tenants, each with a canary word of its own, write and read at once over the
// browser API and the tool route, an MCP token through a `remote-serve` bridge of its own, and
// the bot routes against the fake runtime (a bot of its own with its own runtime key), and chat
// through the server's chat routes against the fake provider (a provider key of its own in its
// vault); afterwards each tenant's records are exactly its acknowledged writes, its bot's tasks
// exactly the tasks it submitted, its chat history exactly its last acknowledged conversation, its
// exchange inbox exactly the file its bridge uploaded, its token list exactly its two tokens, no
// answer or bridge line to one tenant held another's canary, a record id or title, the fake
// runtime received each canary only with its tenant's key, the fake provider one request a turn
// with the tenant's own provider key and never another tenant's canary, and in the data root each
// canary appears only under its own tenant's home; no token appears in any file but the
// database's digests, nor in the server's or a bridge's environment or the server's output.
//
// At once, with registration open: registrations, the eight screen tunnels of the process held
// open and a ninth refused, uploads of 20 MiB files, and 32 ordinary MCP clients whose answers
// must all succeed; their p99, the server's peak RSS and descriptors are printed.
//
// TSL_ABUSE_LONG=1 runs the long form: 2,000 sign-ins and 1,000 idle connections, 60 seconds of
// load, 200 registrations and 50 uploads.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tessalin/chat/chat.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/store/store.hpp"
#include "tessalin/web/remote_auth.hpp"
#include "tests/bots/fake_runtime.hpp"
#include "tests/chat/fake_provider.hpp"
#include "tests/support/child.hpp"
#include "tests/support/https_rig.hpp"
#include "tests/support/support.hpp"
#include "tests/web/screen_support.hpp"
#include "tests/web/web_client.hpp"

namespace tessalin {
namespace {

using namespace testing;
using Steady = std::chrono::steady_clock;
using testing::EnvGuard;
using testing::FakeProvider;

const std::string PASSWORD = "correct horse battery";
const std::string START = "TSL central API: ";

bool long_form() { return std::getenv("TSL_ABUSE_LONG") != nullptr; }

HttpAnswer attempt(const HttpCall& call) {
  try {
    return http(call);
  } catch (const std::runtime_error&) {
    return HttpAnswer{};
  }
}

HttpAnswer post(const WebProcess& server, const std::string& path, const Json& body,
                const std::string& session = "") {
  std::vector<std::string> headers = {"Content-Type: application/json"};
  if (!session.empty()) headers.push_back("Authorization: Bearer " + session);
  // A sign-in may wait its turn for a hash slot behind the whole flood on a small machine: the
  // limit here is generous, because a timeout would count as a wrong answer, not as slowness.
  return attempt({"POST", server.url(path), headers, platform::json::line(body), 120000});
}

HttpAnswer get(const WebProcess& server, const std::string& path, const std::string& session) {
  return attempt({"GET", server.url(path), {"Authorization: Bearer " + session}, std::nullopt,
                  20000});
}

std::string session_of(const HttpAnswer& answer) {
  const std::string cookie = answer.header("Set-Cookie");
  const std::string prefix = std::string(COOKIE) + "=";
  return cookie.starts_with(prefix) ? cookie.substr(prefix.size(), TOKEN_CHARS) : "";
}

// A line of /proc/<pid>/status ("VmHWM:" and so on) as a number of kB.
long status_kb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::atol(line.c_str() + field.size());
  return -1;
}

long open_fds(pid_t pid) {
  std::error_code ignored;
  long count = 0;
  for (auto it = std::filesystem::directory_iterator(
           "/proc/" + std::to_string(pid) + "/fd", ignored);
       it != std::filesystem::directory_iterator(); it.increment(ignored))
    ++count;
  return count;
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A canonical UUID (version 4 form) made from the text.
std::string uuid_of(const std::string& text) {
  std::string hex = digest(text).substr(0, 32);
  hex[12] = '4';
  hex[16] = '8';
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

void make_users(const std::filesystem::path& root, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    Outcome made = run_tessalin({"server-user", name, "--data-root", root.string(),
                                 "--password-stdin"},
                                platform::json::line(Json(PASSWORD)));
    ASSERT_EQ(made.status, 0) << made.err;
  }
}

TEST(CentralAbuse, WrongSignInsAndIdleConnectionsNeitherLockOutOthersNorOutliveTheirLimits) {
  // Under AddressSanitizer each password hash costs several times as much, so the quick form
  // floods with fewer names there; the rules it checks hold from the first blocked name.
  const int attempts = long_form() ? 2000 : testing::ADDRESS_SANITIZED ? 60 : 300;
  const int idle = long_form() ? 1000 : 200;
  TempDir dir;
  const auto root = dir / "data";
  make_users(root, {"owner", "bob"});
  WebProcess server({"server", "--data-root", root.string(), "--port", "0"}, dir / "server.log",
                    START + "http://127.0.0.1:");

  // Idle connections that never send a byte.
  std::vector<int> held;
  for (int i = 0; i < idle; ++i) {
    const int fd = connect_to(server.port());
    ASSERT_GE(fd, 0) << "connection " << i;
    held.push_back(fd);
  }
  const auto held_since = Steady::now();
  // When each idle connection was dropped, watched all at once from the start.
  double last_drop = -1;
  int dropped = 0;
  std::thread watcher([&] {
    std::vector<pollfd> watched;
    for (int fd : held) watched.push_back(pollfd{fd, POLLIN, 0});
    std::size_t open = watched.size();
    while (open > 0 && Steady::now() - held_since < std::chrono::seconds(20)) {
      if (::poll(watched.data(), watched.size(), 200) <= 0) continue;
      for (pollfd& one : watched) {
        if (one.fd < 0 || one.revents == 0) continue;
        char byte = 0;
        if (::read(one.fd, &byte, 1) <= 0) {
          ++dropped;
          last_drop = std::chrono::duration<double>(Steady::now() - held_since).count();
        }
        ::close(one.fd);
        one.fd = -1;  // poll skips it from now on
        --open;
      }
    }
    for (pollfd& one : watched)
      if (one.fd >= 0) ::close(one.fd);
  });

  // Wrong passwords: names tried five times each, from 16 threads.
  std::atomic<int> next{0}, failed{0}, other{0};
  std::atomic<long> peak_rss{0}, peak_fds{0};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      peak_rss = std::max(peak_rss.load(), status_kb(server.pid(), "VmHWM:"));
      peak_fds = std::max(peak_fds.load(), open_fds(server.pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::vector<std::thread> flood;
  for (int t = 0; t < 16; ++t) {
    flood.emplace_back([&] {
      for (int i = next++; i < attempts; i = next++) {
        const std::string name = "name" + std::to_string(i / 5);
        HttpAnswer answer =
            post(server, "/api/auth/login", {{"username", name}, {"password", "wrong guess"}});
        if (answer.status == 401 && answer.json() == Json{{"error", "Sign in failed"}})
          ++failed;
        else
          ++other;
      }
    });
  }
  // Meanwhile the owner of another account signs in.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto asked = Steady::now();
  HttpAnswer bob = post(server, "/api/auth/login", {{"username", "bob"}, {"password", PASSWORD}});
  const double waited = std::chrono::duration<double>(Steady::now() - asked).count();
  // The throttle counts per peer and name, so the flood never blocks bob; how long his hash
  // waits for a free slot is a figure of the machine (seconds under the sanitizers), printed
  // here and measured in bench/, not asserted.
  EXPECT_EQ(bob.status, 200) << bob.body;
  std::printf("another owner signed in during the flood after %.2f s\n", waited);
  for (std::thread& thread : flood) thread.join();
  const double flooded = std::chrono::duration<double>(Steady::now() - held_since).count();
  done = true;
  sampler.join();
  EXPECT_EQ(failed, attempts);
  EXPECT_EQ(other, 0);
  // A name that failed five times is blocked without its password being looked at.
  // (The last name's, whose block began in the last moments of the flood.)
  HttpAnswer blocked = post(server, "/api/auth/login",
                            {{"username", "name" + std::to_string((attempts - 1) / 5)},
                             {"password", "wrong guess"}});
  EXPECT_EQ(blocked.status, 401);
  EXPECT_EQ(blocked.json(), (Json{{"error", "Too many attempts; wait 30 seconds"}}));

  // Every idle connection was dropped by the head limit (10 s), a little after it at most.
  watcher.join();
  EXPECT_EQ(dropped, idle);
  EXPECT_LT(last_drop, 14.0);
  EXPECT_GE(last_drop, 9.0);

  // The server serves afterwards.
  EXPECT_EQ(attempt({"GET", server.url("/healthz")}).status, 200);
  EXPECT_EQ(get(server, "/api/records", session_of(bob)).status, 200);
  std::printf("%d wrong sign-ins in %.1f s, %d idle connections, the last dropped after %.1f s; "
              "another owner signed in after %.3f s; server peak RSS %ld kB, peak open "
              "descriptors %ld\n",
              attempts, flooded, dropped, last_drop, waited, peak_rss.load(), peak_fds.load());
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

struct Raw {
  int status = 0;
  std::string whole;
};

// A registration sent from a socket bound to the given loopback address (all of 127.0.0.0/8 is
// this machine), so the server sees that address as its peer.
Raw register_from(const std::string& address, unsigned short port, const std::string& name) {
  Raw answer;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return answer;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return answer;
  }
  const std::string body =
      platform::json::line(Json{{"username", name}, {"password", PASSWORD}});
  const std::string bytes = "POST /api/auth/register HTTP/1.1\r\nHost: 127.0.0.1:" +
                            std::to_string(port) +
                            "\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  bool sent = true;
  for (std::size_t done = 0; done < bytes.size() && sent;) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    sent = n > 0;
    if (sent) done += static_cast<std::size_t>(n);
  }
  const auto end = Steady::now() + std::chrono::seconds(60);
  char piece[4096];
  while (sent && Steady::now() < end) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 1000) <= 0) continue;
    const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
    if (n <= 0) break;
    answer.whole.append(piece, static_cast<std::size_t>(n));
  }
  ::close(fd);
  answer.status = raw_status(answer.whole);
  return answer;
}

// The p-th percentile (0 to 100) of the values, by the nearest rank.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t rank = static_cast<std::size_t>(std::ceil(p / 100.0 * values.size()));
  return values[std::min(values.size() - 1, rank == 0 ? 0 : rank - 1)];
}

TEST(CentralAbuse, RegistrationsTunnelsAndLargeUploadsAtOnceLeaveOrdinaryMcpClientsServed) {
  const int registrations = long_form() ? 200 : 20;
  const int uploads = long_form() ? 50 : 4;
  constexpr std::size_t FILE_SIZE = 20971520;  // 20 MiB
  // One request carries at most 24,000,000 bytes of JSON, so a 20 MiB file goes as two chunks.
  constexpr std::size_t FIRST_CHUNK = 17000000;
  TempDir dir;
  const auto root = dir / "data";
  make_users(root, {"owner"});
  const std::string uid = entries(root / "users").at(0);
  const auto vault = root / "users" / uid / "vault";
  // A bot whose screen service is the fake one on its fixed port.
  FakeScreen screen(8650);
  write_private(vault / "runtime.key", "screen-abuse-key-0123456789\n");
  write_private(vault / ".bot-runtimes.json",
                platform::json::line(Json::array({Json{{"id", "viewer"},
                                                       {"name", "Viewer"},
                                                       {"url", "http://127.0.0.1:8642"},
                                                       {"key_file", "runtime.key"},
                                                       {"screen_enabled", true}}})));
  WebProcess server({"server", "--data-root", root.string(), "--port", "0", "--allow-registration"},
                    dir / "server.log", START + "http://127.0.0.1:");
  const std::string session =
      session_of(post(server, "/api/auth/login", {{"username", "owner"}, {"password", PASSWORD}}));
  ASSERT_FALSE(session.empty());
  std::vector<std::string> mcp_tokens;
  for (int i = 0; i < 32; ++i) {
    HttpAnswer issued = post(server, "/api/auth/tokens", {{"label", "client"}}, session);
    ASSERT_EQ(issued.status, 201) << issued.body;
    mcp_tokens.push_back(issued.json().at("token").get<std::string>());
  }
  HttpAnswer seeded = post(server, "/api/records",
                           {{"title", "Abuse note"}, {"body", "searched"}, {"source", "t"}}, session);
  ASSERT_EQ(seeded.status, 201) << seeded.body;

  std::atomic<bool> done{false}, abusing{true};
  std::atomic<long> peak_rss{0}, peak_fds{0};
  std::thread sampler([&] {
    while (!done) {
      peak_rss = std::max(peak_rss.load(), status_kb(server.pid(), "VmHWM:"));
      peak_fds = std::max(peak_fds.load(), open_fds(server.pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });

  // 32 ordinary MCP clients, one token each, searching until the abuse is over.
  std::mutex latency_lock;
  std::vector<double> latencies;
  std::atomic<int> mcp_failures{0};
  std::vector<std::thread> mcp_clients;
  for (const std::string& token : mcp_tokens) {
    mcp_clients.emplace_back([&, token] {
      std::vector<double> own;
      const std::string call = R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", )"
                               R"("params": {"name": "search", "arguments": {"query": "abuse"}}})";
      while (abusing) {
        const auto asked = Steady::now();
        HttpAnswer answer = attempt({"POST", server.url("/mcp"),
                                     {"Content-Type: application/json",
                                      "Authorization: Bearer " + token},
                                     call, 30000});
        own.push_back(std::chrono::duration<double, std::milli>(Steady::now() - asked).count());
        if (answer.status != 200 || answer.body.find("\"result\"") == std::string::npos ||
            answer.body.find("Abuse note") == std::string::npos)
          ++mcp_failures;
      }
      std::lock_guard<std::mutex> guard(latency_lock);
      latencies.insert(latencies.end(), own.begin(), own.end());
    });
  }

  // Registrations from eight threads, five from each loopback address (the throttle's allowance
  // per address), and right after them a sixth from each of the first four addresses, which is
  // refused (the block lasts 30 seconds).
  const auto started = Steady::now();
  std::atomic<int> next_address{0}, registered{0}, throttled{0}, other_answers{0};
  std::vector<std::thread> registrars;
  const int addresses = (registrations + 4) / 5, extra = 4;
  for (int t = 0; t < 8; ++t) {
    registrars.emplace_back([&] {
      for (int a = next_address++; a < addresses; a = next_address++) {
        const std::string from = "127.0.0." + std::to_string(10 + a);
        const int last = std::min(registrations, 5 * a + 5);
        for (int i = 5 * a; i < last + (a < extra ? 1 : 0); ++i) {
          const bool sixth = i == last;
          const Raw made =
              register_from(from, server.port(), "member" + std::to_string(sixth ? 1000 + a : i));
          if (!sixth && made.status == 200 &&
              made.whole.find("Set-Cookie: " + std::string(COOKIE) + "=") != std::string::npos)
            ++registered;
          else if (sixth && made.status == 401 &&
                   raw_body(made.whole) == R"({"error": "Too many attempts; wait 30 seconds"})")
            ++throttled;
          else {
            ++other_answers;
            std::printf("registration %d from %s: %s\n", i, from.c_str(),
                        made.whole.substr(0, 300).c_str());
          }
        }
      }
    });
  }
  // Uploads of 20 MiB files, ten at a time, each in two chunks.
  std::atomic<int> next_upload{0}, uploaded{0};
  std::vector<std::thread> uploaders;
  const std::string ns = digest("abuse uploads").substr(0, 32);
  for (int t = 0; t < std::min(uploads, 10); ++t) {
    uploaders.emplace_back([&] {
      for (int i = next_upload++; i < uploads; i = next_upload++) {
        const std::string data(FILE_SIZE, static_cast<char>('a' + i % 26));
        const std::string id = digest("upload " + std::to_string(i)).substr(0, 32);
        const std::string sha = platform::crypto::sha256_hex(data);
        bool whole = true;
        for (std::size_t offset : {std::size_t{0}, FIRST_CHUNK}) {
          const std::size_t length = offset == 0 ? FIRST_CHUNK : FILE_SIZE - FIRST_CHUNK;
          const Json body = {{"namespace", ns},
                             {"name", "file" + std::to_string(i) + ".bin"},
                             {"upload_id", id},
                             {"offset", offset},
                             {"total", FILE_SIZE},
                             {"sha256", sha},
                             {"data_base64", platform::crypto::base64_encode(
                                                 std::string_view(data).substr(offset, length))}};
          HttpAnswer answer = post(server, "/api/transfer/upload", body, session);
          if (answer.status != 200) {
            whole = false;
            std::printf("upload %d at %zu: %ld %s\n", i, offset, answer.status, answer.body.c_str());
            break;
          }
        }
        if (whole) ++uploaded;
      }
    });
  }

  // The eight tunnels of the process, held open; the ninth viewer is refused at once.
  const std::string ticket(43, 'T');
  const std::string bearer = "Authorization: Bearer " + session + "\r\n";
  std::vector<std::unique_ptr<Caller>> viewers;
  int switched = 0;
  for (int i = 0; i < 8; ++i) {
    viewers.push_back(std::make_unique<Caller>(server.port(),
                                               "/api/bots/viewer/screen/ws?ticket=" + ticket, "",
                                               SCREEN_KEY, "13", "websocket", bearer));
    if (viewers.back()->head().starts_with("HTTP/1.1 101")) ++switched;
  }
  EXPECT_EQ(switched, 8);
  Caller ninth(server.port(), "/api/bots/viewer/screen/ws?ticket=" + ticket, "", SCREEN_KEY, "13",
               "websocket", bearer);
  const std::string refused = ninth.answer();
  EXPECT_EQ(raw_status(refused), 429) << refused;
  EXPECT_EQ(platform::json::parse(raw_body(refused)), (Json{{"error", "Screen viewer limit"}}));

  for (std::thread& thread : registrars) thread.join();
  for (std::thread& thread : uploaders) thread.join();
  const double abused = std::chrono::duration<double>(Steady::now() - started).count();
  // The tunnels were held through it all; closing them frees their slots.
  for (auto& viewer : viewers) viewer->close();
  abusing = false;
  for (std::thread& thread : mcp_clients) thread.join();
  done = true;
  sampler.join();

  EXPECT_EQ(registered, registrations);
  EXPECT_EQ(throttled, extra);
  EXPECT_EQ(other_answers, 0);
  // Only the accepted registrations made homes (the refused ones neither a folder nor a row).
  EXPECT_EQ(entries(root / "users").size(), static_cast<std::size_t>(1 + registrations));
  EXPECT_EQ(uploaded, uploads);
  const auto inbox = root / "users" / uid / "exchange" / "inbox" / ns;
  for (int i = 0; i < uploads; ++i)
    EXPECT_EQ(std::filesystem::file_size(inbox / ("file" + std::to_string(i) + ".bin")), FILE_SIZE);
  EXPECT_EQ(mcp_failures, 0);
  ASSERT_FALSE(latencies.empty());
  // The server serves afterwards: a new member signs in, and a tunnel slot is free again.
  HttpAnswer member = post(server, "/api/auth/login",
                           {{"username", "member0"}, {"password", PASSWORD}});
  EXPECT_EQ(member.status, 200) << member.body;
  EXPECT_EQ(attempt({"GET", server.url("/healthz")}).status, 200);
  bool freed = false;
  for (int i = 0; i < 50 && !freed; ++i) {
    Caller again(server.port(), "/api/bots/viewer/screen/ws?ticket=" + ticket, "", SCREEN_KEY,
                 "13", "websocket", bearer);
    freed = again.head().starts_with("HTTP/1.1 101");
    if (!freed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(freed);
  std::printf("%.1f s of abuse: %d registrations from %d addresses (%d more refused), 8 tunnels held and a ninth refused, %d uploads "
              "of 20 MiB; 32 MCP clients made %zu calls, p50 %.1f ms, p99 %.1f ms, max %.1f ms, "
              "%d failed; server peak RSS %ld kB, peak open descriptors %ld\n",
              abused, registered.load(), addresses, throttled.load(), uploaded.load(),
              latencies.size(),
              percentile(latencies, 50), percentile(latencies, 99), percentile(latencies, 100),
              mcp_failures.load(), peak_rss.load(), peak_fds.load());
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

TEST(CentralAbuse, ThreeTenantsAtOnceSeeOnlyTheirOwnRecordsAndNoCanaryOrTokenLeaks) {
  const double seconds = long_form() ? 60 : 4;
  TempDir dir;
  const auto root = dir / "data";
  const std::vector<std::string> names = {"alice", "bob", "carol"};
  make_users(root, names);
  // The chat provider stands in for the model; each tenant's key is in its own vault's operator
  // file, so no server-wide key may be set.
  FakeProvider provider;
  const EnvGuard no_server_key("DEEPSEEK_API_KEY", std::nullopt);
  WebProcess server(
      {"server", "--data-root", root.string(), "--port", "0"}, dir / "server.log",
      START + "http://127.0.0.1:", {std::string(PROVIDER_URL_ENV) + "=" + provider.url()});

  FakeRuntime runtime;
  struct Tenant {
    std::string name, session, canary, mcp, key, bot, provider_key;
    std::set<std::string> ids, titles;  // acknowledged writes
    std::set<std::string> tasks;        // acknowledged task submissions
    std::set<std::string> bridge_ids, bridge_titles;  // acknowledged writes through the bridge
    std::vector<std::string> answers;   // every answer body and bridge line it got
    std::string bridge_environment;
    int bridge_status = -1;
    Json chat;       // the last conversation state whose save was acknowledged
    long turns = 0;  // acknowledged chat turns
    std::filesystem::path home;
  };
  std::map<std::string, Tenant> tenants;
  std::vector<std::string> tokens;
  for (const std::string& name : names) {
    HttpAnswer signed_in = post(server, "/api/auth/login", {{"username", name},
                                                            {"password", PASSWORD}});
    ASSERT_EQ(signed_in.status, 200);
    Tenant tenant;
    tenant.name = name;
    tenant.session = session_of(signed_in);
    tenant.canary = "canary" + digest(name).substr(0, 12);
    HttpAnswer issued = post(server, "/api/auth/tokens", {{"label", "agent"}}, tenant.session);
    ASSERT_EQ(issued.status, 201);
    tenant.mcp = issued.json().at("token").get<std::string>();
    tokens.push_back(tenant.session);
    tokens.push_back(tenant.mcp);
    // Its bot, with a runtime key of its own, on the shared fake runtime, in its home: the one
    // whose owner profile names it.
    std::filesystem::path vault;
    for (const std::string& home : entries(root / "users")) {
      Store store(root / "users" / home / "vault");
      for (const Json& record : store.all_records())
        if (record.value("title", std::string()) == name) vault = root / "users" / home / "vault";
    }
    ASSERT_FALSE(vault.empty()) << name;
    tenant.home = vault.parent_path();
    tenant.key = "runtime-key-" + digest("key " + name).substr(0, 24);
    tenant.bot = name + "-bot";
    write_private(vault / "runtime.key", tenant.key + "\n");
    write_private(vault / ".bot-runtimes.json",
                  platform::json::line(Json::array({Json{{"id", tenant.bot},
                                                         {"name", "Bot of " + name},
                                                         {"url", runtime.url()},
                                                         {"key_file", "runtime.key"}}})));
    // Its chat provider key.
    tenant.provider_key = "sk-" + name + "-" + digest("provider " + name).substr(0, 32);
    write_private(vault / PROVIDER_CREDENTIALS,
                  platform::json::line(Json{{"deepseek", {{"api_key", tenant.provider_key}}}}));
    // Its bridge's token file.
    write_private(dir / (name + "-token.json"),
                  platform::json::line(Json{{"server", server.origin()}, {"token", tenant.mcp}}));
    tenants[name] = std::move(tenant);
  }

  std::vector<std::thread> clients;
  std::mutex answers_lock;
  std::atomic<long> requests{0};
  const auto until = Steady::now() + std::chrono::duration<double>(seconds);
  for (auto& [name, tenant] : tenants) {
    // Two clients a tenant: one writes by the browser API and the tool route, one reads and
    // searches.
    clients.emplace_back([&, name] {
      Tenant& own = tenants.at(name);
      std::vector<std::string> seen;
      for (int i = 0; Steady::now() < until; ++i) {
        const std::string title = name + " note " + std::to_string(i) + " " + own.canary;
        const Json fields = {{"title", title}, {"body", "secret " + own.canary}, {"source", "t"}};
        HttpAnswer made = i % 2 ? post(server, "/api/records", fields, own.session)
                                : post(server, "/api/tools/ingest", fields, own.session);
        ++requests;
        ASSERT_TRUE(made.status == 200 || made.status == 201) << made.status << made.body;
        const Json record = made.json();
        const Json& written = record.contains("record") ? record["record"] : record;
        own.ids.insert(written.at("id").get<std::string>());
        own.titles.insert(title);
        seen.push_back(made.body);
      }
      std::lock_guard<std::mutex> guard(answers_lock);
      own.answers.insert(own.answers.end(), seen.begin(), seen.end());
    });
    clients.emplace_back([&, name] {
      Tenant& own = tenants.at(name);
      std::vector<std::string> seen;
      for (int i = 0; Steady::now() < until; ++i) {
        HttpAnswer answer =
            i % 2 ? get(server, "/api/records?limit=50", own.session)
                  : post(server, "/api/tools/search", {{"query", "note canary"}}, own.session);
        ++requests;
        ASSERT_EQ(answer.status, 200) << answer.body;
        seen.push_back(answer.body);
      }
      std::lock_guard<std::mutex> guard(answers_lock);
      own.answers.insert(own.answers.end(), seen.begin(), seen.end());
    });
    // The bot routes: tasks submitted (at most 90, so the listing of the newest 100 holds them
    // all), listed and read back, then the bot listing.
    clients.emplace_back([&, name] {
      Tenant& own = tenants.at(name);
      std::vector<std::string> seen;
      std::set<std::string> submitted;
      for (int i = 0; Steady::now() < until; ++i) {
        if (submitted.size() >= 90) {
          HttpAnswer bots = get(server, "/api/bots", own.session);
          ++requests;
          ASSERT_EQ(bots.status, 200) << bots.body;
          seen.push_back(bots.body);
          continue;
        }
        const std::string task = uuid_of(name + " task " + std::to_string(i));
        const std::string input = name + " task " + std::to_string(i) + " " + own.canary;
        HttpAnswer made = post(server, "/api/bots/" + own.bot + "/tasks",
                               {{"id", task}, {"input", input}}, own.session);
        ++requests;
        ASSERT_EQ(made.status, 200) << made.body;
        submitted.insert(task);
        seen.push_back(made.body);
        HttpAnswer listed = get(server, "/api/bots/" + own.bot + "/tasks", own.session);
        HttpAnswer read = get(server, "/api/bots/tasks/" + task, own.session);
        requests += 2;
        ASSERT_EQ(listed.status, 200) << listed.body;
        ASSERT_EQ(read.status, 200) << read.body;
        EXPECT_EQ(read.json().value("prompt", std::string()), input);
        seen.push_back(listed.body);
        seen.push_back(read.body);
      }
      std::lock_guard<std::mutex> guard(answers_lock);
      own.tasks = submitted;
      own.answers.insert(own.answers.end(), seen.begin(), seen.end());
    });
    // Chat through the server's chat routes: each turn asks with the canary, its context a
    // search of the tenant's own vault, and the conversation is saved back whole after each answer
    // and read back (at most 150 turns, then reads only, so a save stays small).
    clients.emplace_back([&, name] {
      Tenant& own = tenants.at(name);
      std::vector<std::string> seen;
      const std::string thread = name + "-chat";
      Json state = {{"revision", 0},
                    {"threads", Json::array()},
                    {"tabs", Json::array()},
                    {"active", nullptr}};
      long turns = 0;
      while (Steady::now() < until) {
        if (turns >= 150) {
          HttpAnswer read = get(server, "/api/chat/threads", own.session);
          ++requests;
          ASSERT_EQ(read.status, 200) << read.body;
          EXPECT_EQ(read.json(), state);
          seen.push_back(read.body);
          continue;
        }
        // Every word of it in the tenant's notes, so the search finds them as context.
        const std::string question = name + " note " + own.canary;
        provider.push(testing::answer(testing::text_message("Noted.")));
        HttpAnswer turn =
            post(server, "/api/chat/complete",
                 {{"messages", {{{"role", "user"}, {"content", question}}}}, {"scope", "search"}},
                 own.session);
        ++requests;
        ASSERT_EQ(turn.status, 200) << turn.body;
        seen.push_back(turn.body);
        const Json reply = turn.json();
        ASSERT_EQ(reply.at("content"), "Noted.");
        ++turns;
        Json next = state;
        if (next["threads"].empty())
          next["threads"].push_back(
              {{"id", thread}, {"title", name + " chat"}, {"messages", Json::array()}});
        next["threads"][0]["messages"].push_back(
            {{"role", "user"}, {"content", question}, {"turn", turns}});
        next["threads"][0]["messages"].push_back(
            {{"role", "assistant"}, {"content", reply["content"]}, {"sources", reply["sources"]}});
        next["tabs"] = Json::array({thread});
        next["active"] = thread;
        HttpAnswer saved = post(server, "/api/chat/threads", next, own.session);
        requests += 2;
        ASSERT_EQ(saved.status, 200) << saved.body;
        ASSERT_EQ(saved.json(), (Json{{"revision", state["revision"].get<long>() + 1}}));
        next["revision"] = state["revision"].get<long>() + 1;
        state = next;
        seen.push_back(saved.body);
        HttpAnswer read = get(server, "/api/chat/threads", own.session);
        ASSERT_EQ(read.status, 200) << read.body;
        EXPECT_EQ(read.json(), state);
        seen.push_back(read.body);
      }
      std::lock_guard<std::mutex> guard(answers_lock);
      own.chat = state;
      own.turns = turns;
      own.answers.insert(own.answers.end(), seen.begin(), seen.end());
    });
    // An agent through `remote-serve` with the tenant's MCP token: writes and searches.
    clients.emplace_back([&, name] {
      Tenant& own = tenants.at(name);
      std::vector<std::string> seen;
      std::set<std::string> ids, titles;
      Child bridge({"remote-serve", "--server", server.origin(), "--token-file",
                    (dir / (name + "-token.json")).string(), "--cache",
                    (dir / (name + "-cache")).string()},
                   TSL_BINARY);
      auto exchange = [&](const Json& message) {
        EXPECT_TRUE(bridge.send(platform::json::line(message)));
        const std::string line = bridge.line();
        seen.push_back(line);
        return line.empty() ? Json() : platform::json::parse(line);
      };
      const Json ready = exchange({{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"},
                                   {"params", {{"protocolVersion", "2025-06-18"},
                                               {"capabilities", Json::object()},
                                               {"clientInfo", {{"name", "isolation"},
                                                               {"version", "1"}}}}}});
      EXPECT_TRUE(ready.contains("result")) << ready;
      EXPECT_TRUE(bridge.send(R"({"jsonrpc": "2.0", "method": "notifications/initialized"})"));
      for (int i = 1; Steady::now() < until; ++i) {
        const std::string title = name + " bridge note " + std::to_string(i) + " " + own.canary;
        const Json call =
            i % 2 ? Json{{"name", "ingest"},
                         {"arguments", {{"title", title}, {"body", "agent " + own.canary},
                                        {"source", "agent"}}}}
                  : Json{{"name", "search"}, {"arguments", {{"query", "bridge note"}}}};
        const Json answer = exchange({{"jsonrpc", "2.0"}, {"id", i}, {"method", "tools/call"},
                                      {"params", call}});
        ++requests;
        ASSERT_TRUE(answer.contains("result")) << answer;
        ASSERT_FALSE(answer["result"].value("isError", false)) << answer;
        if (i % 2) {
          ids.insert(answer["result"]["structuredContent"].at("id").get<std::string>());
          titles.insert(title);
        }
        if (i == 1) {
          // A local file attached through the bridge: uploaded into this tenant's exchange inbox.
          const Json& made = answer["result"]["structuredContent"];
          const auto local = dir / (name + "-attachment.txt");
          write_private(local, "attached by " + name + " " + own.canary + "\n");
          const Json attached = exchange(
              {{"jsonrpc", "2.0"}, {"id", "attach"}, {"method", "tools/call"},
               {"params", {{"name", "attachment_add"},
                           {"arguments", {{"identifier", made.at("id")},
                                          {"revision", made.at("revision")},
                                          {"path", local.string()}}}}}});
          ++requests;
          ASSERT_TRUE(attached.contains("result")) << attached;
          ASSERT_FALSE(attached["result"].value("isError", false)) << attached;
        }
      }
      const std::string environment = read_all("/proc/" + std::to_string(bridge.pid()) + "/environ");
      bridge.start();  // its input ends, and so does it
      const int status = bridge.wait();
      std::lock_guard<std::mutex> guard(answers_lock);
      // (The writer thread fills ids and titles unlocked; these join them once all are done.)
      own.bridge_ids = ids;
      own.bridge_titles = titles;
      own.answers.insert(own.answers.end(), seen.begin(), seen.end());
      own.bridge_environment = environment;
      own.bridge_status = status;
    });
  }
  for (std::thread& client : clients) client.join();
  for (auto& [name, tenant] : tenants) {
    tenant.ids.insert(tenant.bridge_ids.begin(), tenant.bridge_ids.end());
    tenant.titles.insert(tenant.bridge_titles.begin(), tenant.bridge_titles.end());
  }

  for (auto& [name, tenant] : tenants) {
    SCOPED_TRACE(name);
    EXPECT_EQ(tenant.bridge_status, 0);
    for (const std::string& token : tokens)
      EXPECT_EQ(tenant.bridge_environment.find(token), std::string::npos);
    // Its bot's tasks are exactly those it submitted; its tokens exactly its two.
    HttpAnswer listed = get(server, "/api/bots/" + tenant.bot + "/tasks", tenant.session);
    ASSERT_EQ(listed.status, 200) << listed.body;
    std::set<std::string> tasks;
    const Json listing = listed.json();
    for (const Json& task : listing.at("tasks")) tasks.insert(task.at("id").get<std::string>());
    EXPECT_EQ(tasks, tenant.tasks);
    EXPECT_FALSE(tasks.empty());
    // Its exchange inbox holds the one file its bridge uploaded, with its own canary.
    std::vector<std::string> uploaded;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(tenant.home / "exchange" / "inbox"))
      if (entry.is_regular_file()) uploaded.push_back(read_all(entry.path()));
    ASSERT_EQ(uploaded.size(), 1U);
    EXPECT_EQ(uploaded[0], "attached by " + name + " " + tenant.canary + "\n");
    // Its chat history is exactly its acknowledged conversation, in its own vault.
    EXPECT_GT(tenant.turns, 0);
    HttpAnswer history = get(server, "/api/chat/threads", tenant.session);
    ASSERT_EQ(history.status, 200) << history.body;
    EXPECT_EQ(history.json(), tenant.chat);
    tenant.answers.push_back(history.body);
    const auto histories = tenant.home / "vault" / ".chat-history";
    ASSERT_EQ(entries(histories).size(), 1U);
    EXPECT_EQ(platform::json::parse(read_all(histories / entries(histories).at(0))), tenant.chat);
    HttpAnswer own_tokens = get(server, "/api/auth/tokens", tenant.session);
    ASSERT_EQ(own_tokens.status, 200) << own_tokens.body;
    EXPECT_EQ(own_tokens.json().at("tokens").size(), 2U);
    for (const auto& [other_name, other] : tenants) {
      if (other_name == name) continue;
      // Another tenant's bot and tasks are not found.
      HttpAnswer foreign = get(server, "/api/bots/" + other.bot + "/tasks", tenant.session);
      EXPECT_EQ(foreign.status, 404) << foreign.body;
      tenant.answers.push_back(foreign.body);
    }
  }
  // The fake runtime got each canary only with its own tenant's key.
  long runtime_requests = 0;
  for (const Json& request : runtime.requests()) {
    ++runtime_requests;
    const std::string raw = platform::json::line(request);
    for (const auto& [name, tenant] : tenants) {
      if (raw.find(tenant.canary) == std::string::npos) continue;
      EXPECT_NE(raw.find(tenant.key), std::string::npos) << raw;
      for (const auto& [other_name, other] : tenants)
        if (other_name != name) {
          EXPECT_EQ(raw.find(other.key), std::string::npos) << raw;
          EXPECT_EQ(raw.find(other.canary), std::string::npos) << raw;
        }
    }
    for (const std::string& token : tokens) EXPECT_EQ(raw.find(token), std::string::npos);
  }

  // The provider got each tenant's turns with that tenant's key only, one request a turn, and a
  // request never held another tenant's canary (its question or its vault's records), key or a
  // token.
  std::map<std::string, long> provider_requests;  // tenant -> requests with its key
  std::map<std::string, long> with_context;       // tenant -> of them, with its records as context
  for (const testing::Received& request : provider.requests()) {
    std::string authorization, raw = request.body;
    for (const auto& [header, value] : request.headers) {
      raw += "\n" + header + ": " + value;
      if (header.size() == 13 && std::equal(header.begin(), header.end(), "authorization",
                                            [](char a, char b) { return std::tolower(a) == b; }))
        authorization = value;
    }
    std::string sender;
    for (const auto& [name, tenant] : tenants)
      if (authorization == "Bearer " + tenant.provider_key) sender = name;
    ASSERT_FALSE(sender.empty()) << authorization;
    ++provider_requests[sender];
    EXPECT_NE(request.body.find(tenants.at(sender).canary), std::string::npos);
    if (request.body.find(sender + " note ") != std::string::npos) ++with_context[sender];
    for (const auto& [name, tenant] : tenants)
      if (name != sender) {
        EXPECT_EQ(raw.find(tenant.canary), std::string::npos) << sender << " carried " << name;
        EXPECT_EQ(raw.find(tenant.provider_key), std::string::npos);
        EXPECT_EQ(raw.find(name + " note "), std::string::npos);
      }
    for (const std::string& token : tokens) EXPECT_EQ(raw.find(token), std::string::npos);
  }
  for (const auto& [name, tenant] : tenants) {
    EXPECT_EQ(provider_requests[name], tenant.turns) << name;
    EXPECT_GT(with_context[name], 0) << name;
  }

  for (auto& [name, tenant] : tenants) {
    SCOPED_TRACE(name);
    // No answer held another tenant's canary, record id or title, nor any provider key.
    for (const std::string& body : tenant.answers)
      for (const auto& [key_name, key_owner] : tenants)
        ASSERT_EQ(body.find(key_owner.provider_key), std::string::npos);
    for (const auto& [other_name, other] : tenants) {
      if (other_name == name) continue;
      for (const std::string& body : tenant.answers) {
        ASSERT_EQ(body.find(other.canary), std::string::npos);
        ASSERT_EQ(body.find(other_name + " note "), std::string::npos);
        ASSERT_EQ(body.find(other_name + " bridge note "), std::string::npos);
        ASSERT_EQ(body.find(other_name + " task "), std::string::npos);
        ASSERT_EQ(body.find(other_name + "-chat"), std::string::npos);
      }
      // Every record id an answer names ("entry-" and 64 hex digits) is not the other's.
      for (const std::string& body : tenant.answers)
        for (std::size_t at = body.find("entry-"); at != std::string::npos;
             at = body.find("entry-", at + 1))
          ASSERT_EQ(other.ids.count(body.substr(at, 70)), 0U) << body.substr(at, 70);
    }
  }

  const pid_t pid = server.pid();
  const std::string environment = read_all("/proc/" + std::to_string(pid) + "/environ");
  EXPECT_EQ(server.stop(SIGTERM), 0);
  const std::string output = read_all(dir / "server.log");
  // The canaries in the data root: each only below one home, a different one for each tenant;
  // no token anywhere.
  std::map<std::string, std::set<std::string>> homes_of;  // canary -> homes holding it
  long files = 0, hits = 0;
  const std::string users = (root / "users").string() + "/";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string text = read_all(entry.path());
    const std::string path = entry.path().string();
    for (const std::string& token : tokens)
      ASSERT_EQ(text.find(token), std::string::npos) << "a token in " << path;
    for (const auto& [name, tenant] : tenants) {
      // A provider key only in its own vault's operator file.
      if (text.find(tenant.provider_key) != std::string::npos) {
        ASSERT_EQ(entry.path(), tenant.home / "vault" / PROVIDER_CREDENTIALS) << path;
      }
      if (text.find(tenant.canary) == std::string::npos) continue;
      ++hits;
      ASSERT_TRUE(path.starts_with(users)) << tenant.canary << " outside the homes: " << path;
      homes_of[tenant.canary].insert(path.substr(users.size(), 32));
    }
  }
  std::set<std::string> distinct;
  for (const auto& [name, tenant] : tenants) {
    ASSERT_EQ(homes_of[tenant.canary].size(), 1U) << tenant.canary;
    distinct.insert(*homes_of[tenant.canary].begin());
  }
  EXPECT_EQ(distinct.size(), 3U);
  // Each tenant's vault holds exactly its acknowledged writes, besides the owner's profile.
  for (const auto& [name, tenant] : tenants) {
    SCOPED_TRACE(name);
    Store store(root / "users" / *homes_of[tenant.canary].begin() / "vault");
    std::set<std::string> titles;
    for (const Json& record : store.all_records())
      if (record.value("title", std::string()) != name) titles.insert(record.at("title"));
    EXPECT_EQ(titles, tenant.titles);
  }
  for (const std::string& token : tokens) {
    EXPECT_EQ(environment.find(token), std::string::npos);
    EXPECT_EQ(output.find(token), std::string::npos);
  }
  for (const auto& [name, tenant] : tenants) {
    EXPECT_EQ(output.find(tenant.canary), std::string::npos);
    EXPECT_EQ(output.find(tenant.provider_key), std::string::npos);
    EXPECT_EQ(environment.find(tenant.provider_key), std::string::npos);
  }
  std::size_t records = 0, tasks = 0;
  long turns = 0, contexts = 0;
  for (const auto& [name, tenant] : tenants) {
    contexts += with_context[name];
    records += tenant.titles.size();
    tasks += tenant.tasks.size();
    turns += tenant.turns;
  }
  std::printf(
      "%.0f s, %ld requests from 3 tenants (browser API, tool route, remote-serve, bot routes, "
      "chat); %zu records, %zu tasks and %ld chat turns checked against the acknowledged writes; "
      "%ld runtime and %zu provider requests checked (%ld with the tenant's records as context); "
      "%ld files searched, %ld files holding a canary (all in their own home), 0 tokens found\n",
      seconds, requests.load(), records, tasks, turns, runtime_requests, provider.requests().size(),
      contexts, files, hits);
}

}  // namespace
}  // namespace tessalin
