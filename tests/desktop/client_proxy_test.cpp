// The desktop host's proxy against a server of the test's own: a successful GET's body passed on
// as it arrives (byte for byte, with the headers the host passes on and the server's length), a
// server that cuts its answer mid-body (the browser sees a cut answer, never a complete one), and
// the answers that stay as they were (a failure before the body, a refusal, an answer without a
// length, one over the client's limit).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tessalin/desktop/client.hpp"
#include "tests/desktop/raw_server.hpp"
#include "tests/support/support.hpp"
#include "tests/web/web_client.hpp"

namespace tessalin {
namespace {

using namespace testing;

// A body of `size` bytes that differ from place to place, so that a lost or moved piece shows.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t state = 12345;
  for (char& c : bytes) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

// The value of a header line of a raw answer's head, "" when absent.
std::string head_value(const std::string& answer, const std::string& name) {
  const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
  const std::string start = "\r\n" + name + ": ";
  const std::size_t at = head.find(start);
  if (at == std::string::npos) return {};
  const std::size_t value = at + start.size();
  return head.substr(value, head.find("\r\n", value) - value);
}

const std::size_t LARGE = 5 * 1048576 + 12345;  // several pieces and a short last one

class ClientProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    raw_ = std::make_unique<RawServer>([this](RawServer&, int fd, const RawRequest& request) {
      const std::string target = request.request_line().substr(4, request.request_line().rfind(' ') - 4);
      if (target == "/api/vault") {
        RawServer::write_all(fd, RawServer::answer(
                                     200, body_,
                                     "Content-Type: application/json; charset=utf-8\r\n"
                                     "Set-Cookie: seen=1; Path=/; Secure; HttpOnly\r\n"
                                     "Location: /elsewhere\r\nX-Internal: dropped\r\n"));
      } else if (target == "/api/untyped") {
        RawServer::write_all(fd, RawServer::answer(200, body_));
      } else if (target == "/api/cut") {
        // The length promises the whole body; half of it comes before the connection ends.
        RawServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(LARGE) +
                                     "\r\nConnection: close\r\n\r\n" + body_.substr(0, LARGE / 2));
      } else if (target == "/api/cut-small") {
        RawServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"rec");
      } else if (target == "/api/head-only") {
        RawServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
      } else if (target == "/api/unsized") {
        // An answer that ends with its connection, as HTTP/1.0 allows.
        RawServer::write_all(fd, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body_);
      } else if (target == "/api/missing") {
        RawServer::write_all(fd, RawServer::answer(404, R"({"error": "Record not found"})",
                                                   "Content-Type: application/json\r\n"));
      } else if (target == "/api/empty") {
        RawServer::write_all(fd, RawServer::answer(204, ""));
      }
    });
    host_ = std::make_unique<ClientServer>(raw_->origin(), dir_ / "cache", 0);
    host_->host()->limits.max_response = 2 * LARGE;
    host_->start();
    cookie_ = host_->host()->cookie_name + "=" + host_->host()->remember(std::string(43, 't'));
  }
  void TearDown() override {
    host_->close();
    host_.reset();
    raw_.reset();
  }

  std::string get(const std::string& target) {
    return raw_exchange(host_->port(),
                        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                            std::to_string(host_->port()) + "\r\nCookie: " + cookie_ +
                            "\r\nConnection: close\r\n\r\n",
                        std::chrono::milliseconds(20000));
  }

  TempDir dir_;
  const std::string body_ = pattern(LARGE);
  std::unique_ptr<RawServer> raw_;
  std::unique_ptr<ClientServer> host_;
  std::string cookie_;
};

TEST_F(ClientProxy, ALargeAnswerArrivesByteForByteWithTheHeadersPassedOn) {
  const std::string answer = get("/api/vault");
  EXPECT_EQ(raw_status(answer), 200);
  EXPECT_EQ(head_value(answer, "Content-Length"), std::to_string(LARGE));
  EXPECT_EQ(head_value(answer, "Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(head_value(answer, "Set-Cookie"), "seen=1; Path=/; HttpOnly");
  EXPECT_EQ(head_value(answer, "Location"), "/elsewhere");
  EXPECT_EQ(head_value(answer, "X-Internal"), "");
  EXPECT_EQ(head_value(answer, "X-Content-Type-Options"), "nosniff");
  const std::string body = raw_body(answer);
  EXPECT_EQ(body.size(), LARGE);
  EXPECT_TRUE(body == body_) << "the body differs from the server's";
  // The server was asked with the token the cookie's handle stands for.
  const std::vector<RawRequest> asked = raw_->requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].header("Authorization"), "Bearer " + std::string(43, 't'));

  const std::string untyped = get("/api/untyped");
  EXPECT_EQ(head_value(untyped, "Content-Type"), JSON_TYPE);
  EXPECT_TRUE(raw_body(untyped) == body_);
}

TEST_F(ClientProxy, AnAnswerCutAfterItsFirstBytesReachesTheBrowserCut) {
  struct Row {
    std::string target;
    std::size_t promised;
    std::size_t at_most;  // body bytes the browser may see
  };
  for (const Row& row : std::vector<Row>{{"/api/cut", LARGE, LARGE / 2}, {"/api/cut-small", 100, 5}}) {
    SCOPED_TRACE(row.target);
    const std::string answer = get(row.target);
    EXPECT_EQ(raw_status(answer), 200);
    EXPECT_EQ(head_value(answer, "Content-Length"), std::to_string(row.promised));
    const std::string body = raw_body(answer);
    EXPECT_LE(body.size(), row.at_most);
    EXPECT_LT(body.size(), row.promised);
    EXPECT_EQ(body, (row.target == "/api/cut" ? body_ : std::string("{\"rec")).substr(0, body.size()));
  }
}

TEST_F(ClientProxy, OtherAnswersAreAnsweredWholeAsBefore) {
  struct Row {
    std::string target;
    int status;
    std::string body;  // "" with `whole`: the pattern body
    bool whole;
    std::string type;
  };
  const std::string unreachable = R"({"error": "Cannot reach the configured server"})";
  for (const Row& row : std::vector<Row>{
           {"/api/head-only", 503, unreachable, false, JSON_TYPE},
           {"/api/missing", 404, R"({"error": "Record not found"})", false, "application/json"},
           {"/api/empty", 204, "", false, JSON_TYPE},
           {"/api/unsized", 200, "", true, "text/plain"},
       }) {
    SCOPED_TRACE(row.target);
    const std::string answer = get(row.target);
    EXPECT_EQ(raw_status(answer), row.status);
    EXPECT_EQ(head_value(answer, "Content-Type"), row.type);
    const std::string body = raw_body(answer);
    EXPECT_TRUE(body == (row.whole ? body_ : row.body)) << body.substr(0, 200);
    EXPECT_EQ(head_value(answer, "Content-Length"), std::to_string(body.size()));
  }
  // Past the client's limit the answer is refused before anything is passed on.
  host_->host()->limits.max_response = LARGE - 1;
  const std::string over = get("/api/vault");
  EXPECT_EQ(raw_status(over), 413);
  EXPECT_EQ(raw_body(over), R"({"error": "Server response exceeds the client limit"})");
}

}  // namespace
}  // namespace tessalin
