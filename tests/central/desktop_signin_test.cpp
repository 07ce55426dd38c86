// The server's side of the desktop's browser sign-in: the callback check, the PKCE challenge, the
// bound on pending codes, and the exchange (spent once, a failed check leaves the code, a
// password change ends pending codes), also from many threads at once.

#include "tessalin/central/desktop_signin.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tessalin/accounts/accounts.hpp"
#include "tessalin/errors.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/web/desktop_handoff.hpp"
#include "tessalin/web/remote_auth.hpp"
#include "tests/support/support.hpp"

namespace tessalin {
namespace {

// Serves as the sign-up password of both tenants and as the current password in the
// password-change test, so these uses have to stay in step.
const std::string PASSWORD = "correct horse battery";
const std::string CALLBACK = "http://127.0.0.1:43123/auth/callback";

// A verifier the way the desktop makes one: 48 random bytes, 64 characters.
std::string new_verifier() {
  // 48 is a multiple of three, so the encoding comes out at 48 / 3 * 4 = 64 characters with no
  // padding. Each character is then in the set a verifier may use, and the length lies inside the
  // 43 to 128 that RFC 7636 allows.
  return platform::crypto::base64url_encode(platform::crypto::random_bytes(48));
}

// Runs the body and passes only if it throws Kind with exactly this message. An exception of an
// unrelated type isn't caught here and reaches the test framework. A body that returns normally is
// recorded as a non-fatal failure, so the checks after it still run.
template <class Kind, class Body>
void expect_failure(const Body& body, const std::string& message) {
  try {
    body();
    ADD_FAILURE() << "no failure, expected: " << message;
  } catch (const Kind& failure) {
    EXPECT_EQ(failure.message(), message);
  }
}

class DesktopSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    TenantsOptions options;
    options.warm = false;
    // The store reads time through wall_, so a test moves time forward by storing a larger value
    // instead of sleeping. The lambda holds this, so it must not be called once the fixture is
    // gone.
    options.clock.wall = [this] { return wall_.load(); };
    tenants_ = std::make_unique<Tenants>(dir_ / "data", std::move(options));
    tenants_->create_user("alice", PASSWORD);
    uid_ = tenants_->db().find_user("alice")->id;
  }
  // Looks the context up by the id that SetUp stored and dereferences it without a check, so it is
  // only usable once alice has been created.
  TenantContext& alice() { return *tenants_->context(uid_); }

  // Plays the desktop's first half: only the challenge is sent, while the verifier stays with the
  // caller for trade(). Each call makes a new state; 32 random bytes encode to 43 characters, the
  // length authorize accepts.
  Json ask(const std::string& verifier, const std::string& callback = CALLBACK) {
    const std::string state =
        platform::crypto::base64url_encode(platform::crypto::random_bytes(32));
    return authorize(*tenants_, alice(),
                     Json{{"redirect_uri", callback},
                          {"state", state},
                          {"code_challenge", challenge(verifier)}});
  }
  // Plays the desktop's second half. It goes through only with a code from ask(), the verifier
  // behind that code's challenge and the same callback; a test spoils one of the three to see it
  // refused.
  Json trade(const Json& code, const std::string& verifier,
             const std::string& callback = CALLBACK) {
    return tessalin::exchange(*tenants_,
                    Json{{"code", code}, {"code_verifier", verifier}, {"redirect_uri", callback}});
  }

  // Members are destroyed in reverse order, so the store goes before both the clock it reads and
  // the folder object it was given. Keep tenants_ declared after these two.
  testing::TempDir dir_;
  // A fixed start keeps the expiry sums exact. It is atomic because the parallel test runs
  // exchanges, which may read the clock, on eight threads.
  std::atomic<double> wall_{1.9e9};
  std::unique_ptr<Tenants> tenants_;
  std::string uid_;
};

TEST(DesktopHandoff, ChallengeIsTheS256OfTheVerifier) {
  // RFC 7636, appendix B.
  EXPECT_EQ(challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  const std::string verifier = new_verifier();
  EXPECT_EQ(verifier.size(), 64u);
  // A SHA-256 digest has 32 bytes, which make 43 characters of unpadded base64url whatever the
  // verifier's length.
  EXPECT_EQ(challenge(verifier).size(), 43u);
}

TEST(DesktopHandoff, OnlyTheExactLoopbackCallbackPasses) {
  // An accepted callback is returned unchanged.
  EXPECT_EQ(redirect_uri(CALLBACK), CALLBACK);
  EXPECT_EQ(redirect_uri("http://127.0.0.1:1/auth/callback"), "http://127.0.0.1:1/auth/callback");
  // Most rows change one part of an accepted callback. Ports 0 and 65536 lie just outside the
  // valid range, whose lower end, 1, passes above. The hexadecimal host and the upper-case scheme
  // are refused although a browser could take them for the same place: the text itself has to
  // match, not its meaning.
  for (const std::string bad : {
           "http://localhost:43123/auth/callback",
           "http://[::1]:43123/auth/callback",
           "http://127.0.0.1/auth/callback",
           "http://127.0.0.1:0/auth/callback",
           "http://127.0.0.1:65536/auth/callback",
           "http://127.0.0.1:/auth/callback",
           "https://127.0.0.1:43123/auth/callback",
           "http://127.0.0.1:43123/auth/callback/",
           "http://127.0.0.1:43123/auth/other",
           "http://127.0.0.1:43123/auth/callback?x=1",
           "http://127.0.0.1:43123/auth/callback?",
           "http://127.0.0.1:43123/auth/callback#top",
           "http://user@127.0.0.1:43123/auth/callback",
           "http://user:pw@127.0.0.1:43123/auth/callback",
           "http://127.0.0.2:43123/auth/callback",
           "http://0x7f.0.0.1:43123/auth/callback",
           "HTTP://127.0.0.1:43123/auth/callback",
           "/auth/callback",
           "",
       }) {
    SCOPED_TRACE(bad);
    expect_failure<InvalidRequest>([&] { redirect_uri(bad); }, "Invalid desktop callback");
  }
}

TEST_F(DesktopSignIn, AuthorizeChecksItsFieldsAndAnswersTheCode) {
  // 43 characters is the accepted length for both the state and the challenge; the table below
  // tries 42 and 44.
  const std::string good = std::string(43, 'a');
  struct Case {
    Json fields;
    std::string message;
  };
  // The empty object lacks all three fields yet gets the callback's message, so the callback is
  // checked before the other two. In the row that ends in a full stop the length is right, 42 + 1
  // = 43, and only the character is wrong.
  const std::vector<Case> cases = {
      {Json::object(), "Invalid desktop callback"},
      {{{"redirect_uri", 5}, {"state", good}, {"code_challenge", good}},
       "Invalid desktop callback"},
      {{{"redirect_uri", "http://localhost:1/auth/callback"}, {"state", good},
        {"code_challenge", good}},
       "Invalid desktop callback"},
      {{{"redirect_uri", CALLBACK}, {"code_challenge", good}}, "Invalid authorization request"},
      {{{"redirect_uri", CALLBACK}, {"state", std::string(42, 'a')}, {"code_challenge", good}},
       "Invalid authorization request"},
      {{{"redirect_uri", CALLBACK}, {"state", good}, {"code_challenge", std::string(44, 'a')}},
       "Invalid authorization request"},
      {{{"redirect_uri", CALLBACK}, {"state", good + "="}, {"code_challenge", good}},
       "Invalid authorization request"},
      {{{"redirect_uri", CALLBACK}, {"state", std::string(42, 'a') + "."},
        {"code_challenge", good}},
       "Invalid authorization request"},
      {{{"redirect_uri", CALLBACK}, {"state", good}, {"code_challenge", 7}},
       "Invalid authorization request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::json::line(c.fields));
    expect_failure<InvalidRequest>([&] { authorize(*tenants_, alice(), c.fields); }, c.message);
  }
  const Json fields = {{"redirect_uri", CALLBACK}, {"state", good}, {"code_challenge", good}};
  const Json answer = authorize(*tenants_, alice(), fields);
  EXPECT_EQ(answer.size(), 3u);
  EXPECT_TRUE(url_safe_text(answer.at("code").get<std::string>(), 43));
  EXPECT_EQ(answer.at("state"), good);
  EXPECT_EQ(answer.at("redirect_uri"), CALLBACK);
  // Only the code's digest is stored.
  const std::string code = answer.at("code");
  // The lookup takes the digest of the code and the current time. The row ties the code to its
  // user, challenge and callback, the things a later exchange is compared with.
  auto row = tenants_->db().find_code(digest(code), wall_.load());
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->user_id, uid_);
  EXPECT_EQ(row->challenge, good);
  EXPECT_EQ(row->redirect, CALLBACK);
  // The clock isn't moved between authorize and this line, so the sum is exact: 1,900,000,000 +
  // 120 = 1,900,000,120.
  EXPECT_DOUBLE_EQ(row->expires, wall_.load() + 120);
  // Looking up the code as the desktop holds it finds nothing, because the key is its digest.
  EXPECT_FALSE(tenants_->db().find_code(code, wall_.load()).has_value());
}

TEST_F(DesktopSignIn, TheEleventhPendingCodeIsRefusedUntilTheFirstExpire) {
  const std::string verifier = new_verifier();
  // All ten codes are made at the same reading of the clock, so they expire together.
  for (int i = 0; i < 10; ++i) ask(verifier);
  expect_failure<InvalidRequest>([&] { ask(verifier); },
                                 "Too many pending requests; try again in two minutes");
  // Another tenant is not held up by alice's codes.
  tenants_->create_user("bob", PASSWORD);
  TenantContext& bob = *tenants_->context(tenants_->db().find_user("bob")->id);
  const std::string good(43, 'b');
  EXPECT_NO_THROW(authorize(*tenants_, bob,
                            Json{{"redirect_uri", CALLBACK}, {"state", good},
                                 {"code_challenge", good}}));
  // 121 seconds is one more than a code's lifetime of 120, so none of the ten counts as pending
  // any more.
  wall_.store(wall_.load() + 121);
  EXPECT_NO_THROW(ask(verifier));
}

TEST_F(DesktopSignIn, AFailedExchangeLeavesTheCodeAndASuccessSpendsIt) {
  const std::string verifier = new_verifier();
  // One code serves every refused attempt below. If any of them spent it, the good exchange
  // further down would fail.
  const Json code = ask(verifier).at("code");
  const std::string expired = "Invalid or expired authorization code";
  // Malformed codes and verifiers.
  struct Case {
    Json code;
    Json verifier;
    std::string message;
  };
  // These rows fail on form, before any comparison with the stored code, and get a message of
  // their own. Verifier lengths 42 and 129 lie just outside 43 to 128; the last row has an allowed
  // length, 61, but holds a plus sign.
  const std::vector<Case> malformed = {
      {nullptr, verifier, "Invalid authorization code"},
      {"short", verifier, "Invalid authorization code"},
      {code.get<std::string>() + "x", verifier, "Invalid authorization code"},
      {code, nullptr, "Invalid authorization code"},
      {code, std::string(42, 'a'), "Invalid authorization code"},
      {code, std::string(129, 'a'), "Invalid authorization code"},
      {code, std::string(60, 'a') + "+", "Invalid authorization code"},
  };
  for (const Case& c : malformed) {
    expect_failure<PermissionDenied>(
        [&] {
          tessalin::exchange(*tenants_, Json{{"code", c.code}, {"code_verifier", c.verifier},
                                   {"redirect_uri", CALLBACK}});
        },
        c.message);
  }
  // A callback that fails the loopback check is an invalid request, not a denied permission, just
  // as in authorize.
  expect_failure<InvalidRequest>([&] { trade(code, verifier, "http://localhost:1/auth/callback"); },
                                 "Invalid desktop callback");
  // Well-formed but wrong: another verifier (of the allowed characters), another callback.
  expect_failure<PermissionDenied>([&] { trade(code, new_verifier()); }, expired);
  // The tilde is allowed in a verifier although base64url doesn't produce it. So this one passes
  // the check of form and is refused by the comparison, which the message shows.
  expect_failure<PermissionDenied>([&] { trade(code, std::string(43, '~')); }, expired);
  // This callback is valid in itself and differs only in its port, 43124 instead of 43123, so it
  // must equal the one stored with the code.
  expect_failure<PermissionDenied>(
      [&] { trade(code, verifier, "http://127.0.0.1:43124/auth/callback"); }, expired);
  // The right pair still works, once.
  const Json answer = trade(code, verifier);
  const std::string token = answer.at("token");
  EXPECT_EQ(answer.at("user").at("username"), "alice");
  EXPECT_FALSE(answer.at("user").contains("salt"));
  const Authenticated who = tenants_->authenticate(token);
  EXPECT_EQ(who.claims.at("kind"), "session");
  EXPECT_EQ(who.claims.at("label"), "Desktop browser sign-in");
  // 2,592,000 seconds are 30 days of 86,400 seconds, counted from the test's clock.
  EXPECT_DOUBLE_EQ(who.claims.at("expires").get<double>(), wall_.load() + 2592000);
  // A spent code gets the same message as a wrong verifier, so the answer doesn't tell the two
  // apart.
  expect_failure<PermissionDenied>([&] { trade(code, verifier); }, expired);
}

TEST_F(DesktopSignIn, ACodeExpiresAfterTwoMinutes) {
  const std::string verifier = new_verifier();
  const Json code = ask(verifier).at("code");
  // One second past the 120 that authorize stored as the lifetime.
  wall_.store(wall_.load() + 121);
  expect_failure<PermissionDenied>([&] { trade(code, verifier); },
                                   "Invalid or expired authorization code");
}

TEST_F(DesktopSignIn, APasswordChangeEndsPendingCodes) {
  const std::string verifier = new_verifier();
  const Json code = ask(verifier).at("code");
  // The clock stands still in this test, so the refusal that follows comes from the password
  // change and not from age. Its message also differs from the one for a spent or outdated code.
  alice().context().accounts.change_password(PASSWORD, "another good password");
  expect_failure<PermissionDenied>([&] { trade(code, verifier); }, "Authorization expired");
  // A code made after the change works.
  const Json fresh = ask(verifier).at("code");
  EXPECT_NO_THROW(trade(fresh, verifier));
}

TEST_F(DesktopSignIn, ACodeWhoseTokenCannotBeIssuedIsSpentAllTheSame) {
  // 100 MCP tokens: no session can be issued (none to evict).
  for (std::size_t i = 0; i < Tenants::MAX_TOKENS; ++i)
    tenants_->issue(alice(), "mcp", "agent", nullptr, Tenants::MCP_TOKEN_SECONDS);
  const std::string verifier = new_verifier();
  const Json code = ask(verifier).at("code");
  // This exchange gets past the code's checks and fails at the token limit. The next one gets the
  // message of a spent code, so the failure to issue a token doesn't put the code back.
  expect_failure<InvalidRequest>([&] { trade(code, verifier); }, "Revoke an existing token first");
  expect_failure<PermissionDenied>([&] { trade(code, verifier); },
                                   "Invalid or expired authorization code");
}

TEST_F(DesktopSignIn, ParallelExchangesOfOneCodeGiveExactlyOneToken) {
  // The race can fall out differently each time, so it is run five times, each with a new code.
  for (int round = 0; round < 5; ++round) {
    const std::string verifier = new_verifier();
    const Json code = ask(verifier).at("code");
    constexpr int THREADS = 8;
    std::atomic<int> tokens{0}, refused{0}, other{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
      // Each thread waits for go, so that the exchanges start close together instead of one after
      // the other as the threads are created. The captures by reference hold because all threads
      // are joined before the round ends.
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        // An exception that left a thread's function would end the whole process, so every kind is
        // caught and counted.
        try {
          trade(code, verifier);
          ++tokens;
        } catch (const PermissionDenied& failure) {
          if (failure.message() == "Invalid or expired authorization code")
            ++refused;
          else
            ++other;
        } catch (...) {
          ++other;
        }
      });
    }
    go.store(true);
    for (auto& thread : threads) thread.join();
    // The eight outcomes must split into one token, seven refusals as a spent code and nothing
    // else.
    EXPECT_EQ(tokens.load(), 1);
    EXPECT_EQ(refused.load(), THREADS - 1);
    EXPECT_EQ(other.load(), 0);
  }
}

}  // namespace
}  // namespace tessalin
