/*
 * Tests the HTTP client for the central server, its token files and the line bridge that serves an
 * agent. Client tests start a RawServer with a scripted answer, call a Remote on its origin, then
 * check both the result and the bytes the server recorded. The token file tests use a temporary
 * folder and inject file system faults, and the last test feeds JSON-RPC lines through
 * serve_lines() with oddly shaped server answers. Environment variables and planned faults outlive
 * a single call, so guards and the fixture put them back.
 */
#include "tessalin/desktop/remote.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tessalin/desktop/remote_serve.hpp"
#include "tessalin/platform/fs.hpp"
#include "tests/desktop/raw_server.hpp"
#include "tests/support/https_rig.hpp"
#include "tests/support/support.hpp"

namespace tessalin {
namespace {

using testing::HttpsRig;
using testing::RawRequest;
using testing::RawServer;
using testing::TempDir;
namespace fs = platform::fs;

// The one text expected for all transport failures, whether the connection, the TLS handshake or
// the answer itself went wrong. It comes with status 503.
const char* const UNREACHABLE = "Cannot reach the configured server";

// Sets an environment variable for one test and restores the earlier value.
class EnvGuard {
 public:
  // An empty optional removes the variable for the guard's lifetime, which differs from setting it
  // to "". The environment belongs to the whole process, so guards for the same name must end in
  // reverse order of their creation.
  EnvGuard(const char* name, const std::optional<std::string>& value) : name_(name) {
    // The old value is copied into a string at once, because the pointer from getenv() may no
    // longer be valid after setenv() or unsetenv().
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~EnvGuard() {
    if (previous_)
      ::setenv(name_, previous_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Holds the caller's pointer, not a copy, so the name must outlive the guard; the tests pass
  // string literals.
  const char* name_;
  std::optional<std::string> previous_;
};

// A server that answers every request with the same bytes.
RawServer::Handler replying(std::string bytes) {
  // The handler owns the bytes, so it can outlive the string it was made from and serve several
  // connections.
  return [bytes = std::move(bytes)](RawServer&, int fd, const RawRequest&) {
    RawServer::write_all(fd, bytes);
  };
}

// Expects a RemoteError with exactly this status and message.
#define EXPECT_REMOTE_ERROR(statement, code, text)                                   \
  do {                                                                               \
    try {                                                                            \
      statement;                                                                     \
      ADD_FAILURE() << "expected RemoteError " << (code) << ", nothing thrown";      \
    } catch (const RemoteError& error_) {                                            \
      EXPECT_EQ(error_.status, (code));                                              \
      EXPECT_EQ(std::string(error_.what()), std::string(text));                      \
    } catch (const std::exception& other_) {                                         \
      ADD_FAILURE() << "expected RemoteError, got another failure: " << other_.what(); \
    }                                                                                \
  } while (0)

TEST(Remote, IsAnInvalidRequestWithAStatus) {
  const RemoteError error(413, "Server response exceeds the client limit");
  // Code that catches InvalidRequest also catches a RemoteError and reads the same message, while
  // the status needs the derived type.
  const InvalidRequest& base = error;
  EXPECT_EQ(std::string(base.what()), "Server response exceeds the client limit");
  EXPECT_EQ(error.status, 413);
}

// The constructor itself refuses these origins, so no server is needed. Plain HTTP passes for
// loopback, and a trailing "/" is dropped from origin().
TEST(Remote, RefusesOriginsThatAreNotPlainServerOrigins) {
  struct Case {
    std::string origin;
    std::string message;
  };
  const Case cases[] = {
      {"http://example.com", "HTTPS is required except for loopback development"},
      {"https://example.com/api", "Use a server origin without credentials, paths or query strings"},
      {"https://user:pw@example.com", "Use a server origin without credentials, paths or query strings"},
      {"https://example.com?x=1", "Use a server origin without credentials, paths or query strings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_THROW_KIND(Remote{c.origin}, InvalidRequest, c.message);
  }
  EXPECT_EQ(Remote("http://127.0.0.1:8080/").origin(), "http://127.0.0.1:8080");
}

TEST(Remote, SendsExactlyItsHeadersAndAnEscapedBody) {
  RawServer server(replying(RawServer::answer(200, R"({"ok": true})")));
  // A trailing "/" of the origin is not sent.
  Remote anonymous(server.origin() + "/");
  // Without a body json() sends a GET. The query must go out exactly as given: "%2F" is neither
  // decoded nor escaped a second time.
  EXPECT_EQ(anonymous.json("/api/auth/status?x=1&y=%2F"), Json({{"ok", true}}));
  Remote signed_in(server.origin(), "tok_en-43");
  // Passing a body turns the request into a POST.
  signed_in.json("/api/records", Json{{"title", "سلام"}, {"n", 1}});
  // An explicit method is used even without a body.
  signed_in.request("/api/x", std::nullopt, "DELETE");

  // The server records a request before it answers it, so all three are here once the calls have
  // returned, in the order they were made.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::string host = "127.0.0.1:" + std::to_string(server.port());

  EXPECT_EQ(requests[0].request_line(), "GET /api/auth/status?x=1&y=%2F HTTP/1.1");
  // Comparing the full list of names also proves the absence of others: no client identification,
  // no Content-Length on a GET and no Authorization without a token.
  EXPECT_EQ(requests[0].header_names(),
            (std::vector<std::string>{"Host", "Origin", "Content-Type"}));
  EXPECT_EQ(requests[0].header("Host"), host);
  EXPECT_EQ(requests[0].header("Origin"), server.origin());
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, "");

  EXPECT_EQ(requests[1].request_line(), "POST /api/records HTTP/1.1");
  EXPECT_EQ(requests[1].header_names(),
            (std::vector<std::string>{"Host", "Origin", "Content-Type", "Authorization",
                                      "Content-Length"}));
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer tok_en-43");
  EXPECT_EQ(requests[1].body, R"({"title": "\u0633\u0644\u0627\u0645", "n": 1})");

  EXPECT_EQ(requests[2].request_line(), "DELETE /api/x HTTP/1.1");
  EXPECT_EQ(requests[2].header("Authorization"), "Bearer tok_en-43");
}

TEST(Remote, NamesTheDefaultPortInHostOnlyWhenItIsNotTheDefault) {
  // Port 80 is the one case that shows the rule; it is free on a test machine more often than not.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // RawServer lets the kernel choose its port, so a listener on a fixed port has to be made by
  // hand.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(80);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Lets the bind succeed while old connections on the port are still in TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 4) != 0) {
    ::close(fd);
    // The port may be taken, or binding it may need privileges the test run lacks. Neither says
    // anything about the client, so the test is skipped and not failed.
    GTEST_SKIP() << "port 80 on loopback is not available to this test";
  }
  std::string head;
  // Accepts a single connection and collects bytes until the blank line. It writes to head by
  // reference, so the main thread must not read head before the join below.
  std::thread peer([&] {
    const int connection = ::accept(fd, nullptr, nullptr);
    char chunk[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(connection, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      head.append(chunk, static_cast<std::size_t>(n));
    }
    RawServer::write_all(connection, RawServer::answer(200, "{}"));
    ::close(connection);
  });
  Remote("http://127.0.0.1:80").json("/healthz");
  peer.join();
  ::close(fd);
  EXPECT_NE(head.find("\r\nHost: 127.0.0.1\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nOrigin: http://127.0.0.1:80\r\n"), std::string::npos) << head;
}

// request() returns an answer for each of these statuses, while json() throws for the error ones.
// The refusal's message is the body's "error" member if that is text; a missing one or a number
// gives the general message.
TEST(Remote, StatusesAndBodies) {
  struct Case {
    std::string answer;
    long status;
    Json result;                         // of request()
    std::optional<std::string> refusal;  // of json(), when it refuses
  };
  // An empty body counts as an empty JSON object, for a success as well as for an error.
  const Case cases[] = {
      {RawServer::answer(200, ""), 200, Json::object(), std::nullopt},
      {RawServer::answer(201, R"([1, "x"])"), 201, Json::array({1, "x"}), std::nullopt},
      {RawServer::answer(401, R"({"error": "Authentication required"})"), 401,
       Json{{"error", "Authentication required"}}, "Authentication required"},
      {RawServer::answer(500, R"({"detail": "x"})"), 500, Json{{"detail", "x"}},
       "Server rejected this operation"},
      {RawServer::answer(409, R"({"error": 7})"), 409, Json{{"error", 7}},
       "Server rejected this operation"},
      {RawServer::answer(404, ""), 404, Json::object(), "Server rejected this operation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    RawServer server(replying(c.answer));
    Remote remote(server.origin());
    // The two calls make separate connections, and the handler gives the same answer to both.
    const Remote::Answer answer = remote.request("/x");
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.result, c.result);
    if (c.refusal)
      EXPECT_REMOTE_ERROR(remote.json("/x"), c.status, *c.refusal);
    else
      EXPECT_EQ(remote.json("/x"), c.result);
  }
}

TEST(Remote, KeepsTheLastOfARepeatedHeader) {
  RawServer server(replying(RawServer::answer(
      200, "{}", "Set-Cookie: a=1; Path=/\r\nX-Thing: one\r\nset-cookie: b=2; Path=/\r\n")));
  // The two cookie lines differ in case but count as the same header, so the later value "b=2"
  // replaces "a=1". Lookup ignores case as well: "x-thing" finds the header sent as "X-Thing".
  const Remote::Answer answer = Remote(server.origin()).request("/x", Json::object());
  EXPECT_EQ(answer.headers.at("Set-Cookie"), "b=2; Path=/");
  EXPECT_EQ(answer.headers.at("x-thing"), "one");
}

// A broken answer is reported just like a missing server: status 503 and one message, even where
// the server's status line said 200.
TEST(Remote, TransportFailuresAreUnreachable) {
  struct Case {
    std::string name;
    std::string answer;
  };
  // With an empty answer the handler writes nothing and the server then closes the connection. The
  // last case announces 100 bytes and delivers 2 before the close, so the body must not be taken
  // as complete although "{}" is valid JSON.
  const Case cases[] = {
      {"not JSON", RawServer::answer(200, "<html>hello</html>")},
      {"truncated JSON", RawServer::answer(200, R"({"a": )")},
      {"not HTTP", "hello there\r\n\r\n"},
      {"closed without answer", ""},
      {"body shorter than its length",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(replying(c.answer));
    EXPECT_REMOTE_ERROR(Remote(server.origin()).json("/x"), 503, UNREACHABLE);
  }
  // Nobody listening at all.
  const int closed = testing::free_port();
  EXPECT_REMOTE_ERROR(Remote("http://127.0.0.1:" + std::to_string(closed)).json("/x"), 503,
                      UNREACHABLE);
}

TEST(Remote, RawAnswersAreTheBytes) {
  RawServer server(replying(RawServer::answer(200, "<html>not json</html>")));
  // The last argument asks for the raw bytes. The same kind of HTML body fails as "not JSON" when
  // it is to be parsed.
  const Remote::Answer answer = Remote(server.origin()).request("/x", std::nullopt, "GET", true);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.raw, "<html>not json</html>");
}

TEST(Remote, CapsTheAnswerAtItsLimit) {
  // An answer of exactly the limit is whole; one byte more is refused, and the server's writes
  // stop failing once the client hung up.
  const std::string chunk(1 << 20, 'x');
  // Builds a handler that announces the given size and sends it in chunks of at most 1 MiB, so the
  // full body is not built in memory on the server side. The chunk is captured by reference and
  // must outlive the servers that use it.
  auto flood = [&chunk](std::size_t size) {
    return [&chunk, size](RawServer&, int fd, const RawRequest&) {
      std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
                         "\r\nConnection: close\r\n\r\n";
      if (!RawServer::write_all(fd, head)) return;
      for (std::size_t sent = 0; sent < size;) {
        // The final part may be shorter than a chunk: with 2.5 MiB to send, the parts are 1 MiB, 1
        // MiB and 0.5 MiB.
        const std::size_t part = std::min(chunk.size(), size - sent);
        // A client that refuses the answer closes its end, which makes write_all() return false.
        // Without this return the loop would go on writing to a dead connection.
        if (!RawServer::write_all(fd, chunk.substr(0, part))) return;
        sent += part;
      }
    };
  };
  {
    RawServer server(flood(MAX_REMOTE_RESPONSE));
    const Remote::Answer answer =
        Remote(server.origin()).request("/x", std::nullopt, std::nullopt, true);
    // The limit is inclusive, so a body of exactly this size arrives whole.
    EXPECT_EQ(answer.raw.size(), MAX_REMOTE_RESPONSE);
  }
  {
    RawServer server(flood(MAX_REMOTE_RESPONSE + 1));
    // Raw and parsed requests share the limit. The status is 413, not 503, so a caller can tell an
    // oversized answer from an unreachable server.
    EXPECT_REMOTE_ERROR(Remote(server.origin()).request("/x", std::nullopt, std::nullopt, true),
                        413, "Server response exceeds the client limit");
    EXPECT_REMOTE_ERROR(Remote(server.origin()).json("/x"), 413,
                        "Server response exceeds the client limit");
  }
}

// A server that sends a head with this length and then `sent` bytes of a patterned body; with
// `sent` short of the length it hangs up there.
std::string patterned(std::size_t size) {
  std::string body(size, '\0');
  // The value changes every four or five bytes: positions 0 to 4 give 0, 5 to 9 give 1 (5 * 7 =
  // 35, and 35 >> 5 = 1), 10 to 13 give 2. Bytes that are lost or shifted therefore show up in a
  // comparison, which a constant fill would hide.
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 7) >> 5);
  return body;
}

// The head announces one length while the body may have another. When less is sent than announced,
// the server closes the connection after the handler returns, and the client sees a body cut
// short.
RawServer::Handler body_of(std::size_t length, std::size_t sent) {
  return [length, sent](RawServer&, int fd, const RawRequest&) {
    RawServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) +
                                 "\r\nConnection: close\r\n\r\n" + patterned(sent));
  };
}

TEST(Remote, DownloadHandsTheBodyOnInBoundedPiecesAndKeepsOtherAnswers) {
  // Two whole pieces and a remainder, so the sink should be called three times, the last time with
  // 12345 bytes.
  const std::size_t size = 2 * platform::http::SINK_PIECE + 12345;
  RawServer server(body_of(size, size));
  std::vector<std::size_t> pieces;
  std::string got;
  const Remote::Answer answer = Remote(server.origin()).download("/d", [&](std::string_view piece) {
    // Sizes and bytes are kept apart: the sizes show how the body was cut up, the joined bytes
    // show that nothing was lost or reordered.
    pieces.push_back(piece.size());
    got.append(piece);
  });
  EXPECT_EQ(answer.status, 200);
  // A successful body goes to the sink alone and is not kept a second time in the answer.
  EXPECT_TRUE(answer.raw.empty());
  // Compared inside EXPECT_TRUE so that a mismatch prints the size and not two complete bodies.
  EXPECT_TRUE(got == patterned(size)) << got.size();
  EXPECT_EQ(pieces, (std::vector<std::size_t>{platform::http::SINK_PIECE,
                                              platform::http::SINK_PIECE, 12345}));
  EXPECT_EQ(server.requests().at(0).request_line(), "GET /d HTTP/1.1");

  // A refusal's body is kept, not handed on.
  RawServer refusing(replying(RawServer::answer(404, R"({"error": "Download unavailable"})")));
  // A sink that writes to a file must not receive an error message as if it were content, so for a
  // 404 it should not be called at all.
  bool called = false;
  const Remote::Answer refused =
      Remote(refusing.origin()).download("/d", [&](std::string_view) { called = true; });
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.raw, R"({"error": "Download unavailable"})");
  EXPECT_FALSE(called);
}

// A piece is handed on when it is known to be good. Bytes held back at the moment of failure must
// not reach the sink, or a caller could take a cut file for a complete one.
TEST(Remote, ACutOrOversizedDownloadNeverHandsOnItsLastPiece) {
  struct Case {
    std::string name;
    std::size_t length, sent, limit;
    int status;
    std::string message;
    std::size_t handed;  // bytes the sink saw: only whole pieces before the failure
  };
  const std::size_t piece = platform::http::SINK_PIECE;
  // In the first case the server sends two pieces and 500 bytes: the pieces are handed on and the
  // 500 bytes are dropped. In the second, 1000 bytes do not fill a piece, so the sink sees
  // nothing. In the third the limit is one byte short of two pieces, so the first fits and the
  // second goes over. The announced length is over the limit from the start, yet one piece
  // arrives, so received bytes are what counts.
  const Case cases[] = {
      {"cut mid-body", 3 * piece, 2 * piece + 500, MAX_REMOTE_RESPONSE, 503, UNREACHABLE,
       2 * piece},
      {"cut inside the first piece", piece, 1000, MAX_REMOTE_RESPONSE, 503, UNREACHABLE, 0},
      {"over the limit", 3 * piece, 3 * piece, 2 * piece - 1, 413,
       "Server response exceeds the client limit", piece},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(body_of(c.length, c.sent));
    Remote remote(server.origin());
    // The limits belong to the single Remote object, so lowering one here does not affect other
    // tests.
    remote.limits.max_response = c.limit;
    std::size_t handed = 0;
    EXPECT_REMOTE_ERROR(remote.download("/d", [&](std::string_view p) { handed += p.size(); }),
                        c.status, c.message);
    EXPECT_EQ(handed, c.handed);
  }
}

// A failure in the sink, such as a full disk, must reach the caller with its own type and message.
// Turning it into a RemoteError would blame the server for a local problem.
TEST(Remote, ASinkThatFailsEndsTheDownloadWithItsOwnFailure) {
  const std::size_t size = 3 * platform::http::SINK_PIECE;
  RawServer server(body_of(size, size));
  int calls = 0;
  EXPECT_THROW_KIND(Remote(server.origin())
                        .download("/d",
                                  [&](std::string_view) {
                                    ++calls;
                                    throw IoFailure("No space left on device");
                                  }),
                    IoFailure, "No space left on device");
  // Three pieces are on offer, but after the first throw the sink must not be called again.
  EXPECT_EQ(calls, 1);
}

TEST(Remote, FollowsNoRedirect) {
  // Stands at the redirect's target and would record any request that followed it there, along
  // with the bearer token.
  RawServer elsewhere(replying(RawServer::answer(200, R"({"moved": true})")));
  RawServer server(replying(RawServer::answer(
      302, R"({"see": "elsewhere"})", "Location: " + elsewhere.origin() + "/x\r\n")));
  Remote remote(server.origin(), "secret-token");
  const Remote::Answer answer = remote.request("/x", Json::object());
  EXPECT_EQ(answer.status, 302);
  EXPECT_EQ(answer.headers.at("Location"), elsewhere.origin() + "/x");
  // json() does not treat a 302 as a refusal: it returns the redirect's own body.
  EXPECT_EQ(remote.json("/x"), Json({{"see", "elsewhere"}}));
  EXPECT_TRUE(elsewhere.requests().empty());
}

// The server keeps the connection open without sending more, so nothing but the client's own time
// limit can end the call.
TEST(Remote, CutsAStalledServerAtTheOperationLimit) {
  struct Case {
    std::string name;
    std::string before_stall;  // what the server writes before it goes quiet
  };
  // The second case sends a complete head and 4 of the 10 announced bytes, which shows that the
  // limit also covers waiting in the middle of a body.
  const Case cases[] = {
      {"no answer at all", ""},
      {"headers, then nothing", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{\"a\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&c](RawServer& self, int fd, const RawRequest&) {
      RawServer::write_all(fd, c.before_stall);
      // Parks the handler so the socket stays open. Returning would close it, and the client would
      // see a hang-up instead of a stall.
      self.wait_released();
    });
    Remote remote(server.origin());
    remote.limits.operation = std::chrono::seconds(1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_REMOTE_ERROR(remote.json("/x"), 503, UNREACHABLE);
    const auto took = std::chrono::steady_clock::now() - start;
    // Well above the limit of one second to allow for a slow machine, but below the ten seconds
    // after which the handler gives up by itself. A longer time would mean that the server ended
    // the call, not the client.
    EXPECT_LT(took, std::chrono::seconds(8));
    // Lets the parked handler return now that the client has given up.
    server.release();
  }
}

TEST(Remote, ATrickleThatKeepsMovingIsNotCut) {
  // The limit is on each read, not on the whole answer: a body that takes longer than the limit
  // in all, a byte at a time, still arrives.
  RawServer server([](RawServer&, int fd, const RawRequest&) {
    const std::string body = R"({"slow": true})";
    RawServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\nConnection: close\r\n\r\n");
    // The body has 14 bytes with a pause of 200 ms after each, so the last one leaves after 13
    // pauses, about 2.6 seconds. That is past the limit of 2 seconds, while each single wait stays
    // far below it.
    for (const char c : body) {
      RawServer::write_all(fd, std::string(1, c));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  Remote remote(server.origin());
  remote.limits.operation = std::chrono::seconds(2);
  EXPECT_EQ(remote.json("/x"), Json({{"slow", true}}));
}

TEST(Remote, SpeaksVerifiedTls) {
  RawServer server(replying(RawServer::answer(200, R"({"tls": true})")));
  HttpsRig rig;
  // The tunnel takes TLS on its own port and passes the plain bytes on to the server, so the
  // server can record what arrived after decryption.
  const int port = rig.tunnel(server.port());
  const std::string origin = "https://127.0.0.1:" + std::to_string(port);
  {
    // OpenSSL reads this variable to find its trusted authorities. The guard ends with the block,
    // so each block below starts from the original environment.
    EnvGuard trust("SSL_CERT_FILE", rig.authority().string());
    EXPECT_EQ(Remote(origin).json("/x"), Json({{"tls", true}}));
    // The certificate names 127.0.0.1, not localhost.
    EXPECT_REMOTE_ERROR(Remote("https://localhost:" + std::to_string(port)).json("/x"), 503,
                        UNREACHABLE);
  }
  {
    // Another authority than the one that signed the server's certificate.
    HttpsRig other;
    // The other rig's authority is a valid one but did not sign this certificate, so the handshake
    // must fail even though a trust file is present.
    EnvGuard trust("SSL_CERT_FILE", other.authority().string());
    EXPECT_REMOTE_ERROR(Remote(origin).json("/x"), 503, UNREACHABLE);
  }
  {
    // The system's authorities do not know the test authority either.
    EnvGuard trust("SSL_CERT_FILE", std::nullopt);
    EXPECT_REMOTE_ERROR(Remote(origin).json("/x"), 503, UNREACHABLE);
  }
  // Plain HTTP to the TLS port is a protocol failure.
  EXPECT_REMOTE_ERROR(Remote("http://127.0.0.1:" + std::to_string(port)).json("/x"), 503,
                      UNREACHABLE);
  // One request, from the trusted client; the refused ones never reached the server.
  EXPECT_EQ(server.requests().size(), 1u);
  // Host and Origin name the port the client connected to, the tunnel's, and not the port the
  // plain server listens on.
  EXPECT_EQ(server.requests()[0].header("Host"), "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(server.requests()[0].header("Origin"), origin);
}

// A 200 answer is not enough for user(): "authenticated" must be the boolean true. The text "yes"
// and a missing member are treated like false, and each gives a 401 made by the client itself.
TEST(Remote, UserNeedsAnAuthenticatedStatus) {
  const Json user{{"id", "u1"}, {"username", "ada"}};
  RawServer signed_in(replying(RawServer::answer(
      200, platform::json::line(Json{{"configured", true}, {"authenticated", true}, {"user", user}}))));
  EXPECT_EQ(Remote(signed_in.origin(), "t").user(), user);
  EXPECT_EQ(signed_in.requests()[0].request_line(), "GET /api/auth/status HTTP/1.1");

  for (const std::string body :
       {R"({"authenticated": false, "user": null})", R"({"authenticated": "yes"})", "{}"}) {
    SCOPED_TRACE(body);
    RawServer server(replying(RawServer::answer(200, body)));
    EXPECT_REMOTE_ERROR(Remote(server.origin()).user(), 401, "Sign in to the server first");
  }
}

TEST(Remote, RpcAndTool) {
  struct Case {
    std::string name;
    Json result;                          // the JSON-RPC result the server answers
    // Each case fills exactly one of these two members, and the one that is set decides which
    // check runs.
    std::optional<Json> value;            // what tool() gives
    std::optional<std::string> refusal;   // or the RemoteError 400 message
  };
  const Json error{{"code", "not_found"}, {"message", "Record not found"}, {"action", "x"}};
  // A result without structured content gives an empty object, not a failure. With isError set,
  // the message comes from the structured error if there is one, and otherwise a general text is
  // used.
  const Case cases[] = {
      {"object", {{"content", Json::array()}, {"structuredContent", {{"id", "r1"}}}},
       Json{{"id", "r1"}}, std::nullopt},
      {"list", {{"structuredContent", {{"records", {1, 2}}}}}, Json{{"records", {1, 2}}},
       std::nullopt},
      {"no structured content", {{"content", Json::array()}}, Json::object(), std::nullopt},
      {"tool error",
       {{"isError", true}, {"structuredContent", {{"error", error}}}},
       std::nullopt, "Record not found"},
      {"tool error without message", {{"isError", true}}, std::nullopt, "Tool failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(replying(RawServer::answer(
        200, platform::json::line(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", c.result}}))));
    Remote remote(server.origin(), "tok");
    if (c.value)
      EXPECT_EQ(remote.tool("read", Json{{"id", "r1"}}), *c.value);
    else
      EXPECT_REMOTE_ERROR(remote.tool("read", Json{{"id", "r1"}}), 400, *c.refusal);
    const RawRequest sent = server.requests().at(0);
    EXPECT_EQ(sent.request_line(), "POST /mcp HTTP/1.1");
    // The tool call is wrapped in a "tools/call" message, and the exact text fixes the order of
    // the members as well as their values.
    EXPECT_EQ(sent.body,
              R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "read", )"
              R"("arguments": {"id": "r1"}}})");
  }
  // A JSON-RPC error instead of a result, and an HTTP refusal of the endpoint.
  RawServer unknown(replying(RawServer::answer(
      200, R"({"jsonrpc": "2.0", "id": 1, "error": {"code": -32601, "message": "Method not found"}})")));
  // The HTTP status is 200 here, so the refusal comes from the JSON-RPC error inside the body and
  // is reported as 400.
  EXPECT_REMOTE_ERROR(Remote(unknown.origin()).tool("read", Json::object()), 400,
                      "Method not found");
  // rpc() is the lower level: it hands back the whole message, error included, and leaves the
  // judgement to the caller. The answer's id 1 is accepted although the request carried 2.
  EXPECT_EQ(Remote(unknown.origin()).rpc(Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "x"}}),
            Json::parse(R"({"jsonrpc": "2.0", "id": 1, "error": {"code": -32601, "message": "Method not found"}})"));
  RawServer refused(replying(RawServer::answer(401, R"({"error": "Authentication required", "code": "authentication_required"})")));
  // A refusal at the HTTP level keeps its own status, so a bad token shows as 401 and not as the
  // 400 of a failed tool.
  EXPECT_REMOTE_ERROR(Remote(refused.origin(), "old").tool("read", Json::object()), 401,
                      "Authentication required");
}

// Uses lstat() so that a symlink would report its own mode and not that of its target. The mask
// keeps the set-id and sticky bits too.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class TokenFiles : public ::testing::Test {
 protected:
  // Planned faults are kept outside the test object, so they are cleared before and after each
  // test. One left armed would otherwise break an unrelated test or the cleanup of the folder.
  void SetUp() override { fs::fault::reset(); }
  void TearDown() override { fs::fault::reset(); }
  TempDir dir;
};

TEST_F(TokenFiles, AtomicJsonMakesAPrivateFolderAndFile) {
  // Neither of the two nested folders exists yet, so the write has to create both.
  const auto folder = dir / "config" / "tessalin";
  const auto file = folder / "mcp-token.json";
  atomic_json(file, Json{{"server", "https://tsl.example"}, {"token", "t"}, {"note", "سلام"}});
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(testing::read_bytes(file),
            "{\"server\": \"https://tsl.example\", \"token\": \"t\", \"note\": "
            "\"\\u0633\\u0644\\u0627\\u0645\"}\n");
  // A replaced file that others could read becomes private, and nothing else is left beside it.
  ::chmod(file.c_str(), 0644);
  // Replacing the file must not carry over the looser mode set just above.
  atomic_json(file, Json{{"server", "https://tsl.example"}, {"token", "u"}});
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(testing::entries(folder), std::vector<std::string>{"mcp-token.json"});
}

// Counts the file system steps of one successful replacement, then repeats the replacement with a
// failure at each step in turn. Four rounds cover a single or lasting failure, with and without
// torn writes.
TEST_F(TokenFiles, AtomicJsonLeavesTheOldOrTheNewFileWhateverStepFails) {
  const auto file = dir / "state.json";
  const Json old_value{{"token", "old"}};
  const Json new_value{{"token", "new"}};
  atomic_json(file, old_value);
  fs::fault::reset();
  // The counted run replaces an existing file, just as the runs in the loop do, so the step
  // numbers mean the same in both.
  atomic_json(file, new_value);
  const std::uint64_t steps = fs::fault::operations();
  // Open, write, sync of the temporary, rename, sync of the folder at least.
  ASSERT_GE(steps, 5u);
  // Once, and from then on; a write that fails may first have written half its bytes.
  for (const bool persistent : {false, true}) {
    for (const bool torn : {false, true}) {
      for (std::uint64_t n = 1; n <= steps; ++n) {
        SCOPED_TRACE(std::to_string(n) + (persistent ? " and on" : " once") +
                     (torn ? ", torn" : ""));
        // Puts the old value back while no fault is armed, so each round starts from the same
        // state.
        atomic_json(file, old_value);
        // Starts the count at zero again. Without it the steps of the write just above would be
        // counted and step n would fall in the wrong place.
        fs::fault::reset();
        fs::fault::fail_at(n, persistent);
        fs::fault::torn_writes(torn);
        // Every step counts: a failed sync fails the write as a failed rename does.
        EXPECT_THROW(atomic_json(file, new_value), IoFailure);
        // Faults must be off before the file is read back, or a lasting failure could hit the
        // check itself.
        fs::fault::reset();
        const Json now = platform::json::parse(testing::read_bytes(file));
        // Both values are allowed because a step can fail after the rename: the call then throws
        // although the new content is already in place. A mixture or half a file would fail to
        // parse or compare unequal.
        EXPECT_TRUE(now == old_value || now == new_value) << now.dump();
        // The temporary file must be gone too, even when the failures go on after the first one.
        EXPECT_EQ(testing::entries(dir.path()), std::vector<std::string>{"state.json"});
      }
    }
  }
}

TEST_F(TokenFiles, ReadTokenFileChecksModesLinksAndOrigins) {
  const auto file = dir / "token.json";
  atomic_json(file, Json{{"server", "https://tsl.example/"}, {"token", "abc"}});

  struct ModeCase {
    mode_t mode;
    bool accepted;
  };
  // What counts is that group and others have no rights at all: 0610 is refused for a single
  // execute bit, while 0400 and 0700 pass because they concern the owner alone.
  for (const ModeCase& c : {ModeCase{0600, true}, ModeCase{0400, true}, ModeCase{0640, false},
                            ModeCase{0604, false}, ModeCase{0610, false}, ModeCase{0700, true}}) {
    SCOPED_TRACE(c.mode);
    ::chmod(file.c_str(), c.mode);
    if (c.accepted)
      EXPECT_EQ(read_token_file(file).at("token"), "abc");
    else
      EXPECT_THROW_KIND(read_token_file(file), PermissionDenied,
                        "MCP token file must have permissions 0600");
  }
  ::chmod(file.c_str(), 0600);

  // The file's server written with a trailing "/" belongs to the origin written without one.
  EXPECT_EQ(read_token_file(file, "https://tsl.example").at("server"), "https://tsl.example/");
  EXPECT_EQ(read_token_file(file, "https://tsl.example/").at("token"), "abc");
  // Another host, port or scheme makes a different server, and so does a different case in the
  // host name: the comparison does not fold letters.
  for (const std::string other : {"https://other.example", "https://tsl.example:8443",
                                  "https://TSL.example", "http://127.0.0.1:8080"}) {
    SCOPED_TRACE(other);
    EXPECT_THROW_KIND(read_token_file(file, other), PermissionDenied,
                      "Token file belongs to a different server");
  }
  // A file that names no server cannot be matched to an origin, so it is refused when one is asked
  // for and accepted when none is.
  const auto serverless = dir / "serverless.json";
  atomic_json(serverless, Json{{"token", "abc"}});
  EXPECT_THROW_KIND(read_token_file(serverless, "https://tsl.example"), PermissionDenied,
                    "Token file belongs to a different server");
  EXPECT_EQ(read_token_file(serverless).at("token"), "abc");

  // A link to the file, a link on the way to it, a missing file, a folder.
  std::filesystem::create_symlink(file, dir / "link.json");
  EXPECT_THROW_KIND(read_token_file(dir / "link.json"), InvalidRequest,
                    "Symlink paths are not accepted");
  std::filesystem::create_directory_symlink(dir.path(), dir / "folder-link");
  // The file itself is a regular one here; the link is the folder above it, so the check has to
  // look at each part of the path.
  EXPECT_THROW_KIND(read_token_file(dir / "folder-link" / "token.json"), InvalidRequest,
                    "Symlink paths are not accepted");
  EXPECT_THROW_KIND(read_token_file(dir / "missing.json"), InvalidRequest, "Expected a local file");
  EXPECT_THROW_KIND(read_token_file(dir.path()), InvalidRequest, "Expected a local file");

  // "~" is the home folder.
  EnvGuard home("HOME", dir.path().string());
  EXPECT_EQ(read_token_file("~/token.json").at("token"), "abc");

  // Not a JSON object.
  const auto listed = dir / "list.json";
  // The content is valid JSON and the mode is right, so the shape alone causes the refusal.
  atomic_json(listed, Json::array({"abc"}));
  EXPECT_THROW_KIND(read_token_file(listed), InvalidRequest, "MCP token file must hold a JSON object");
}

// The bridge reads whatever a server sends without dying: a member of the wrong type counts as a
// missing one, and the agent gets an answer to its line. (A tool name that was a number, an error
// message that was not text and a user id that was a number each ended remote-serve.)
TEST(RemoteServe, AnswersEveryLineWhateverShapeTheServersAnswersHave) {
  struct Case {
    const char* what;
    std::string tools;   // the answer to tools/list
    std::string call;    // the answer to tools/call
    std::string status;  // the answer to /api/auth/status
    std::string tool;    // the tool the agent calls
    Json expected;       // the tool result's structured content
  };
  // Mixes unusable entries (a number and a null as names, a bare number, a bare string) with two
  // proper ones, so the tool is found only if the bad entries are skipped one by one.
  const std::string listed = R"({"jsonrpc": "2.0", "id": 1, "result": {"tools": [{"name": 5},
      {"name": null}, 7, "read", {"name": "read"}, {"name": "secure_agent_status"}]}})";
  const std::string found = R"({"jsonrpc": "2.0", "id": 1, "result": {"structuredContent": {"id": "a"}}})";
  const std::string signed_in = R"({"authenticated": true, "user": {"id": "u1"}})";
  // Builds the expected error without an "action" member, which the check at the end removes from
  // the real answer.
  auto failed = [](const char* code, const char* message) {
    return Json{{"error", {{"code", code}, {"message", message}}}};
  };
  const Case cases[] = {
      {"names of other types are skipped", listed, found, signed_in, "read", Json{{"id", "a"}}},
      {"a list without the tool", R"({"result": {"tools": [7, "read", {"name": ["read"]}]}})", found,
       signed_in, "read", failed("permission_denied", "Tool outside this token scope")},
      {"a list refused with a message that is no text", R"({"error": {"message": 5}})", found,
       signed_in, "read", failed("invalid_request", "Tool list unavailable")},
      {"a list that is no object", R"([1, 2])", found, signed_in, "read",
       failed("invalid_request", "Tool list unavailable")},
      {"isError that is no boolean", listed,
       R"({"result": {"isError": "yes", "structuredContent": {"id": "b"}}})", signed_in, "read",
       Json{{"id", "b"}}},
      {"a call refused with a message that is no text", listed, R"({"error": {"message": ["x"]}})",
       signed_in, "read", failed("invalid_request", "Tool failed")},
      {"a tool error whose message is no text travels unchanged", listed,
       R"({"result": {"isError": true, "structuredContent": {"error": {"message": 5}}}})",
       signed_in, "read", Json{{"error", {{"message", 5}}}}},
      {"a user id that is a number", listed, found,
       R"({"authenticated": true, "user": {"id": 5}})", "secure_agent_status",
       failed("invalid_request", "Sign in to the server first")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawServer server([&c](RawServer&, int fd, const RawRequest& request) {
      // Requests outside the JSON-RPC endpoint get the status answer.
      std::string body = c.status;
      if (request.request_line().starts_with("POST /mcp")) {
        const Json message = platform::json::parse(request.body);
        const std::string method = message.value("method", std::string());
        // The initialize answer is the same well-formed one in each case, so a difference in
        // outcome comes from the list, the call or the status. Methods other than these two get
        // the case's call answer.
        body = method == "initialize"
                   ? std::string(R"({"jsonrpc": "2.0", "id": 1, "result": {"capabilities": {}}})")
                   : method == "tools/list" ? c.tools : c.call;
      }
      RawServer::write_all(fd, RawServer::answer(200, body));
    });
    TempDir dir;
    RemoteTools tools(Remote(server.origin(), "token"), dir / "cache");
    tools.socket_base = dir.path();
    // A raw string holds no line end of its own here, so each message is followed by a separate
    // newline: the bridge reads one message per line.
    std::istringstream in(
        R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {}})"
        "\n"
        R"({"jsonrpc": "2.0", "method": "notifications/initialized"})"
        "\n"
        R"({"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": ")" +
        std::string(c.tool) + R"(", "arguments": {}}})" + "\n");
    std::ostringstream out;
    // Returns once the input is used up, so the output is complete when it is read below.
    serve_lines(tools, in, out);
    std::istringstream lines(out.str());
    std::string first, second, more;
    ASSERT_TRUE(std::getline(lines, first));
    // Three lines go in and two answers come out: the notification has no id, so nothing may be
    // written for it.
    ASSERT_TRUE(std::getline(lines, second)) << out.str();
    EXPECT_FALSE(std::getline(lines, more)) << out.str();
    const Json answer = platform::json::parse(second);
    EXPECT_EQ(answer.at("id"), 2);
    const Json& result = answer.at("result");
    Json content = result.at("structuredContent");
    // Drops the advice text so that the comparison covers the code and the message. The type check
    // is needed because the error may have whatever shape the server gave it.
    if (content.contains("error") && content["error"].is_object()) content["error"].erase("action");
    EXPECT_EQ(content, c.expected) << second;
    // The flag must agree with the content. A server's "isError": "yes" is not a boolean and
    // counts as missing, so that case ends as a success.
    EXPECT_EQ(result.value("isError", false), c.expected.contains("error"));
  }
}

}  // namespace
}  // namespace tessalin
