#pragma once
// The loopback HTTP server of the web interface: one listening socket on 127.0.0.1, one thread per
// accepted connection, one request per connection (answers are HTTP/1.0 and the connection
// closes).
//
// The server reads and checks the request head itself and hands routes a Request (web.hpp) whose
// body is read only when a route asks for it, after the route has checked the size. Its limits hold
// whatever clients do: a cap on open connections (503, then close), a bound on the request line and
// headers together (431), a total time for the head, a time for the body that grows with its size,
// a time for writing the answer, and bodies over 1 MiB read and handled four at a time (the others
// wait their turn within their body time). Malformed HTTP (a broken request line or header, a
// repeated Content-Length or Host, any Transfer-Encoding, a target that is not a path, broken
// percent-encoding, NUL in the path) is answered 400 before any route runs.
//
// Threads: connection threads are detached and never keep the process alive; `close` stops
// accepting, ends open connections and waits a bounded time for their threads. Failures: binding
// fails with the system's error (IoFailure and kin of errors.hpp) before anything is served.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

#include "tessalin/web/web.hpp"

namespace tessalin {

struct ServerLimits {
  // Room for a thousand held or trickling connections beside the owner's own: each costs a thread
  // parked in poll, and the head limit ends it.
  std::size_t max_connections = 4096;
  std::size_t max_head_bytes = 16384;
  std::chrono::milliseconds head_time{10000};
  // A body may take this long plus one second for every `body_rate` bytes.
  std::chrono::milliseconds body_time{10000};
  std::size_t body_rate = 262144;
  std::chrono::milliseconds write_time{60000};
  // After an answer to a request whose body was not read, unread input is taken in for at most
  // this long before the socket closes, so that the client reads the answer instead of a reset.
  std::chrono::milliseconds linger_time{1000};
  bool access_log = true;
};

// Makes the handler of one request; derived servers give their own class.
using HandlerFactory =
    std::function<std::unique_ptr<Handler>(RequestContext* context, Request& request, Site site)>;

class Server {
 public:
  // Binds `host` (a numeric address or a name; 127.0.0.1 unless a derived server says otherwise)
  // and `port` (0 lets the system choose). Not yet serving. A server without a context of its own
  // (the central server) gives a factory whose handlers set the request-local one.
  Server(std::shared_ptr<RequestContext> context, unsigned short port, ServerLimits limits = {},
         HandlerFactory factory = {}, std::filesystem::path static_folder = STATIC(),
         const std::string& host = "127.0.0.1");
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port the server is bound to.
  unsigned short port() const;

  // Starts accepting connections on a thread of its own.
  void start();

  // Locks the context's credential vault, if the server has a context (ending agent grants,
  // killing brokered commands and removing the broker socket), then stops accepting, shuts every open connection and waits up to
  // five seconds for their threads. Safe to call more than once.
  void close();

  // Connections open right now.
  std::size_t connections() const;

  const std::shared_ptr<RequestContext> context;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::thread acceptor_;
  bool closed_ = false;
};

// A server with a new context over the store, bound to 127.0.0.1 and the port.
std::unique_ptr<Server> create_server(Store& store, unsigned short port = 8765);

// For a process about to serve until stopped: SIGINT and SIGTERM are blocked on every thread
// (started from here on) so that `_wait_for_stop` receives them, SIGPIPE is ignored, and the soft
// limit of open files rises to the hard one (at most 65536).
void _prepare_serving();
// Waits for SIGINT or SIGTERM.
void _wait_for_stop();

// Creates the server, prints "TSL interface: http://127.0.0.1:<port>" at once, serves until SIGINT
// or SIGTERM and closes the server. Returns the exit status (0).
int run(Store& store, unsigned short port);

}  // namespace tessalin
