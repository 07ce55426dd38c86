#pragma once
// Shared test helpers: temporary folders, the failure matcher and running the built program.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tessalin/errors.hpp"
#include "tessalin/platform/json.hpp"

namespace tessalin::testing {

// Whether this build runs under AddressSanitizer, which changes a few facts a test may look at.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool ADDRESS_SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool ADDRESS_SANITIZED = true;
#else
inline constexpr bool ADDRESS_SANITIZED = false;
#endif
#else
inline constexpr bool ADDRESS_SANITIZED = false;
#endif

// Whether this build runs under ThreadSanitizer.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool THREAD_SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool THREAD_SANITIZED = true;
#else
inline constexpr bool THREAD_SANITIZED = false;
#endif
#else
inline constexpr bool THREAD_SANITIZED = false;
#endif

// The sanitizers replace mlock with a call that does nothing (it would pin their shadow memory).
inline constexpr bool MLOCK_WORKS = !ADDRESS_SANITIZED && !THREAD_SANITIZED;

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes bytes to a file as they are (test fixtures only; the product writes through platform/fs).
void write_bytes(const std::filesystem::path& path, const std::string& bytes);
std::string read_bytes(const std::filesystem::path& path);

// Names of the entries of a folder, sorted.
std::vector<std::string> entries(const std::filesystem::path& folder);

// The member names of a JSON object, in order.
std::vector<std::string> keys(const Json& object);

// The not-found message of a missing file.
std::string missing_file(const std::filesystem::path& path);

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs the built tessalin program with the arguments, feeding `input` on standard input.
Outcome run_tessalin(const std::vector<std::string>& arguments, const std::string& input = "");

}  // namespace tessalin::testing

// Expects `statement` to throw exactly the failure kind `kind` (or a subclass) with `message`.
#define EXPECT_THROW_KIND(statement, kind, message)                                  \
  do {                                                                               \
    try {                                                                            \
      statement;                                                                     \
      ADD_FAILURE() << "expected " #kind " \"" << (message) << "\", nothing thrown"; \
    } catch (const kind& failure_) {                                                 \
      EXPECT_EQ(std::string(failure_.what()), std::string(message));                 \
    } catch (const std::exception& other_) {                                         \
      ADD_FAILURE() << "expected " #kind ", got another failure: " << other_.what(); \
    }                                                                                \
  } while (0)
