#pragma once
// ChatHistory: each account's chat conversations, open tabs and active tab, as one JSON file per
// account in the vault's ".chat-history" folder (0700), named by the SHA-256 of the account
// identifier so that no file name reveals it (files 0600). The interface saves the whole state
// back with the revision it read; a stale revision is refused, so two windows never silently
// overwrite each other.
//
// Threads: one re-entrant lock shared by every ChatHistory of the process serialises all reads and
// saves (the web routes make a new object per request). Other processes are not locked out; the
// atomic rename keeps the file whole in any case.
// Failures: RevisionConflict for a stale revision, InvalidRequest for a refused shape or size and
// for a symbolic link where the folder or a file belongs, the file layer's failures otherwise.
// A refused or failed save leaves the stored file as it was.

#include <filesystem>
#include <string>

#include "tessalin/platform/json.hpp"

namespace tessalin {

class Store;

inline constexpr std::size_t MAX_THREADS = 1000;
inline constexpr std::size_t MAX_HISTORY_BYTES = 10000000;

class ChatHistory {
 public:
  explicit ChatHistory(Store& store);

  // The stored state {revision, threads, tabs, active} of the account, or the empty state
  // {0, [], [], null} when it never saved.
  Json read(const std::string& user);

  // Checks and stores {revision, threads, tabs, active}; returns {revision: the new revision}.
  Json save(const std::string& user, const Json& fields);

  // The account's file.
  std::filesystem::path _file(const std::string& user) const;

 private:
  Json _read_locked(const std::string& user);

  std::filesystem::path folder_;
};

}  // namespace tessalin
