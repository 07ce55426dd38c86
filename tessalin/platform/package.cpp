/*
 * Locates the package folder by trying the installed layout beside the executable, then the
 * compiled-in source tree, then a fallback, and places the default vault next to it.
 */
#include "tessalin/platform/package.hpp"

#include <system_error>

#ifndef TSL_SOURCE_DIR
#define TSL_SOURCE_DIR ""
#endif

namespace tessalin::platform::package {

std::filesystem::path executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : path;
}

std::filesystem::path folder() {
  std::error_code error;
  auto exe = executable();
  if (!exe.empty()) {
    // An executable at /opt/bin/app gives /opt/share/tessalin.
    auto installed = exe.parent_path().parent_path() / "share" / "tessalin";
    // With the error code, a failed lookup counts as not installed instead of throwing.
    if (std::filesystem::is_directory(installed, error)) return installed;
  }
  std::filesystem::path source = TSL_SOURCE_DIR;
  if (!source.empty()) return source / "tessalin";
  // Neither an installation nor a known build tree: fall back to the executable's folder.
  return exe.empty() ? std::filesystem::current_path() / "tessalin" : exe.parent_path();
}

// /opt/share/tessalin gives /opt/share/vault.
std::filesystem::path default_vault() { return folder().parent_path() / "vault"; }

}  // namespace tessalin::platform::package
