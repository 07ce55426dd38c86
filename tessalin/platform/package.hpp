#pragma once
// Where the program's package folder is: the folder that holds static/, public/ and scripts.
// An installed program looks in ../share/tessalin beside its bin/ folder; a program run from a
// build tree uses the source tree it was built from.

#include <filesystem>

namespace tessalin::platform::package {

// The running executable's own path (from /proc/self/exe).
std::filesystem::path executable();

// The package folder ("tessalin/" in a source tree, "share/tessalin" in an installation).
std::filesystem::path folder();

// The default vault: the folder "vault" in the folder that contains the package folder.
std::filesystem::path default_vault();

}  // namespace tessalin::platform::package
