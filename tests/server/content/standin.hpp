// What the backend stand-in (devservices/backend/server.py) makes of the same pages and PDFs,
// computed by running its own functions.
#pragma once

#include <string>
#include <vector>

namespace talvora::server::content::test {

struct StandinPage {
  std::string plain;  // the page's visible text
  std::string company;
  std::string description;
};

struct StandinResults {
  std::vector<StandinPage> pages;
  std::vector<std::string> pdfs;  // pdftotext's text, empty when it has none
  std::string fixture;            // the stand-in's own job post page
};

StandinResults run_standin(const std::vector<std::string>& pages,
                           const std::vector<std::string>& pdfs = {});

// The same for a table of cases, each with its page in `html`.
template <class Cases>
StandinResults run_standin_on(const Cases& cases) {
  std::vector<std::string> pages;
  for (const auto& c : cases) pages.push_back(c.html);
  return run_standin(pages);
}

// The whitespace-separated words of a text: what two renderings must agree on when they differ
// only in where lines break.
std::vector<std::string> words(const std::string& text);

}  // namespace talvora::server::content::test
