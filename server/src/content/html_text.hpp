// The text of an HTML page, as a reader sees it: no scripts, styles, head or embedded images;
// one line per block; whitespace collapsed; entities decoded; invalid UTF-8 repaired.
#pragma once

#include <memory>
#include <string>
#include <string_view>

struct GumboInternalNode;
struct GumboInternalOutput;

namespace talvora::server::content {

std::string html_to_text(std::string_view html);

// A parsed page, for the modules of this folder that read more of it than its text. The source
// is repaired to valid UTF-8 and cut where its elements nest deeper than any real page does (the
// HTML tree builder's work grows with the nesting depth times the number of tags).
class HtmlDocument {
 public:
  explicit HtmlDocument(std::string_view html);
  ~HtmlDocument();
  HtmlDocument(const HtmlDocument&) = delete;
  HtmlDocument& operator=(const HtmlDocument&) = delete;

  const GumboInternalNode* root() const;

 private:
  std::string source_;
  GumboInternalOutput* output_;
};

// The text under a node, the way html_to_text renders a page.
std::string text_of(const GumboInternalNode* node);

}  // namespace talvora::server::content
