// Parsers of outside text on the inputs that used to make them quadratic, at a size n and at 8n:
// linear work takes about eight times as long at 8n, quadratic work sixty-four times.
//
// - JSON objects of 25,000 and 200,000 members, parsed alone, inside a JSON-RPC line that the
//   stdio server answers ("ping" before "initialize"), and, as the baseline of work that is
//   linear by construction, arrays of as many two-element arrays;
// - an import preview of one Markdown file made of "[a](" repeated (64 KiB and 512 KiB), whose
//   link rewriting used to scan to the end of the text for every "[".
//
// Counters: s/member (or s/byte) is the CPU time per member or byte of input, which stays flat
// when the work is linear.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tessalin/cli/mcp_stdio.hpp"
#include "tessalin/files/files.hpp"
#include "tessalin/platform/json.hpp"
#include "tessalin/store/store.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace json = tessalin::platform::json;
using tessalin::Json;

// {"k0": 0, "k1": 1, ...}
std::string object_text(std::size_t members) {
  std::string text = "{";
  for (std::size_t i = 0; i < members; ++i) {
    if (i > 0) text += ", ";
    text += "\"k" + std::to_string(i) + "\": " + std::to_string(i);
  }
  return text + "}";
}

// [["k0", 0], ["k1", 1], ...]: the same keys and values without an object's key lookups.
std::string pairs_text(std::size_t elements) {
  std::string text = "[";
  for (std::size_t i = 0; i < elements; ++i) {
    if (i > 0) text += ", ";
    text += "[\"k" + std::to_string(i) + "\", " + std::to_string(i) + "]";
  }
  return text + "]";
}

// CPU time per member or byte, printed with its SI prefix ("415n" is 415 nanoseconds).
void per_item(benchmark::State& state, const char* name, std::size_t items) {
  state.counters[name] =
      benchmark::Counter(static_cast<double>(state.iterations() * items),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ParseObject(benchmark::State& state) {
  const auto members = static_cast<std::size_t>(state.range(0));
  const std::string text = object_text(members);
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(text));
  per_item(state, "s/member", members);
}
BENCHMARK(BM_ParseObject)->Arg(25000)->Arg(200000)->Unit(benchmark::kMillisecond);

void BM_ParsePairsArray(benchmark::State& state) {
  const auto elements = static_cast<std::size_t>(state.range(0));
  const std::string text = pairs_text(elements);
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(text));
  per_item(state, "s/member", elements);
}
BENCHMARK(BM_ParsePairsArray)->Arg(25000)->Arg(200000)->Unit(benchmark::kMillisecond);

// One request line whose params hold the object, answered before initialisation: all the work is
// reading the line.
void BM_McpLineWithLargeParams(benchmark::State& state) {
  const auto members = static_cast<std::size_t>(state.range(0));
  const std::string line = R"({"jsonrpc": "2.0", "id": 1, "method": "ping", "params": )" +
                           object_text(members) + "}\n";
  const stdfs::path root = stdfs::temp_directory_path() / "parsers_bench_mcp";
  stdfs::remove_all(root);
  {
    tessalin::Store store(root);
    for (auto _ : state) {
      std::istringstream in(line);
      std::ostringstream out;
      tessalin::serve(store, in, out);
      if (out.str() != "{\"jsonrpc\": \"2.0\", \"id\": 1, \"result\": {}}\n")
        state.SkipWithError("unexpected answer");
    }
  }
  stdfs::remove_all(root);
  per_item(state, "s/member", members);
}
BENCHMARK(BM_McpLineWithLargeParams)->Arg(25000)->Arg(200000)->Unit(benchmark::kMillisecond);

// An import preview of one Markdown file of `[a](` repeated to the given size in bytes.
void BM_ImportPreviewOpenLinks(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const stdfs::path base = stdfs::temp_directory_path() / "parsers_bench_import";
  stdfs::remove_all(base);
  stdfs::create_directories(base / "notes");
  std::string body;
  while (body.size() + 4 <= bytes) body += "[a](";
  std::ofstream(base / "notes" / "links.md", std::ios::binary) << body;
  {
    tessalin::Store store(base / "vault");
    tessalin::Files files(store);
    for (auto _ : state) {
      const Json preview = files.import_preview((base / "notes").string());
      if (preview["items"].size() != 1) state.SkipWithError("the file was not planned");
    }
  }
  stdfs::remove_all(base);
  per_item(state, "s/byte", bytes);
}
BENCHMARK(BM_ImportPreviewOpenLinks)->Arg(64 << 10)->Arg(512 << 10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
