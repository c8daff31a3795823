// Version precedence, the signed version in a trusted comment, and strict manifest reading.
#include <gtest/gtest.h>

#include "updater/manifest.hpp"
#include "updater/semver.hpp"
#include "updater/updater.hpp"

namespace talvora::updater {
namespace {

// Each adjacent pair must parse and compare strictly lower, so the chain shows that numeric
// identifiers compare as numbers ("beta.2" < "beta.11"), that a longer prerelease outranks its
// prefix, and that any prerelease ranks below its release.
TEST(SemVer, OrdersByPrecedence) {
  // Each version is lower than the next one.
  const char* ascending[] = {"1.9.9",        "2.2.0-alpha",   "2.2.0-alpha.1", "2.2.0-alpha.beta",
                             "2.2.0-beta.2", "2.2.0-beta.11", "2.2.0-rc.1",    "2.2.0",
                             "2.2.1",        "2.10.0",        "10.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = SemVer::parse(ascending[i]);
    auto b = SemVer::parse(ascending[i + 1]);
    // ASSERT stops the test before the dereferences below can touch a failed parse.
    ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
    EXPECT_LT(*a, *b) << ascending[i] << " < " << ascending[i + 1];
  }
  // Build metadata after '+' is ignored when comparing.
  EXPECT_EQ(*SemVer::parse("2.2.0+build.7"), *SemVer::parse("2.2.0"));
}

TEST(SemVer, RefusesWhatIsNotASemanticVersion) {
  // Rejected forms include missing or extra parts, leading zeros in a core or numeric prerelease
  // part, empty identifiers, a 'v' prefix and surrounding whitespace.
  for (const char* text : {"", "2.2", "2.2.0.1", "02.2.0", "2.2.0-", "2.2.0-01", "2.2.0+", "v2.2.0",
                           "2.2.x", "2.2.0-a..b", " 2.2.0", "-1.0.0"}) {
    EXPECT_FALSE(SemVer::parse(text)) << text;
  }
}

TEST(TrustedComment, NamesOneVersion) {
  struct Case {
    const char* comment;
    std::optional<std::string> version;
  };
  // The key may appear anywhere, separated by space or tab; a missing key, a repeated key, or a
  // key that only ends in "version" yields no version.
  const Case cases[] = {
      {"version:2.3.0\tfile:talvora-2.3.0-linux-x86_64.tar.gz", "2.3.0"},
      {"timestamp:1700000000 file:x version:2.3.0-rc.1", "2.3.0-rc.1"},
      {"timestamp:1700000000\tfile:x\thashed", std::nullopt},
      {"version:2.3.0 version:2.4.0", std::nullopt},
      {"myversion:2.3.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(trusted_comment_version(c.comment), c.version) << c.comment;
}

TEST(Manifest, ReadsStrictly) {
  const std::string entry =
      R"("linux-x86_64": {"url": "https://h/p.tar.gz", "signature": "dGVzdA=="})";
  auto good = parse_manifest(
      R"({"version": "2.3.0", "notes": "n", "pub_date": "d", "platforms": {)" + entry + "}}");
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->version.to_string(), "2.3.0");
  // The signature comes back base64-decoded, not as the raw field text.
  EXPECT_EQ(good->signature, "test");
  EXPECT_EQ(good->url, "https://h/p.tar.gz");

  struct Case {
    std::string text;
    const char* error;
  };
  // Each text must fail, and the error must name the specific reason, not just report failure.
  const Case cases[] = {
      {"not json", "malformed"},
      {R"({"version": "2.3.0", "version": "2.4.0", "platforms": {)" + entry + "}}",
       "duplicate field `version`"},
      {R"({"version": "2.3", "platforms": {)" + entry + "}}", "not a semantic version"},
      {R"({"version": 3, "platforms": {)" + entry + "}}", "no version"},
      {R"({"version": "2.3.0", "notes": 1, "platforms": {)" + entry + "}}", "notes"},
      {R"({"version": "2.3.0", "platforms": {"darwin-x86_64": {}}})",
       "offers no package for linux-x86_64"},
      {R"({"version": "2.3.0", "platforms": {"linux-x86_64": {"url": "https://h/p"}}})",
       "no signature"},
      {R"({"version": "2.3.0", "platforms": {"linux-x86_64": {"url": "https://h/p", "signature": "%%"}}})",
       "not base64"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_manifest(c.text);
    ASSERT_FALSE(parsed) << c.text;
    // A substring match lets error messages carry extra context such as the offending value.
    EXPECT_NE(parsed.error().find(c.error), std::string::npos) << parsed.error();
  }
}

}  // namespace
}  // namespace talvora::updater
