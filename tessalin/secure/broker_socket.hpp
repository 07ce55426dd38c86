#pragma once
// The broker's side of its Unix socket, and the socket steps its client shares with it.
//
// BrokerServer serves one vault's broker socket while an agent grant lasts: it refuses to start
// over anything but a leftover socket of a process that ended, binds the socket with mode 0600 in
// the private folder that socket_path prepared, and answers each connection on a thread of its
// own: one request line of at most MAX_MESSAGE bytes, {"name": …, "arguments": …} exactly, handed
// to the broker through a CallGate, and one answer line, {"result": …} or the one generic error,
// whatever went wrong. A peer that went away is ignored; nothing a connection does reaches the
// serving loop or another connection.
//
// Threads: the serving loop runs on a thread of its own that looks for a stop request every 0.05
// seconds (and is woken at once by stop()); connection threads are detached and hold the gate, not
// the server, so stopping waits only for the loop. The gate is how the broker outlives its
// connections safely: closing it waits for the calls that are inside and refuses later ones.
// Failures of start: PermissionDenied "Unsafe broker socket path" for a link or any non-socket at
// the path, InvalidRequest "Another vault broker is active; use its app window" when another
// process answers there, IoFailure for any other failed probe, and the system's errors of binding.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "tessalin/platform/fs.hpp"
#include "tessalin/platform/json.hpp"

namespace tessalin {

// The only answer a refused or failed agent request ever gets.
inline constexpr const char* AGENT_DENIED =
    "Agent operation denied or failed. Check grant, revisions and approved action status.";

// ---- Socket steps shared by the client and the server ----

// A non-blocking stream socket connected to `path`, the connect bounded by `timeout`. Returns 0
// and the socket, or the system's error number (ETIMEDOUT when the time ran out).
int _connect_unix(const std::filesystem::path& path, std::chrono::milliseconds timeout,
                  platform::fs::Fd& connected);

// Sends all of `data` on a non-blocking socket, each wait bounded by `timeout`; never raises
// SIGPIPE. Throws the system's error (ETIMEDOUT when a wait ran out).
void _send_all(int fd, std::string_view data, std::chrono::milliseconds timeout,
               const std::filesystem::path& path);

// Reads up to and including the first line feed, or to the end of the stream, from a non-blocking
// socket, each wait bounded by `timeout`. Never holds more than MAX_MESSAGE + 1 bytes: a longer
// line throws InvalidRequest "Broker line too large". The line may lack its line feed when the
// peer closed early.
std::string _read_line(int fd, std::chrono::milliseconds timeout,
                       const std::filesystem::path& path);

// ---- Server ----

// The way from connection threads into the broker. Shared, so that it outlives the server and,
// once closed, the broker.
class CallGate {
 public:
  using Handler = std::function<Json(const std::string& name, const Json& arguments)>;
  explicit CallGate(Handler handler) : handler_(std::move(handler)) {}

  // Runs the handler and returns its result, or nullopt once the gate is closed. The handler's
  // failures pass through.
  std::optional<Json> pass(const std::string& name, const Json& arguments);

  // Waits until no call is inside, then refuses every later one.
  void close();

 private:
  std::mutex lock_;
  std::condition_variable idle_;
  int inside_ = 0;
  bool closed_ = false;
  Handler handler_;
};

struct BrokerServerLimits {
  std::chrono::milliseconds probe{200};  // connect to a socket found at the path
  std::chrono::milliseconds io{5000};    // each read and write of a connection
  std::chrono::milliseconds tick{50};    // how often the serving loop looks for a stop
};

class BrokerServer {
 public:
  // Probes what lies at `path`, binds, sets mode 0600 and starts the serving loop.
  BrokerServer(std::filesystem::path path, std::shared_ptr<CallGate> gate,
               BrokerServerLimits limits = {});
  ~BrokerServer();  // stop()
  BrokerServer(const BrokerServer&) = delete;
  BrokerServer& operator=(const BrokerServer&) = delete;

  // Ends the serving loop (waiting for it, not for connections), closes the listening socket and
  // removes the socket file if it is still the one this server bound. Idempotent.
  void stop();

  const std::filesystem::path& path() const { return path_; }

 private:
  void _serve();

  std::filesystem::path path_;
  std::shared_ptr<CallGate> gate_;
  BrokerServerLimits limits_;
  platform::fs::Fd listener_;
  platform::fs::Fd wake_read_, wake_write_;
  dev_t device_ = 0;  // of the socket file as bound
  ino_t inode_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread loop_;
};

// Answers one connection: the whole exchange of the protocol on an accepted socket, which is
// closed at the end. Exposed so tests can drive it without threads.
void _serve_connection(platform::fs::Fd connection, const std::shared_ptr<CallGate>& gate,
                       std::chrono::milliseconds io_timeout);

}  // namespace tessalin
