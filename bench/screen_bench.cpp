// The WebSocket tunnel's bench: relay throughput and added round-trip time through one hop
// (caller -> tunnel -> screen) and two hops (caller -> tunnel -> tunnel -> screen), over plain
// loopback and with TLS on the tunnel's upstream leg (stunnel with the test authority), with 1 and
// 8 tunnels at once, and the CPU an idle tunnel costs.
//
//   screen_bench [megabytes per run, default 200]
//
// The screen is an in-process echo that completes the opening handshake; the second hop runs in a
// forked child, so that each process has its own eight tunnel slots, as a desktop host and a
// central server do.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tessalin/errors.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/web/socket_proxy.hpp"
#include "tessalin/web/web_server.hpp"
#include "tests/support/https_rig.hpp"
#include "tests/web/web_client.hpp"

using namespace tessalin;
using Clock = std::chrono::steady_clock;

namespace {

const std::string KEY = "dGhlIHNhbXBsZSBub25jZQ==";
std::string g_origin;  // where this process's tunnel handler connects

class TunnelHandler : public Handler {
 public:
  using Handler::Handler;
  void do_GET() override {
    try {
      tunnel(*this, g_origin, request.target, "bench", [] { return true; });
    } catch (const InvalidRequest& failure) {
      send(400, Json{{"error", failure.message()}});
    }
  }
};

std::unique_ptr<Server> tunnel_server() {
  ServerLimits limits;
  limits.access_log = false;
  auto server = std::make_unique<Server>(
      nullptr, 0, limits,
      [](RequestContext* context, Request& request, Site site) {
        return std::make_unique<TunnelHandler>(context, request, site);
      },
      STATIC());
  server->start();
  return server;
}

// The fake screen: answers the upgrade, then echoes every byte.
int screen_listener() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(fd, 64);
  std::thread([fd] {
    while (true) {
      int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::thread([client] {
        std::string head;
        char piece[65536];
        while (head.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(client, piece, sizeof piece, 0);
          if (n <= 0) return (void)::close(client);
          head.append(piece, static_cast<std::size_t>(n));
        }
        const std::string accept = platform::crypto::base64_encode(
            platform::crypto::sha1(KEY + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"));
        std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                             "Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n";
        answer += head.substr(head.find("\r\n\r\n") + 4);
        ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
        while (true) {
          ssize_t n = ::recv(client, piece, sizeof piece, 0);
          if (n <= 0) break;
          for (ssize_t done = 0; done < n;) {
            ssize_t m = ::send(client, piece + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
            if (m <= 0) break;
            done += m;
          }
        }
        ::close(client);
      }).detach();
    }
  }).detach();
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

}  // namespace

namespace {

// An upgraded connection to the port (a tunnel or the screen itself).
int open_stream(unsigned short port) {
  const int fd = tessalin::testing::connect_to(port);
  const std::string head = "GET /screen/ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
                           KEY + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::string got;
  char c;
  while (got.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) got += c;
  if (!got.starts_with("HTTP/1.1 101")) {
    std::fprintf(stderr, "upgrade refused: %s\n", got.c_str());
    std::exit(1);
  }
  return fd;
}

// Sends `total` bytes and reads them back through the echo; seconds taken.
double echo(int fd, std::size_t total) {
  const auto start = Clock::now();
  std::thread writer([fd, total] {
    std::string chunk(1 << 20, 'x');
    for (std::size_t sent = 0; sent < total;) {
      ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), total - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  });
  std::string buffer(1 << 20, '\0');
  for (std::size_t got = 0; got < total;) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  writer.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The median round trip of a 64-byte message, in microseconds.
double round_trip(int fd) {
  std::vector<double> times;
  char message[64] = {};
  for (int i = 0; i < 2000; ++i) {
    const auto start = Clock::now();
    ::send(fd, message, sizeof message, MSG_NOSIGNAL);
    std::size_t got = 0;
    while (got < sizeof message) {
      ssize_t n = ::recv(fd, message, sizeof message - got, 0);
      if (n <= 0) return -1;
      got += static_cast<std::size_t>(n);
    }
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

struct Figures {
  double mbps;  // bytes relayed per second in each direction, MB/s (10^6)
  double rtt;   // median round trip, µs
};

Figures measure(unsigned short port, int tunnels, std::size_t megabytes) {
  std::vector<int> fds;
  for (int i = 0; i < tunnels; ++i) fds.push_back(open_stream(port));
  const double rtt = round_trip(fds[0]);
  const std::size_t each = megabytes * 1000000 / static_cast<std::size_t>(tunnels);
  const auto start = Clock::now();
  std::vector<std::thread> runs;
  for (int fd : fds) runs.emplace_back([fd, each] { echo(fd, each); });
  for (auto& run : runs) run.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (int fd : fds) ::close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return {static_cast<double>(each) * tunnels / 1e6 / seconds, rtt};
}

double cpu_seconds(pid_t child) {
  rusage self{};
  ::getrusage(RUSAGE_SELF, &self);
  double total = self.ru_utime.tv_sec + self.ru_stime.tv_sec +
                 (self.ru_utime.tv_usec + self.ru_stime.tv_usec) / 1e6;
  // The child's CPU so far, from /proc.
  if (child > 0) {
    FILE* stat = std::fopen(("/proc/" + std::to_string(child) + "/stat").c_str(), "r");
    if (stat) {
      char buffer[2048] = {};
      std::fread(buffer, 1, sizeof buffer - 1, stat);
      std::fclose(stat);
      std::string text(buffer);
      std::size_t at = text.rfind(')');
      std::vector<std::string> fields;
      std::size_t pos = at + 2;
      while (fields.size() < 15) {
        std::size_t next = text.find(' ', pos);
        fields.push_back(text.substr(pos, next - pos));
        pos = next + 1;
      }
      total += (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  ::signal(SIGPIPE, SIG_IGN);
  const unsigned short screen = screen_listener();

  // The second hop in a child: its own tunnel server in front of the screen.
  int ports[2];
  if (::pipe(ports) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ports[0]);
    g_origin = "http://127.0.0.1:" + std::to_string(screen);
    auto server = tunnel_server();
    const unsigned short port = server->port();
    if (::write(ports[1], &port, sizeof port) != sizeof port) std::_Exit(1);
    while (true) pause();  // until the parent kills it
  }
  unsigned short second = 0;
  if (::read(ports[0], &second, sizeof second) != sizeof second) return 1;

  tessalin::testing::HttpsRig rig;
  const int screen_tls = rig.tunnel(screen);
  const int second_tls = rig.tunnel(second);
  ::setenv("SSL_CERT_FILE", rig.authority().c_str(), 1);
  auto first = tunnel_server();

  std::printf("%-28s %8s %12s %14s\n", "path", "tunnels", "MB/s", "median RTT µs");
  const Figures direct = measure(screen, 1, std::max<std::size_t>(megabytes, 1));
  std::printf("%-28s %8d %12.0f %14.1f\n", "direct to the screen", 1, direct.mbps, direct.rtt);
  struct Row {
    const char* name;
    std::string origin;
  };
  const std::vector<Row> rows = {
      {"1 hop, plain", "http://127.0.0.1:" + std::to_string(screen)},
      {"1 hop, TLS upstream", "https://127.0.0.1:" + std::to_string(screen_tls)},
      {"2 hops, plain", "http://127.0.0.1:" + std::to_string(second)},
      {"2 hops, TLS on the first leg", "https://127.0.0.1:" + std::to_string(second_tls)},
  };
  for (const Row& row : rows) {
    if (megabytes == 0) break;
    g_origin = row.origin;
    for (int tunnels : {1, 8}) {
      const Figures f = measure(first->port(), tunnels, megabytes);
      std::printf("%-28s %8d %12.0f %14.1f (+%.1f)\n", row.name, tunnels, f.mbps, f.rtt, f.rtt - direct.rtt);
    }
  }

  // Idle: 8 two-hop tunnels open and quiet for 10 seconds; both processes' CPU.
  g_origin = "http://127.0.0.1:" + std::to_string(second);
  std::vector<int> idle;
  for (int i = 0; i < 8; ++i) idle.push_back(open_stream(first->port()));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double before = cpu_seconds(child);
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const double used = cpu_seconds(child) - before;
  std::printf("idle: 8 two-hop tunnels for 10 s used %.3f s of CPU: %.3f %% of a core per tunnel hop\n",
              used, used / 10.0 / 16 * 100);
  for (int fd : idle) ::close(fd);
  first->close();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return 0;
}
