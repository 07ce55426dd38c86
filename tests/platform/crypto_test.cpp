/*
 * Checks digests, HMAC, random values, comparison and Base64 against known vectors, OpenSSL's
 * encoder and one another. Raw bytes travel in std::string, so inputs that contain a zero byte are
 * built with an explicit length. The decoders return an optional: refused text gives nullopt,
 * which differs from the empty string that empty input decodes to. Random output cannot be
 * compared with fixed values, so those tests look at length, alphabet, fixed bits and repeats.
 */
#include "tessalin/platform/crypto.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "tests/support/support.hpp"

namespace tessalin {
namespace {

namespace crypto = platform::crypto;

TEST(CryptoDigest, MatchesKnownVectors) {
  EXPECT_EQ(crypto::sha256_hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(crypto::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(crypto::sha256("abc").size(), 32u);
  // sha256 returns the 32 raw bytes and sha256_hex their 64 digits; this ties the two together.
  EXPECT_EQ(crypto::hex(crypto::sha256("abc")), crypto::sha256_hex("abc"));
  EXPECT_EQ(crypto::hex(crypto::sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // These 56 bytes do not fit one 64-byte block once padded: 56 + 1 marker byte + 8 length bytes
  // make 65. The digest therefore has to run over a second block.
  EXPECT_EQ(crypto::sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(CryptoHmac, MatchesKnownVectors) {
  struct Case {
    std::string name;
    std::string key;
    std::string data;
    std::string expected;
  };
  // HMAC pads a key shorter than the 64-byte block with zeros and hashes a longer one first. The
  // keys of 20, 4 and 0 bytes take the first way, the one of 131 bytes the second.
  const std::vector<Case> cases = {
      {"RFC 4231 case 1", std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"RFC 4231 case 2", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"empty key and data", "", "",
       "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
      {"key longer than a block", std::string(131, '\xaa'),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(crypto::hex(crypto::hmac_sha256(c.key, c.data)), c.expected);
  }
}

TEST(CryptoHex, WritesLowerCaseDigitsOfEveryByte) {
  EXPECT_EQ(crypto::hex(""), "");
  // The length 4 is needed because the string starts with a zero byte. Small bytes keep their
  // leading zero, so 0x0f gives "0f" and four bytes give eight digits.
  EXPECT_EQ(crypto::hex(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
}

// Compares ranges directly, so the locale has no say. "=" is not in the set, which makes padding
// in a token fail the test.
bool in_url_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

TEST(CryptoRandom, GivesTheAskedNumberOfFreshBytes) {
  EXPECT_EQ(crypto::random_bytes(0), "");
  EXPECT_EQ(crypto::random_bytes(1000).size(), 1000u);
  // Two 32-byte draws agreeing would mean the source is not random at all.
  EXPECT_NE(crypto::random_bytes(32), crypto::random_bytes(32));
}

TEST(CryptoRandom, TokensAreFortyThreeUrlSafeCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string token = crypto::token();
    SCOPED_TRACE(token);
    // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters without padding
    // (42 would hold just 252).
    EXPECT_EQ(token.size(), 43u);
    EXPECT_TRUE(std::all_of(token.begin(), token.end(), in_url_alphabet));
    const auto bytes = crypto::base64url_decode(token);
    // Must stop the test here, since the next line reads through the optional.
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), 32u);
    seen.insert(token);
  }
  // A set drops duplicates, so a repeated token would leave fewer than 20.
  EXPECT_EQ(seen.size(), 20u);
}

TEST(CryptoRandom, Uuid4HasTheVersionAndVariantBits) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string id = crypto::uuid4();
    SCOPED_TRACE(id);
    // Stops the test on a wrong length, because the fixed positions below are read without a
    // bounds check.
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t at = 0; at < id.size(); ++at) {
      if (at == 8 || at == 13 || at == 18 || at == 23) {
        EXPECT_EQ(id[at], '-');
      } else {
        EXPECT_TRUE((id[at] >= '0' && id[at] <= '9') || (id[at] >= 'a' && id[at] <= 'f'));
      }
    }
    // Position 14 holds the version digit. Position 19 carries the variant in its top two bits, 10
    // in binary, which leaves the digits 8, 9, a and b.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(CryptoCompare, EqualOnlyForTheSameBytes) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  // Includes pairs where one text is the start of the other, and a pair that differs only after a
  // zero byte, which a C string comparison would call equal.
  const std::vector<Case> cases = {
      {"", "", true},
      {"secret", "secret", true},
      {"secret", "secreT", false},
      {"Secret", "secret", false},
      {"secret", "secret ", false},
      {"", "x", false},
      {"abc", "", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(crypto::equal_constant_time(c.a, c.b), c.equal);
    // Swapped as well, so that a loop bounded by the length of one argument cannot pass: "secret"
    // against "secret " agrees over the first six bytes.
    EXPECT_EQ(crypto::equal_constant_time(c.b, c.a), c.equal);
  }
}

// OpenSSL's own encoder is the reference for the standard alphabet.
std::string reference_base64(const std::string& bytes) {
  // Four characters for each started group of three bytes, plus one for the zero that
  // EVP_EncodeBlock writes at the end. For 4 bytes that is 4 * 2 + 1 = 9.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  // The returned length leaves out the closing zero, so this cuts it off.
  out.resize(static_cast<std::size_t>(length));
  return out;
}

TEST(CryptoBase64, RoundTripsEveryLengthUpToSixtyFour) {
  // Lengths 0 to 64 cover the three possible remainders after groups of three, and so no padding,
  // one "=" and two.
  for (std::size_t length = 0; length <= 64; ++length) {
    SCOPED_TRACE(length);
    const std::string bytes = crypto::random_bytes(length);
    const std::string standard = crypto::base64_encode(bytes);
    EXPECT_EQ(standard, reference_base64(bytes));
    EXPECT_EQ(crypto::base64_decode(standard), bytes);

    // The expected URL-safe text is derived from the standard one by swapping two characters and
    // removing the padding, so "QQ==" becomes "QQ".
    std::string url = standard;
    std::replace(url.begin(), url.end(), '+', '-');
    std::replace(url.begin(), url.end(), '/', '_');
    url.erase(std::remove(url.begin(), url.end(), '='), url.end());
    EXPECT_EQ(crypto::base64url_encode(bytes), url);
    EXPECT_EQ(crypto::base64url_decode(url), bytes);
  }
}

TEST(CryptoBase64, UsesEachAlphabetsOwnCharacters) {
  // In groups of six bits these bytes read 62, 63, 62, 63, the two values on which the alphabets
  // differ.
  const std::string bytes("\xfb\xff\xbf", 3);
  EXPECT_EQ(crypto::base64_encode(bytes), "+/+/");
  EXPECT_EQ(crypto::base64url_encode(bytes), "-_-_");
  EXPECT_EQ(crypto::base64_decode("+/+/"), bytes);
  EXPECT_EQ(crypto::base64url_decode("-_-_"), bytes);
  EXPECT_EQ(crypto::base64_decode("QQ=="), "A");
  EXPECT_EQ(crypto::base64_decode("QUI="), "AB");
  EXPECT_EQ(crypto::base64url_decode("QQ"), "A");
  EXPECT_EQ(crypto::base64url_decode("QUI"), "AB");
  EXPECT_EQ(crypto::base64_decode(""), "");
  EXPECT_EQ(crypto::base64url_decode(""), "");
}

TEST(CryptoBase64, StandardDecoderRefusesAnythingButTheOneForm) {
  // Each value has one accepted spelling. "QQ==" is "A"; "QR==" would decode to the same byte if
  // the four unused bits of "R" were ignored, and "QUJ=" would likewise repeat "QUI=".
  const std::vector<std::string> refused = {
      "QQ",        // padding missing
      "QUI",       // padding missing
      "QQ=",       // length not a multiple of four
      "Q===",      // one character cannot hold a byte
      "====",      // padding only
      "QUJD=",     // padding after a whole group
      "QQ==QUJD",  // padding before the end
      "Q=Q=",      // padding inside a group
      "QR==",      // unused low bits set
      "QUJ=",      // unused low bits set
      "QUJD ",     // white space
      "QU JD",     // white space inside
      "QUJD\n",    // line feed
      "-_-_",      // URL-safe characters
      "QUJ*",      // outside both alphabets
      std::string("QU\0D", 4),
      "QUJDÉ===",  // non-ASCII
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_EQ(crypto::base64_decode(text), std::nullopt);
  }
}

TEST(CryptoBase64, UrlSafeDecoderRefusesAnythingButTheOneForm) {
  // A length that leaves one character over a multiple of four is refused, since 6 bits cannot
  // fill a byte; two or three left over are fine if their unused bits are zero.
  const std::vector<std::string> refused = {
      "QQ==",    // padding
      "QUI=",    // padding
      "Q",       // one character cannot hold a byte
      "QUJDQ",   // five characters leave one over
      "QR",      // unused low bits set
      "QUJ",     // unused low bits set
      "+/+/",    // standard-alphabet characters
      "QU JD",   // white space
      "QUJD\n",  // line feed
      "QUJ.",    // outside both alphabets
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_EQ(crypto::base64url_decode(text), std::nullopt);
  }
}

}  // namespace
}  // namespace tessalin
