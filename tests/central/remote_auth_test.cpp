// The helpers that the central server and its clients share.

#include "tessalin/web/remote_auth.hpp"

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace tessalin {
namespace {

// Pins the exact results of four stateless helpers: hashing a string, checking a server address,
// taking a session token out of request headers, and checking a token's form. Each test stands
// alone and shares no state, so they can run in any order. The address and header tests walk
// tables whose rows pair an input with its expected result, so a new rule is covered by adding a
// row.
TEST(Digest, IsTheSha256HexOfTheUtf8Bytes) {
  EXPECT_EQ(digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A SHA-256 digest is 32 bytes, hence 64 hex digits however many bytes the character takes in
  // UTF-8.
  EXPECT_EQ(digest("é").size(), 64u);
}

// The result keeps the letter case and port as given; only a single final slash is removed, since
// two slashes count as a path and are refused.
TEST(ValidateUrl, AcceptsOriginsAndDropsTrailingSlashes) {
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {"https://tessalin.example", "https://tessalin.example"},
      {"https://tessalin.example/", "https://tessalin.example"},
      {"https://tessalin.example:8443/", "https://tessalin.example:8443"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"http://localhost:8080", "http://localhost:8080"},
      {"http://LOCALHOST", "http://LOCALHOST"},
      {"http://[::1]:9000/", "http://[::1]:9000"},
      {"HTTPS://Tessalin.Example", "HTTPS://Tessalin.Example"},
  };
  for (const auto& [origin, expected] : accepted) {
    SCOPED_TRACE(origin);
    EXPECT_EQ(validate_url(origin), expected);
  }
}

TEST(ValidateUrl, RefusesEverythingButAnOrigin) {
  const char* const shape = "Use a server origin without credentials, paths or query strings";
  const char* const https = "HTTPS is required except for loopback development";
  const std::vector<std::pair<std::string, const char*>> refused = {
      {"https://user:pw@tessalin.example", shape},
      {"https://user@tessalin.example", shape},
      {"https://tessalin.example/api", shape},
      {"https://tessalin.example//", shape},
      {"https://tessalin.example/?a=1", shape},
      {"https://tessalin.example?", shape},
      {"https://tessalin.example#top", shape},
      {"https://", shape},
      {"tessalin.example", shape},
      {"", shape},
      {"not a url at all", shape},
      {"http://tessalin.example", https},
      {"http://10.0.0.1:8080", https},
      {"http://127.0.0.2", https},
      {"http://localhost.example.com", https},
      {"ftp://127.0.0.1", https},
      {"ws://localhost", https},
  };
  for (const auto& [origin, message] : refused) {
    SCOPED_TRACE(origin);
    EXPECT_THROW_KIND(validate_url(origin), InvalidRequest, message);
  }
}

TEST(RequestToken, ReadsTheBearerHeaderOrTheOneCookie) {
  const std::string token(43, 'T');
  struct Case {
    const char* what;
    Headers headers;
    std::string expected;
  };
  // The "Bearer " prefix is matched with its case and one blank, and what follows is kept
  // untouched. Cookie pairs split at their first "=", so "=a=b" gives "a=b", and the blank before
  // ";" is trimmed. A repeated session cookie gives an empty token instead of picking one.
  const std::vector<Case> cases = {
      {"bearer", {{"Authorization", "Bearer " + token}}, token},
      {"header name in any case", {{"authorization", "Bearer abc"}}, "abc"},
      {"bearer wins over cookie",
       {{"Cookie", std::string(COOKIE) + "=cookie"}, {"Authorization", "Bearer header"}},
       "header"},
      {"lower-case scheme falls back to the cookie",
       {{"Authorization", "bearer header"}, {"Cookie", std::string(COOKIE) + "=cookie"}},
       "cookie"},
      {"two blanks keep the second", {{"Authorization", "Bearer  x"}}, " x"},
      {"basic is no token", {{"Authorization", "Basic abc"}}, ""},
      {"cookie among others",
       {{"Cookie", "a=1; " + std::string(COOKIE) + "=" + token + " ;b=2"}}, token},
      {"two cookies present none",
       {{"Cookie", std::string(COOKIE) + "=one; " + COOKIE + "=two"}}, ""},
      {"quoted value kept as written", {{"Cookie", std::string(COOKIE) + "=\"q\""}}, "\"q\""},
      {"value cut at the first =", {{"Cookie", std::string(COOKIE) + "=a=b"}}, "a=b"},
      {"similar name", {{"Cookie", std::string(COOKIE) + "x=1; x" + COOKIE + "=2"}}, ""},
      {"nothing", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(request_token(c.headers), c.expected);
  }
  // The rows above build their headers from COOKIE itself, so they would still pass after a
  // rename; this literal catches it.
  EXPECT_STREQ(COOKIE, "tsl_remote_session");
}

TEST(WellFormedToken, IsExactly43UrlSafeCharacters) {
  EXPECT_TRUE(well_formed_token(std::string(43, 'a')));
  // 26 + 10 letters, 4 digits and "_-Z" make 43.
  EXPECT_TRUE(well_formed_token("abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-Z"));
  EXPECT_FALSE(well_formed_token(std::string(42, 'a')));
  EXPECT_FALSE(well_formed_token(std::string(44, 'a')));
  // The suffix brings the length to 43, so only the character can cause the refusal.
  EXPECT_FALSE(well_formed_token(std::string(42, 'a') + "="));
  EXPECT_FALSE(well_formed_token(std::string(42, 'a') + "."));
}

}  // namespace
}  // namespace tessalin
