// The guarded fetch: which addresses count as public, and what fetch_page does against a real
// local peer (fetch_peer.py on 127.0.0.1 and 127.0.0.2) with redirects, bad schemes, oversize
// and stalled bodies.
#include "content/fetch.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "content/address_policy.hpp"
#include "content/job_post.hpp"
#include "support/eventually.hpp"
#include "support/scoped_process.hpp"
#include "support/temp_dir.hpp"

namespace talvora::server::content {
namespace {

TEST(ContentAddressPolicy, PublicOnlyInEveryForm) {
  const struct {
    const char* address;
    bool is_public;
  } cases[] = {
      {"93.184.216.34", true},
      {"8.8.8.8", true},
      {"0.0.0.0", false},
      {"0.255.255.255", false},
      {"1.0.0.0", true},
      {"9.255.255.255", true},
      {"10.0.0.0", false},
      {"10.255.255.255", false},
      {"11.0.0.0", true},
      {"100.63.255.255", true},
      {"100.64.0.0", false},
      {"100.127.255.255", false},
      {"100.128.0.0", true},
      {"126.255.255.255", true},
      {"127.0.0.1", false},
      {"127.255.255.254", false},
      {"128.0.0.0", true},
      {"169.253.255.255", true},
      {"169.254.169.254", false},
      {"169.255.0.0", true},
      {"172.15.255.255", true},
      {"172.16.0.0", false},
      {"172.31.255.255", false},
      {"172.32.0.0", true},
      {"192.0.0.1", false},
      {"192.0.2.1", false},
      {"192.0.3.0", true},
      {"192.88.99.1", false},
      {"192.167.255.255", true},
      {"192.168.0.1", false},
      {"192.169.0.0", true},
      {"198.17.255.255", true},
      {"198.18.0.0", false},
      {"198.19.255.255", false},
      {"198.20.0.0", true},
      {"198.51.100.7", false},
      {"203.0.113.7", false},
      {"223.255.255.255", true},
      {"224.0.0.1", false},
      {"239.255.255.255", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      {"::", false},
      {"::1", false},
      {"::127.0.0.1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:10.1.2.3", false},
      {"::ffff:169.254.169.254", false},
      {"::ffff:8.8.8.8", true},
      {"64:ff9b::7f00:1", false},
      {"64:ff9b::808:808", true},
      {"64:ff9b:1::1", false},
      {"2002:7f00:1::1", false},
      {"2002:c0a8:101::1", false},
      {"2002:808:808::1", true},
      {"2606:4700::1111", true},
      {"2001:4860:4860::8888", true},
      {"2001::1", false},
      {"2001:1ff:ffff::1", false},
      {"2001:db8::1", false},
      {"3fff::1", false},
      {"3ffe::1", true},
      {"1fff:ffff::1", false},
      {"4000::1", false},
      {"100::1", false},
      {"fc00::1", false},
      {"fdff:ffff::1", false},
      {"fe80::1", false},
      {"febf::1", false},
      {"fec0::1", false},
      {"ff02::1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_public_address(c.address), c.is_public) << c.address;
  }
  EXPECT_EQ(is_public_address("localhost"), std::nullopt);
  EXPECT_EQ(is_public_address("127.1"), std::nullopt);
}

// fetch_peer.py, started once for the test program and stopped by its PID at the end.
class ContentFetch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new talvora::test::TempDir();
    const std::string ports_file = (dir_->path() / "ports").string();
    const std::string certificate = (dir_->path() / "cert.pem").string();
    const std::string key = (dir_->path() / "key.pem").string();
    ASSERT_EQ(talvora::test::run_command({"openssl", "req", "-x509", "-newkey", "rsa:2048",
                                          "-nodes", "-subj", "/CN=127.0.0.1", "-days", "1",
                                          "-keyout", key, "-out", certificate})
                  .exit_code,
              0);
    talvora::test::SpawnOptions options;
    options.output_file = ports_file;
    options.end_with_parent = true;
    peer_ = new talvora::test::ScopedProcess(talvora::test::ScopedProcess::spawn(
        {"/usr/bin/python3", TALVORA_CONTENT_TEST_DIR "/fetch_peer.py", certificate, key},
        options));
    ASSERT_TRUE(talvora::test::eventually([&] {
      std::ifstream in(ports_file);
      return static_cast<bool>(in >> port_ >> second_port_ >> tls_port_);
    }));
  }

  static void TearDownTestSuite() {
    delete peer_;  // stops it
    delete dir_;
  }

  static std::string url(const std::string& path, const char* host = "127.0.0.1") {
    const int port = std::string_view(host) == "127.0.0.2" ? second_port_ : port_;
    return "http://" + std::string(host) + ":" + std::to_string(port) + path;
  }

  static inline talvora::test::TempDir* dir_ = nullptr;
  static inline talvora::test::ScopedProcess* peer_ = nullptr;
  static inline int port_ = 0;
  static inline int second_port_ = 0;
  static inline int tls_port_ = 0;  // a self-signed certificate
};

FetchPolicy private_allowed() {
  FetchPolicy policy;
  policy.allow_private = true;
  return policy;
}

FetchPolicy only_first_peer() {
  FetchPolicy policy;
  policy.allowed_addresses = {"127.0.0.1"};
  return policy;
}

TEST_F(ContentFetch, PolicyTable) {
  FetchPolicy impatient = private_allowed();
  impatient.connect_timeout = std::chrono::seconds(2);
  impatient.total_timeout = std::chrono::seconds(4);
  impatient.low_speed_time = std::chrono::seconds(1);
  FetchPolicy both_peers = only_first_peer();
  both_peers.allowed_addresses.push_back("127.0.0.2");

  const std::string page = url("/page");
  const std::string to_second = url("/redirect?to=" + url("/page", "127.0.0.2"));
  const struct {
    const char* name;
    std::string url;
    FetchPolicy policy;
    std::optional<Error::Kind> error;  // nullopt: the page is fetched
  } cases[] = {
      {"loopback, default policy", page, FetchPolicy{}, Error::Kind::forbidden},
      {"loopback, private allowed", page, private_allowed(), std::nullopt},
      {"IPv6 loopback", "http://[::1]:" + std::to_string(port_) + "/page", FetchPolicy{},
       Error::Kind::forbidden},
      {"localhost by name", "http://localhost:" + std::to_string(port_) + "/page", FetchPolicy{},
       Error::Kind::forbidden},
      {"ftp", "ftp://127.0.0.1:" + std::to_string(port_) + "/", private_allowed(),
       Error::Kind::bad_request},
      {"file", "file:///etc/passwd", private_allowed(), Error::Kind::bad_request},
      {"gopher", "gopher://127.0.0.1:" + std::to_string(port_) + "/", private_allowed(),
       Error::Kind::bad_request},
      {"no scheme", "127.0.0.1/page", private_allowed(), Error::Kind::bad_request},
      {"redirect to a refused address", to_second, only_first_peer(), Error::Kind::forbidden},
      {"the same redirect, both allowed", to_second, both_peers, std::nullopt},
      {"redirect to file", url("/redirect?to=file:///etc/passwd"), private_allowed(),
       Error::Kind::bad_request},
      {"redirect to gopher", url("/redirect?to=gopher://127.0.0.1/"), private_allowed(),
       Error::Kind::bad_request},
      {"redirect loop", url("/loop"), private_allowed(), Error::Kind::bad_request},
      {"endless body", url("/endless"), private_allowed(), Error::Kind::too_large},
      {"announced oversize body", url("/announced-huge"), private_allowed(),
       Error::Kind::too_large},
      {"stall after the headers", url("/stall"), impatient, Error::Kind::unavailable},
      {"unverified certificate", "https://127.0.0.1:" + std::to_string(tls_port_) + "/page",
       private_allowed(), Error::Kind::unavailable},
      {"not found", url("/status/404"), private_allowed(), Error::Kind::not_found},
      {"server error", url("/status/500"), private_allowed(), Error::Kind::unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<FetchedPage> result = fetch_page(c.url, c.policy);
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << result->body.substr(0, 200);
      EXPECT_EQ(result.error().kind, *c.error) << result.error().message;
      EXPECT_FALSE(result.error().message.empty());
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(result->status, 200);
      EXPECT_EQ(result->body.find("hello from the peer") != std::string::npos, true);
      EXPECT_EQ(result->content_type, "text/html; charset=utf-8");
    }
  }
}

TEST_F(ContentFetch, ReportsTheFinalUrlAndLimitsTheBody) {
  const std::string target = url("/page", "127.0.0.2");
  FetchPolicy policy = private_allowed();
  const Result<FetchedPage> redirected = fetch_page(url("/redirect?to=" + target), policy);
  ASSERT_TRUE(redirected.has_value()) << redirected.error().message;
  EXPECT_EQ(redirected->url, target);

  policy.max_body_bytes = 20;  // the page is 70 bytes, sent with its length
  const Result<FetchedPage> small = fetch_page(url("/page"), policy);
  ASSERT_FALSE(small.has_value());
  EXPECT_EQ(small.error().kind, Error::Kind::too_large);
}

// The whole of /api/scrape-job's work: fetch, then read the page by its content type.
TEST_F(ContentFetch, ReadsJobPostsByContentType) {
  const std::string job =
      "%3Cmeta%20property%3D%22og%3Asite_name%22%20content%3D%22Acme%22%3E"
      "%3Cp%3EWrite%20C%2B%2B%3C%2Fp%3E";
  const struct {
    const char* name;
    std::string url;
    std::optional<JobPost> post;  // nullopt: refused as no job post
  } cases[] = {
      {"html, url with spaces around",
       "  " + url("/typed?type=text/html;charset=utf-8&body=" + job) + "\n",
       JobPost{"Acme", "Write C++"}},
      {"no content type", url("/typed?type=&body=" + job), JobPost{"Acme", "Write C++"}},
      {"an image", url("/typed?type=image/png&body=" + job), std::nullopt},
      {"an empty page", url("/typed?type=text/html&body=%3Cp%3E%20%3C%2Fp%3E"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<JobPost> post = read_job_post(c.url, private_allowed());
    if (c.post) {
      ASSERT_TRUE(post.has_value()) << post.error().message;
      EXPECT_EQ(post->company, c.post->company);
      EXPECT_EQ(post->job_description, c.post->job_description);
    } else {
      ASSERT_FALSE(post.has_value());
      EXPECT_EQ(post.error(), Error::bad_request("No job posting found at that address"));
    }
  }
  const Result<JobPost> refused = read_job_post(url("/page"));  // the default policy
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Error::Kind::forbidden);
}

}  // namespace
}  // namespace talvora::server::content
