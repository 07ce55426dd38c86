// The bot routes' own costs on a running `tessalin web`: every bot operation reads the operator
// file and the key file anew and opens the task database, so these are the figures of the
// routes that need no runtime call:
//
//  - GET /api/bots (the operator file read and checked);
//  - GET /api/bots/tasks/<id> of a completed task (the task read, the operator file read for its
//    bot, no runtime call), with the owner's task table holding 10,000 rows.
//
// Each request is one HTTP/1.0 exchange on a fresh loopback connection, timed by the client from
// the start of the connection to the end of the answer.
//
//   bots_bench [--requests N]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tessalin/bots/bots.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/sqlite.hpp"
#include "tessalin/store/store.hpp"
#include "tests/bots/fake_runtime.hpp"
#include "tests/support/support.hpp"
#include "tests/web/web_client.hpp"

namespace {

using tessalin::Json;
namespace t = tessalin::testing;

constexpr int TASKS = 10000;

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

void report(const char* what, const std::vector<double>& ms) {
  std::printf("%-44s p50 %6.3f ms   p99 %6.3f ms   (%zu requests)\n", what, percentile(ms, 0.5),
              percentile(ms, 0.99), ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  int requests = 2000;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--requests") == 0) requests = std::atoi(argv[i + 1]);

  t::TempDir dir;
  const auto vault = dir / "vault";
  t::create_owner(vault, "owner", "correct horse battery");
  t::write_private(vault / "bench.key", "bench-runtime-key-0123456789\n");
  t::write_private(
      vault / tessalin::BOT_RUNTIMES_FILE,
      tessalin::platform::json::line(Json::array(
          {Json{{"id", "bench"}, {"name", "Bench bot"}, {"url", "http://127.0.0.1:1"},
                {"key_file", "bench.key"}, {"routines_enabled", true}},
           Json{{"id", "second"}, {"name", "Second bot"}, {"url", "https://runtime.example"},
                {"key_file", "bench.key"}}})));

  t::WebProcess web(vault, dir / "access.log");
  const std::string cookie = "Cookie: " + t::sign_in(web, "owner", "correct horse battery");
  const Json status = t::http({"GET", web.url("/api/auth/status"), {cookie}}).json();
  const std::string owner = status["user"]["id"];

  // 10,000 completed tasks of the owner, written straight into the table the adapter made.
  {
    tessalin::Store store(vault);
    tessalin::Bots(store).tasks(owner, "bench");
    tessalin::platform::sqlite::Database db(vault / ".bots" / "tasks.sqlite3",
                                            std::chrono::seconds(15));
    tessalin::platform::sqlite::Transaction transaction(db);
    tessalin::platform::sqlite::Statement insert(
        db, "INSERT INTO tasks VALUES (?, ?, 'bench', ?, ?, ?, 'completed', ?, ?, ?)");
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    for (int i = 0; i < TASKS; ++i) {
      char id[37];
      std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
      const std::string prompt = "task number " + std::to_string(i);
      insert.bind(1, std::string_view(id)).bind(2, owner);
      insert.bind(3, tessalin::platform::crypto::sha256_hex("bench" + std::string(1, '\0') + prompt));
      insert.bind(4, prompt).bind(5, "run-" + std::to_string(i));
      insert.bind(6, now - TASKS + i).bind(7, now - TASKS + i + 1);
      insert.bind(8, "{\"run_id\": \"run-" + std::to_string(i) +
                         "\", \"status\": \"completed\", \"output\": \"a short report\"}");
      insert.step();
      insert.reset();
    }
    transaction.commit();
  }

  auto time = [&](const std::string& path) {
    std::vector<double> ms;
    for (int i = 0; i < requests; ++i) {
      const t::HttpAnswer answer = t::http({"GET", web.url(path), {cookie}});
      if (answer.status != 200) {
        std::fprintf(stderr, "%s answered %ld: %s\n", path.c_str(), answer.status,
                     answer.body.c_str());
        std::exit(1);
      }
      ms.push_back(answer.seconds * 1000);
    }
    return ms;
  };
  std::printf("tessalin web, %d task rows, %d requests each\n", TASKS, requests);
  report("GET /api/bots", time("/api/bots"));
  report("GET /api/bots/tasks/<completed task>",
         time("/api/bots/tasks/00000000-0000-4000-8000-000000005000"));
  report("GET /api/auth/status (for comparison)", time("/api/auth/status"));
  return 0;
}
