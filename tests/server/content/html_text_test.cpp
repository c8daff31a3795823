// Page text and job post fields, each fixture also read by the backend stand-in's own functions:
// the words must agree (the stand-in breaks a line at every text node, we at blocks only).
#include <gtest/gtest.h>

#include "base/utf8_lossy.hpp"
#include "content/html_text.hpp"
#include "content/job_post.hpp"
#include "standin.hpp"

namespace talvora::server::content {
namespace {

using test::words;

TEST(ContentHtmlText, FixturesAgreeWithTheStandin) {
  const struct {
    const char* name;
    std::string html;
    std::string text;
    bool standin_skips_it_too;  // the stand-in keeps noscript, template and svg text
  } cases[] = {
      {"scripts, styles and head dropped",
       "<html><head><title>T</title><style>p{color:red}</style><script>var a=1;</script></head>"
       "<body><p>Hello <b>big</b> world</p><script>document.write('<p>no</p>')</script>"
       "<style>.x{}</style><p>Second</p></body></html>",
       "Hello big world\nSecond", true},
      {"entities", "<p>Fish &amp; chips &lt;3 &eacute;t&eacute; &#8364;5&nbsp;each &copy 2024</p>",
       "Fish & chips <3 \u00e9t\u00e9 \u20ac5 each \u00a9 2024", true},
      {"broken UTF-8", "<p>caf\xe9 ok \xff\xfe done \xc3\xa9</p>",
       "caf\ufffd ok \ufffd\ufffd done \u00e9", true},
      {"nested blocks",
       "<div><div><p>One</p>two<ul><li>a</li><li>b <span>c</span></li></ul></div>"
       "<h2>Head</h2>tail</div>",
       "One\ntwo\na\nb c\nHead\ntail", true},
      {"line breaks and whitespace", "<p>line one<br>line   two\n\n\t still two</p>  <p> x </p>",
       "line one\nline two still two\nx", true},
      {"table cells", "<table><tr><td>A</td><td>B</td></tr><tr><th>C</th></tr></table>", "A B\nC",
       true},
      {"noscript, template, svg",
       "<body>Visible<noscript>Enable JS</noscript><template><p>tpl</p></template>"
       "<svg><text>svg text</text></svg><p>End</p></body>",
       "Visible\nEnd", false},
      {"no body", "", "", true},
  };
  const test::StandinResults standin = test::run_standin_on(cases);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string text = html_to_text(cases[i].html);
    EXPECT_EQ(text, cases[i].text);
    if (cases[i].standin_skips_it_too) {
      EXPECT_EQ(words(text), words(standin.pages[i].plain));
    }
  }
}

// The tree builder's work grows with the nesting depth times the tags: two hundred thousand
// unclosed <div>s would keep it busy for minutes. The page is cut where no real page nests.
TEST(ContentHtmlText, HostileNestingEndsQuickly) {
  for (const std::string tag : {"<div>", "<div/>", "<b>", "<span>"}) {
    std::string page = "<p>before</p>";
    for (int i = 0; i < 200'000; ++i) page += tag;
    page += "deep";
    EXPECT_TRUE(html_to_text(page).starts_with("before")) << tag;
  }
}

TEST(ContentJobPost, FieldsAgreeWithTheStandin) {
  const struct {
    const char* name;
    std::string html;
    std::string company;
    std::string description;
    bool standin_agrees;  // the stand-in reads no "@graph" and no "@type" list
  } cases[] = {
      {"site name and text",
       "<html><head><meta property=\"og:site_name\" content=\"Acme &amp; Co\"><title>x</title>"
       "</head><body><h1>Backend Developer</h1><p>Write C++.</p><script>x()</script></body>",
       "Acme & Co", "Backend Developer\nWrite C++.", true},
      {"escaped HTML description",
       "<script type=\"application/ld+json\">{\"@type\": \"JobPosting\", \"hiringOrganization\": "
       "{\"name\": \"Initech\"}, \"description\": \"&lt;p&gt;Build things&lt;/p&gt;&lt;ul&gt;"
       "&lt;li&gt;C++ &amp;amp; Rust&lt;/li&gt;&lt;/ul&gt;\"}</script><p>Page text</p>",
       "Initech", "Build things\nC++ & Rust", true},
      {"invalid block, then a list",
       "<script type=\"application/ld+json\">{not json</script>"
       "<script type=\"application/ld+json\">[{\"@type\": \"Organization\"}, {\"@type\": "
       "\"JobPosting\", \"hiringOrganization\": {\"name\": \"Globex\"}, \"description\": "
       "\"Plain words, <b>bold</b> ones\"}]</script><p>Page text</p>",
       "Globex", "Plain words, bold ones", true},
      {"linked data without a job posting",
       "<meta property=\"og:site_name\" content=\"Umbrella\"><script type=\"application/ld+json\">"
       "{\"@type\": \"Organization\", \"name\": \"Umbrella\"}</script><main><p>Apply "
       "now</p></main>",
       "Umbrella", "Apply now", true},
      {"a @graph",
       "<script type=\"application/ld+json\">{\"@graph\": [{\"@type\": \"WebPage\"}, {\"@type\": "
       "[\"JobPosting\"], \"hiringOrganization\": {\"name\": \"Hooli\"}, \"description\": "
       "\"<p>Scale search</p>\"}]}</script><p>Page text</p>",
       "Hooli", "Scale search", false},
      {"nothing", "<html><body></body></html>", "", "", true},
  };
  const test::StandinResults standin = test::run_standin_on(cases);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const JobPost post = job_post_fields(cases[i].html);
    EXPECT_EQ(post.company, cases[i].company);
    EXPECT_EQ(post.job_description, cases[i].description);
    if (cases[i].standin_agrees) {
      EXPECT_EQ(post.company, standin.pages[i].company);
      EXPECT_EQ(words(post.job_description), words(standin.pages[i].description));
    }
  }

  // The stand-in's own job post page, exactly.
  const JobPost fixture = job_post_fields(standin.fixture);
  EXPECT_EQ(fixture.company, "Northwind Robotics");
  EXPECT_EQ(fixture.job_description,
            "Platform Engineer at Northwind Robotics.\nRun the fleet's build and deploy pipeline "
            "in Python and Go.\nKeep robot telemetry services fast and observable.");
}

TEST(ContentJobPost, DescriptionIsCappedOnACharacterBoundary) {
  std::string page = "<p>";
  for (int i = 0; i < 5000; ++i) page += "\u00e9t\u00e9 ";
  const JobPost post = job_post_fields(page, 1001);
  EXPECT_LE(post.job_description.size(), 1001u);
  EXPECT_GE(post.job_description.size(), 990u);
  EXPECT_EQ(utf8_lossy(post.job_description), post.job_description);
}

}  // namespace
}  // namespace talvora::server::content
