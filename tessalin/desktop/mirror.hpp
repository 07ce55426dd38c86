#pragma once
// The desktop's side of the server's exchange: `Mirror`, the local copy of the tenant's encrypted
// credential vault kept in step with the server's blob by compare-and-set, and `Transfers`, which
// carries the local files that a tool call names to the server's inbox and a backup export back.
//
// The mirror holds ciphertext and sync state only: a store over the mirror folder, so that the
// credential vault and its broker work on the mirror's ciphertext file directly, and the state
// file with the server revision of the last sync. The local ciphertext is never deleted or
// replaced without the old file kept as ".secure-vault.enc.previous" (0600, one generation).
//
// Threads and processes: a mirror may be shared by the threads of the desktop host, each request
// with its own user's session, so every sync operation takes the Remote to talk through as an
// argument; the one given at construction (used by the overloads without it) is never replaced.
// `transaction` takes a re-entrant mutex of the object and, at depth 0
// only, an exclusive flock on ".sync.lock" (a second flock on another descriptor would wait even
// in this process), so the desktop host and the stdio bridge take turns on one mirror folder.
// Failures: `RemoteError` for the server's refusals (status and message as the server said them),
// the file layer's failures for local files.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tessalin/desktop/remote.hpp"
#include "tessalin/platform/json.hpp"

namespace tessalin {

class Store;

// The refusal of `incoming` while the vault is open and only the server's copy changed.
inline constexpr const char* MIRROR_UNLOCKED_CONFLICT =
    "The encrypted vault changed on another device. Lock and reopen it.";

class Mirror {
 public:
  // The mirror of the account `user` (its "id") on the server of `remote`, under
  // cache / "secure-cache" / SHA-256 hex of (origin + "\n" + id); the folder is made 0700.
  Mirror(Remote remote, const std::filesystem::path& cache, const Json& user);
  ~Mirror();
  Mirror(const Mirror&) = delete;
  Mirror& operator=(const Mirror&) = delete;

  // Holds the mirror exclusively (this object's threads and every other process) while it lives.
  class Transaction {
   public:
    explicit Transaction(Mirror& mirror);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

   private:
    Mirror& mirror_;
    std::unique_lock<std::recursive_mutex> lock_;
  };
  Transaction transaction() { return Transaction(*this); }

  // The server revision of the last successful sync (SHA-256 of zero bytes before any).
  std::string revision() const;
  // Pushes the local ciphertext when it differs from the last synced revision. When the local
  // bytes already are the server's current blob (a push whose state write was lost), records that
  // and sends nothing.
  void out(const Remote& through);
  void out() { out(remote); }
  // Pushes, then pulls the server's ciphertext when it changed; with `locked` false (an open
  // vault) a changed server copy is refused with RemoteError 409.
  void incoming(const Remote& through, bool locked);
  void incoming(bool locked = true) { incoming(remote, locked); }

  // Whether both sides changed: the local ciphertext holds a change that was never pushed and the
  // server's copy moved on since the last sync too (one request to the server).
  bool both_changed(const Remote& through);

  // The two ways out when both sides changed; either way the version not kept stays on this
  // desktop as ".secure-vault.enc.previous". `keep_server` sets the local ciphertext aside and
  // takes the server's; `keep_local` sets the server's copy aside and pushes the local ciphertext
  // over it (the server also keeps its replaced blob as its previous one). Both bring the mirror
  // in step.
  void keep_server(const Remote& through);
  void keep_server() { keep_server(remote); }
  void keep_local(const Remote& through);
  void keep_local() { keep_local(remote); }

  // Used only by the overloads without a Remote (a mirror of one caller, as the stdio bridge's).
  const Remote remote;
  const std::filesystem::path folder;
  const std::filesystem::path path;   // folder / ".secure-vault.enc"
  const std::filesystem::path state;  // folder / ".remote-state.json"
  Store& store() { return *store_; }

 private:
  friend class Transaction;
  std::unique_ptr<Store> store_;
  std::recursive_mutex mutex_;
  int depth_ = 0;
  int lock_fd_ = -1;

  std::optional<std::string> local_bytes() const;
  void write_state(const std::string& revision);
  // Replaces (or with empty data removes) the local ciphertext, keeping the old one aside.
  void take(const std::string& data);
  void push(const Remote& through, const std::string& bytes, const std::string& over);
  // `out` for the local bytes already read; their hash.
  std::string push_pending(const Remote& through, const std::string& bytes);
};

// What a folder or file upload may hold (those of local imports and attachments).
inline constexpr std::size_t UPLOAD_CHUNK = 6291456;

class Transfers {
 public:
  explicit Transfers(Remote remote) : remote(std::move(remote)) {}

  // Uploads a local file or folder (every regular file below it) to the server's inbox and
  // returns the server-side path of the file, or the folder's root.
  std::string upload(const std::string& local, std::size_t limit);
  // The arguments for the server: local paths uploaded, backup paths made server-side. Checks a
  // backup destination before anything is sent.
  Json arguments(const std::string& tool, const Json& arguments);
  // The result to hand back: for "export_backup" the backup downloaded to the caller's path.
  Json finish(const std::string& tool, const Json& original, const Json& result);

  Remote remote;
};

}  // namespace tessalin
