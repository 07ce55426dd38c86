// The desktop host's secure-vault status request with a 1 MiB and a 32 MiB credential vault file:
// a running `tessalin server` and a `tessalin client` in front of it (both real processes on
// loopback). Every secure-vault request of the host pulls the server's whole blob inside the
// mirror's transaction and compares it with the last sync before the route runs, then checks
// whether there is anything to push, so the status costs about one blob download. Figures: the
// first status after the server's copy changed (the pull that replaces the local copy), p50 and
// p99 of the status in step, the server's own blob GET beside it, and the host's peak memory.
//
//   client_secure_bench [REQUESTS]

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench/measure.hpp"
#include "tessalin/central/tenants.hpp"
#include "tessalin/desktop/mirror.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/fs.hpp"
#include "tests/support/child.hpp"
#include "tests/support/https_rig.hpp"
#include "tests/support/support.hpp"
#include "tests/web/web_client.hpp"

namespace tessalin {
namespace {

namespace crypto = platform::crypto;
using Clock = std::chrono::steady_clock;
using Path = std::filesystem::path;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double memory_mib(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(key + ":")) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  return -1;
}

// A ciphertext file of the vault's shape whose Base64 ciphertext makes it `file_bytes` long.
std::string envelope(std::size_t file_bytes) {
  const std::string head = "{\"version\": 1, \"salt\": \"" +
                           crypto::base64_encode(std::string(32, 's')) + "\", \"nonce\": \"" +
                           crypto::base64_encode(std::string(12, 'n')) + "\", \"ciphertext\": \"";
  const std::size_t room = (file_bytes - head.size() - 2) / 4 * 3;
  return head + crypto::base64_encode(crypto::random_bytes(room)) + "\"}";
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(values.size() * p))];
}

int run(int requests) {
  testing::TempDir dir;
  std::string session;
  Json user;
  {
    TenantsOptions options;
    options.warm = false;
    Tenants tenants(dir / "data", std::move(options));
    tenants.create_user("alice", "correct horse battery");
    auto tenant = tenants.context(tenants.db().find_user("alice")->id);
    session = tenants.issue(*tenant);
  }
  const unsigned short port = testing::free_port();
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  testing::Child server({"server", "--data-root", (dir / "data").string(), "--port",
                         std::to_string(port)},
                        TSL_BINARY);
  if (server.line() != "TSL central API: " + origin) {
    std::cerr << "client_secure_bench: the server did not start\n";
    return 1;
  }
  user = Remote(origin, session).user();
  testing::Child client({"client", "--server", origin, "--cache", (dir / "cache").string()},
                        TSL_BINARY);
  const std::string started = client.line();
  const std::string prefix = "TSL interface: ";
  if (!started.starts_with(prefix)) {
    std::cerr << "client_secure_bench: the host did not start\n";
    return 1;
  }
  const std::string host = started.substr(prefix.size());
  testing::HttpAnswer in =
      testing::http({"POST", host + "/api/auth/login", {"Content-Type: application/json"},
                     std::string(R"({"username": "alice", "password": "correct horse battery"})")});
  const std::string cookie = in.header("Set-Cookie").substr(0, in.header("Set-Cookie").find(';'));
  auto status = [&] {
    return testing::http({"POST", host + "/api/secure/status",
                          {"Content-Type: application/json", "Origin: " + host, "Cookie: " + cookie},
                          std::string("{}")});
  };
  if (status().status != 200) {
    std::cerr << "client_secure_bench: the host's status failed\n";
    return 1;
  }
  const double host_idle = memory_mib(client.pid(), "VmRSS");

  int round = 0;
  for (std::size_t size : {std::size_t(1) << 20, (std::size_t(32) << 20) - 4096}) {
    // Another desktop puts a vault of this size on the server.
    Mirror writer(Remote(origin, session), dir / ("writer" + std::to_string(++round)), user);
    writer.incoming();
    const std::string blob = envelope(size);
    platform::fs::replace_atomic(writer.path, blob, 0600);
    writer.out();

    auto start = Clock::now();
    testing::HttpAnswer first = status();
    const double pull_ms = ms_since(start);
    if (first.status != 200) {
      std::cerr << "client_secure_bench: status failed: " << first.body.substr(0, 300) << "\n";
      return 1;
    }
    std::vector<double> through, direct;
    for (int i = 0; i < requests; ++i) {
      start = Clock::now();
      if (status().status != 200) {
        std::cerr << "client_secure_bench: status failed\n";
        return 1;
      }
      through.push_back(ms_since(start));
      start = Clock::now();
      testing::HttpAnswer got = testing::http(
          {"GET", origin + "/api/secure-blob", {"Authorization: Bearer " + session}});
      if (got.status != 200) return 1;
      direct.push_back(ms_since(start));
    }
    std::printf("%.1f MiB vault file: first status after the server changed %.0f ms; status in "
                "step p50 %.0f ms, p99 %.0f ms (%d requests); the server's blob GET alone p50 "
                "%.0f ms; host peak %.0f MiB (idle %.0f MiB)\n",
                blob.size() / 1048576.0, pull_ms, percentile(through, 0.5),
                percentile(through, 0.99), requests, percentile(direct, 0.5),
                memory_mib(client.pid(), "VmHWM"), host_idle);
  }
  return 0;
}

}  // namespace
}  // namespace tessalin

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 20;
  try {
    return tessalin::run(requests);
  } catch (const std::exception& failure) {
    std::cerr << "client_secure_bench: " << failure.what() << "\n";
    return 1;
  }
}
