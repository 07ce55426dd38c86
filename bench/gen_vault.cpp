// gen_vault: writes a deterministic vault of generated records for benchmarks and manual tests.
//
//   gen_vault <root> [--records N] [--seed S] [--persian-share F]
//
// The same arguments give byte-identical files. A root whose records/ folder already holds files
// is refused, so the tool never mixes two vaults or replaces anything.

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "bench/vault_generator.hpp"

int main(int argc, char** argv) {
  tessalin::bench::VaultShape shape;
  std::string root;

  CLI::App app{"Writes a deterministic vault of generated records."};
  app.add_option("root", root, "Vault folder to create or fill")->required();
  app.add_option("--records", shape.records, "Number of records")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  app.add_option("--seed", shape.seed, "Generator seed")->capture_default_str();
  app.add_option("--persian-share", shape.persian_share, "Share of records in Persian")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 1.0));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // Usage errors exit 2, as every command line of the system does; help exits 0.
    return app.exit(error) == 0 ? 0 : 2;
  }

  try {
    const std::filesystem::path records = std::filesystem::path(root) / "records";
    std::error_code status;
    if (std::filesystem::is_directory(records, status) &&
        !std::filesystem::is_empty(records, status)) {
      std::fprintf(stderr, "gen_vault: %s already holds files; choose an empty vault folder\n",
                   records.c_str());
      return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    tessalin::bench::generate_vault(root, shape);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("wrote %zu records to %s in %.2f s\n", shape.records, records.c_str(), took.count());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "gen_vault: %s\n", error.what());
    return 1;
  }
  return 0;
}
