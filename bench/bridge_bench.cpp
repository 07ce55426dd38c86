// The desktop bridge against a running `tessalin server` on loopback, in one run: a 256 MiB upload
// in 6 MiB chunks through Transfers (MB/s and the server's peak memory above idle), a 200 MiB
// backup download through `finish` (seconds and this client's peak memory above idle), the sync a
// secure call pays with a 1 MiB and a 31 MiB credential vault file, and `search` through
// `remote-serve` beside local `serve` on a 10,000-record tenant (p50 and p95).
//
//   bridge_bench [SEARCHES]

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench/measure.hpp"
#include "bench/vault_generator.hpp"
#include "tessalin/api/api.hpp"
#include "tessalin/central/tenants.hpp"
#include "tessalin/desktop/mirror.hpp"
#include "tessalin/files/files.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/fs.hpp"
#include "tests/support/child.hpp"
#include "tests/support/https_rig.hpp"
#include "tests/support/support.hpp"

namespace tessalin {
namespace {

namespace crypto = platform::crypto;
using Clock = std::chrono::steady_clock;
using Path = std::filesystem::path;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// VmRSS or VmHWM of a process, in MiB.
double memory_mib(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(key + ":")) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  return -1;
}

std::string envelope(std::size_t bytes) {
  return "{\"version\": 1, \"salt\": \"" + crypto::base64_encode(std::string(32, 's')) +
         "\", \"nonce\": \"" + crypto::base64_encode(std::string(12, 'n')) +
         "\", \"ciphertext\": \"" + crypto::base64_encode(crypto::random_bytes(bytes)) + "\"}";
}

void write_big(const Path& path, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  std::string block = crypto::random_bytes(1 << 20);
  for (std::size_t done = 0; done < size; done += block.size()) out.write(block.data(), block.size());
}

// p50 and p95 of `count` search round trips through a line-protocol MCP child after its handshake.
std::pair<double, double> search_times(testing::Child& child, int count) {
  auto ask = [&](const std::string& line) {
    child.send(line);
    return child.line();
  };
  ask(R"({"jsonrpc": "2.0", "id": 0, "method": "initialize", "params": {"protocolVersion": "2025-03-26", "capabilities": {}, "clientInfo": {"name": "bench", "version": "1"}}})");
  child.send(R"({"jsonrpc": "2.0", "method": "notifications/initialized"})");
  std::vector<double> times;
  const std::string line =
      R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "search", "arguments": {"query": "memory", "limit": 10}}})";
  for (int i = 0; i < count + 10; ++i) {
    auto start = Clock::now();
    std::string answer = ask(line);
    if (answer.find("\"result\"") == std::string::npos) {
      // Thrown, not exited: the children (the server among them) are ended on the way out.
      throw std::runtime_error("search failed: " + answer.substr(0, 300));
    }
    if (i >= 10) times.push_back(seconds_since(start) * 1000);
  }
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], times[times.size() * 95 / 100]};
}

int run(int searches) {
  testing::TempDir dir;
  std::string session, mcp;
  Path home;
  {
    TenantsOptions options;
    options.warm = false;
    Tenants tenants(dir / "data", std::move(options));
    tenants.create_user("alice", "correct horse battery");
    auto tenant = tenants.context(tenants.db().find_user("alice")->id);
    home = tenant->home;
    session = tenants.issue(*tenant);
    mcp = tenants.issue(*tenant, "mcp", "bench");
  }
  tessalin::bench::VaultShape shape;
  shape.records = 10000;
  tessalin::bench::generate_vault(home / "vault", shape);
  const unsigned short port = testing::free_port();
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  testing::Child server({"server", "--data-root", (dir / "data").string(), "--port",
                         std::to_string(port)},
                        TSL_BINARY);
  if (server.line() != "TSL central API: " + origin) {
    std::cerr << "bridge_bench: the server did not start\n";
    return 1;
  }
  Remote remote(origin, mcp);
  remote.json("/api/secure-blob");  // the tenant's context is made before the idle figure
  const double server_idle = memory_mib(server.pid(), "VmRSS");

  // Download first, while this process is still small.
  write_big(home / "exchange" / "outbox" / "b.zip", 200 << 20);
  const double client_idle = ::bench::peak_mib();
  Transfers transfers(remote);
  auto start = Clock::now();
  transfers.finish("export_backup", Json{{"path", (dir / "local.zip").string()}},
                   Json{{"path", "outbox/b.zip"}});
  const double download_s = seconds_since(start);
  const double client_peak = ::bench::peak_mib() - client_idle;
  std::printf("download 200 MiB backup: %.2f s, client peak %.0f MiB above idle (%.0f MiB)\n",
              download_s, client_peak, client_idle);

  write_big(dir / "big.zip", 256 << 20);
  start = Clock::now();
  transfers.upload((dir / "big.zip").string(), MAX_BACKUP);
  const double upload_s = seconds_since(start);
  std::printf("upload 256 MiB in 6 MiB chunks: %.2f s, %.0f MB/s; server peak %.0f MiB above "
              "idle (%.0f MiB)\n",
              upload_s, 268.435456 / upload_s, memory_mib(server.pid(), "VmHWM") - server_idle,
              server_idle);

  // Every secure call pulls the whole blob and compares before it runs.
  Json user = Remote(origin, session).user();
  for (std::size_t size : {std::size_t(1) << 20, std::size_t(23) << 20}) {
    Mirror writer(Remote(origin, session), dir / ("w" + std::to_string(size)), user);
    const std::string blob = envelope(size);
    writer.incoming();
    platform::fs::replace_atomic(writer.path, blob, 0600);
    writer.out();
    Mirror mirror(Remote(origin, mcp), dir / ("m" + std::to_string(size)), user);
    mirror.incoming();
    std::vector<double> times;
    for (int i = 0; i < 10; ++i) {
      auto at = Clock::now();
      auto guard = mirror.transaction();
      mirror.incoming(false);
      mirror.out();
      times.push_back(seconds_since(at) * 1000);
    }
    std::printf("secure call sync, %.1f MiB vault file: p50 %.1f ms\n", blob.size() / 1048576.0,
                ::bench::median(times));
  }

  const Path token = dir / "token.json";
  platform::fs::replace_atomic(token, platform::json::line(Json{{"server", origin}, {"token", mcp}}),
                               0600);
  testing::Child bridge({"remote-serve", "--server", origin, "--token-file", token.string(),
                         "--cache", (dir / "cache").string()},
                        TSL_BINARY);
  auto [bridge_p50, bridge_p95] = search_times(bridge, searches);
  testing::Child local({"--vault", (home / "vault").string(), "serve"}, TSL_BINARY);
  auto [local_p50, local_p95] = search_times(local, searches);
  std::printf("search (10,000 records, limit 10): remote-serve p50 %.2f ms p95 %.2f ms; local "
              "serve p50 %.2f ms p95 %.2f ms; difference at p50 %.2f ms\n",
              bridge_p50, bridge_p95, local_p50, local_p95, bridge_p50 - local_p50);
  return 0;
}

}  // namespace
}  // namespace tessalin

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    return tessalin::run(argc > 1 ? std::atoi(argv[1]) : 200);
  } catch (const std::exception& failure) {
    std::cerr << "bridge_bench: " << failure.what() << "\n";
    return 1;
  }
}
