/*
 * Checks the e-mail helpers: normalize_email trims white space and lower-cases ASCII letters only,
 * checked_email normalises and then refuses implausible addresses with a bad_request error, and
 * is_plausible_email is tested against a table of accepted and refused spellings.
 */
#include "auth/email.hpp"

#include <gtest/gtest.h>

#include <string>

namespace talvora::server::auth {
namespace {

TEST(Email, NormalisesSpellingToOneForm) {
  EXPECT_EQ(normalize_email("  Alice.Smith@Example.COM \t\n"), "alice.smith@example.com");
  EXPECT_EQ(normalize_email("ZOË@EXAMPLE.TEST"), "zoË@example.test");  // ASCII letters only
  // The surrounding spaces are trimmed before the plausibility check, so they do not get the
  // address refused.
  const auto checked = checked_email(" Bob@Example.Test ");
  ASSERT_TRUE(checked);
  EXPECT_EQ(*checked, "bob@example.test");
  const auto refused = checked_email("not an address");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::bad_request("invalid e-mail address"));
}

TEST(Email, PlausibleAddresses) {
  struct Case {
    std::string address;
    bool plausible;
  };
  // 254 bytes is the longest accepted address (64 + 1 + 189), and one more b refuses it. Also
  // refused are white space, control characters, DEL, an empty local part or domain, a second @,
  // leading, trailing or doubled dots in the domain, and invalid UTF-8. The NUL case passes an
  // explicit length of 18 so the string keeps its NUL.
  const Case cases[] = {
      {"a@b", true},
      {"first.last+tag@mail.example.co.uk", true},
      {"zoë@exämple.de", true},
      {std::string(64, 'a') + "@" + std::string(189, 'b'), true},   // 254 bytes
      {std::string(64, 'a') + "@" + std::string(190, 'b'), false},  // 255 bytes
      {"", false},
      {"alice", false},
      {"@example.com", false},
      {"alice@", false},
      {"alice@@example.com", false},
      {"alice@example@com", false},
      {"alice smith@example.com", false},
      {"alice@exam\tple.com", false},
      {"alice@example.com\r\n", false},
      {std::string("alice\0@example.com", 18), false},
      {"alice@example.com\x7f", false},
      {"alice@.example.com", false},
      {"alice@example.com.", false},
      {"alice@example..com", false},
      {"\xff\xfe@example.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(is_plausible_email(c.address), c.plausible);
  }
}

}  // namespace
}  // namespace talvora::server::auth
