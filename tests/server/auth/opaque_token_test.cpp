/*
 * Tests opaque tokens: new_opaque_token produces 32 bytes written as 43 unpadded base64url
 * characters, is_opaque_token accepts only that canonical shape, opaque_token_digest turns a token
 * into lower-case hex SHA-256, and constant_time_equal compares such digests. The strict base64url
 * codec under them is checked on its own, both decoding and re-encoding.
 */
#include "auth/opaque_token.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace talvora::server::auth {
namespace {

TEST(OpaqueToken, NewTokensAreDistinct32ByteBase64url) {
  std::set<std::string> seen;
  // A thousand tokens must all differ; at 256 bits each, a repeat by chance is vanishingly
  // unlikely.
  for (int i = 0; i < 1000; ++i) {
    const auto token = new_opaque_token();
    ASSERT_TRUE(token);
    ASSERT_EQ(token->size(), opaque_token_chars);
    ASSERT_TRUE(is_opaque_token(*token)) << *token;
    ASSERT_EQ(base64url_decode(*token)->size(), opaque_token_bytes);
    seen.insert(*token);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(OpaqueToken, DigestIsLowerCaseHexSha256) {
  EXPECT_EQ(opaque_token_digest("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(opaque_token_digest(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(OpaqueToken, Shape) {
  const std::string good(43, 'A');
  struct Case {
    const char* what;
    std::string text;
    bool shaped;
  };
  // 32 bytes are 256 bits but 43 characters carry 258, so the last character's two low bits must
  // be zero: '_' (63) sets them and is refused, while 'A' (0) does not.
  const Case cases[] = {
      {"43 characters", good, true},
      {"URL alphabet", std::string(41, 'A') + "-_", false},  // stray bits in the last one
      {"URL alphabet, canonical end", std::string(40, 'A') + "-_A", true},
      {"42 characters", good.substr(1), false},
      {"44 characters", good + "A", false},
      {"padded", good + "=", false},
      {"standard alphabet", std::string(41, 'A') + "+A", false},
      {"white space", std::string(42, 'A') + " ", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(is_opaque_token(c.text), c.shaped);
  }
}

TEST(OpaqueToken, StrictBase64url) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  // A one-byte remainder uses two characters, and the second must have its low four bits clear:
  // 'g' does and 'h' does not. A lone character encodes no whole byte, and padding, the standard
  // alphabet and white space are all refused.
  const Case cases[] = {
      {"", std::string()},
      {"Zg", "f"},
      {"Zm8", "fo"},
      {"Zm9v", "foo"},
      {"-_8", "\xfb\xff"},
      {"Zg==", std::nullopt},
      {"Zm8=", std::nullopt},
      {"Zh", std::nullopt},  // stray bits: not the canonical text of any
                             // bytes
      {"Z", std::nullopt},
      {"+/8", std::nullopt},
      {" Zg", std::nullopt},
      {"Zg\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64url_decode(c.text), c.bytes);
    if (c.bytes) EXPECT_EQ(base64url_encode(*c.bytes), c.text);
  }
}

TEST(OpaqueToken, ConstantTimeEqual) {
  const std::string digest = opaque_token_digest("token");
  std::string flipped = digest;
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  EXPECT_TRUE(constant_time_equal(digest, opaque_token_digest("token")));
  EXPECT_FALSE(constant_time_equal(digest, flipped));
  // Inputs of different lengths compare unequal instead of failing, and two empty inputs compare
  // equal.
  EXPECT_FALSE(constant_time_equal(digest, digest.substr(0, 63)));
  EXPECT_FALSE(constant_time_equal(digest, ""));
  EXPECT_TRUE(constant_time_equal("", ""));
}

}  // namespace
}  // namespace talvora::server::auth
