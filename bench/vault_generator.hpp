#pragma once
// A deterministic generator of realistic vaults for benchmarks.
//
// The records look like ingested ones: identifiers "entry-" + 64 hex digits (a few in the longer
// collision form), front matter with the members ingest writes, in its order, and Markdown bodies
// of a few paragraphs, headings, lists, wiki links and now and then a code block, in English or
// Persian. Everything comes from a small fixed generator seeded from VaultShape::seed, never from
// the clock or the standard library's distributions, so equal VaultShape values give byte-identical
// files on every machine and library version.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace tessalin::bench {

struct VaultShape {
  std::size_t records = 10000;
  std::uint64_t seed = 1;
  double persian_share = 0.3;  // share of records written in Persian, 0 to 1
};

// The most frequent content word of the English text, for searches that should match many
// records.
inline constexpr std::string_view COMMON_WORD = "memory";

// Writes root/records/<id>.md for every generated record (owner-only files, as the store makes
// them) and creates records/, proposals/ and archive/. Never replaces a file: an identifier that
// exists already throws AlreadyExists. Other file failures throw as platform::fs does.
void generate_vault(const std::filesystem::path& root, const VaultShape& shape);

// A generated vault in a fresh temporary folder, removed with everything in it at the end. The
// store must read back every generated record, or the figures would mean nothing: otherwise the
// benchmark `program` stops with a message on standard error.
class TempVault {
 public:
  TempVault(std::size_t records, const char* program);
  ~TempVault();
  TempVault(const TempVault&) = delete;
  TempVault& operator=(const TempVault&) = delete;
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace tessalin::bench
