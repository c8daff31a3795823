/*
 * Turns HTML into readable text in two stages. HtmlDocument repairs the source to valid UTF-8,
 * cuts it where nesting_cut finds elements nested past kMaxNesting, and parses the rest with
 * Gumbo; it owns both the source buffer and the parse output. text_of then walks the tree
 * depth-first with an explicit stack, skipping subtrees a reader never sees. It passes the text to
 * TextBuilder, which collapses whitespace and writes the strongest separator requested between two
 * words. html_to_text joins the two stages for a whole page.
 */
#include "content/html_text.hpp"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "base/utf8_lossy.hpp"

namespace talvora::server::content {
namespace {

// Deeper than this (counting elements that stay open until their end tag), the rest of a page is
// dropped. Real pages stay far below it.
constexpr int kMaxNesting = 512;

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Where the element nesting of `html` first exceeds kMaxNesting, estimated by a scan of its tags
// (comments, raw-text elements and embedded SVG or MathML skipped; void elements and those whose
// end tag may be left out not counted); npos when it never does.
std::size_t nesting_cut(std::string_view html) {
  // Works on a lower-cased copy so tag names match in any case; the copy has the same length, so
  // an offset found here is also an offset into html.
  std::string lower(html);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::string_view text = lower;
  int depth = 0;
  std::size_t i = 0;
  while ((i = text.find('<', i)) != std::string_view::npos) {
    // An unterminated comment ends the scan with no cut.
    if (text.substr(i, 4) == "<!--") {
      i = text.find("-->", i + 4);
      if (i == std::string_view::npos) break;
      i += 3;
      continue;
    }
    const bool end_tag = i + 1 < text.size() && text[i + 1] == '/';
    std::size_t j = i + 1 + (end_tag ? 1 : 0);
    const std::size_t name_start = j;
    while (j < text.size() &&
           (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '-')) {
      ++j;
    }
    const std::string_view name = text.substr(name_start, j - name_start);
    const std::size_t close = text.find('>', j);
    // A '<' not followed by a tag name, as in "<!doctype" or "a < b", moves the scan on by one
    // byte; with no '>' left anywhere, the scan ends.
    if (name.empty() || close == std::string_view::npos) {
      if (close == std::string_view::npos) break;
      i += 1;
      continue;
    }
    const std::size_t tag_start = i;
    i = close + 1;
    if (!end_tag && one_of(name, {"script", "style", "textarea", "title", "xmp", "iframe",
                                  "noembed", "noframes", "noscript", "plaintext", "svg", "math"})) {
      // Jumps to the next "</name" so that tag-like text inside scripts, styles, SVG or MathML is
      // not counted; if none follows, the scan ends.
      const std::size_t end = text.find("</" + std::string(name), i);
      if (end == std::string_view::npos) break;
      i = end;
      continue;
    }
    // These never change the depth, through either their start or end tag, since the parser may
    // close them implicitly.
    if (one_of(name,
               {"area",  "base",     "br",      "col",      "embed", "hr",  "img", "input", "link",
                "meta",  "source",   "track",   "wbr",      "p",     "li",  "dt",  "dd",    "tr",
                "td",    "th",       "option",  "optgroup", "rb",    "rt",  "rp",  "thead", "tbody",
                "tfoot", "colgroup", "caption", "html",     "head",  "body"})) {
      continue;
    }
    // Stray end tags floor the depth at 0. Example: with 513 nested <div> start tags, the 513th
    // raises depth to 513 and its offset is returned, so the cut drops that tag and everything
    // after it.
    if (end_tag) {
      depth = std::max(0, depth - 1);
    } else if (++depth > kMaxNesting) {  // "<div/>" is no empty element in HTML: it stays open
      return tag_start;
    }
  }
  return std::string_view::npos;
}

bool skipped(const GumboNode* node) {
  // Template contents, the head (and with it the title), scripts, styles, noscript, SVG, MathML
  // and iframes add no text.
  if (node->type == GUMBO_NODE_TEMPLATE) return true;
  if (node->type != GUMBO_NODE_ELEMENT) return false;
  switch (node->v.element.tag) {
    case GUMBO_TAG_HEAD:
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_SVG:
    case GUMBO_TAG_MATH:
    case GUMBO_TAG_IFRAME:
      return true;
    default:
      return false;
  }
}

enum class Separator { none, space, line };

// Table cells separate their words by a space and block-level elements by a line break; inline
// elements add nothing, so "a<b>b</b>" reads "ab".
Separator separator_of(const GumboNode* node) {
  if (node->type != GUMBO_NODE_ELEMENT) return Separator::none;
  switch (node->v.element.tag) {
    case GUMBO_TAG_TD:
    case GUMBO_TAG_TH:
      return Separator::space;
    case GUMBO_TAG_ADDRESS:
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_ASIDE:
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_BODY:
    case GUMBO_TAG_BR:
    case GUMBO_TAG_CAPTION:
    case GUMBO_TAG_CENTER:
    case GUMBO_TAG_DD:
    case GUMBO_TAG_DETAILS:
    case GUMBO_TAG_DIR:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_DL:
    case GUMBO_TAG_DT:
    case GUMBO_TAG_FIELDSET:
    case GUMBO_TAG_FIGCAPTION:
    case GUMBO_TAG_FIGURE:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_FORM:
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
    case GUMBO_TAG_HEADER:
    case GUMBO_TAG_HGROUP:
    case GUMBO_TAG_HR:
    case GUMBO_TAG_HTML:
    case GUMBO_TAG_LEGEND:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_MAIN:
    case GUMBO_TAG_MENU:
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_OL:
    case GUMBO_TAG_OPTION:
    case GUMBO_TAG_P:
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_SECTION:
    case GUMBO_TAG_SUMMARY:
    case GUMBO_TAG_TABLE:
    case GUMBO_TAG_TBODY:
    case GUMBO_TAG_TFOOT:
    case GUMBO_TAG_THEAD:
    case GUMBO_TAG_TR:
    case GUMBO_TAG_UL:
      return Separator::line;
    default:
      return Separator::none;
  }
}

// Text with whitespace runs collapsed: a pending separator is written only between two words.
class TextBuilder {
 public:
  // Keeps the strongest request since the last word, relying on the enumerator order none < space
  // < line, so a space followed by a line request gives one line break.
  void separate(Separator s) { pending_ = std::max(pending_, s); }

  void add(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      // Whitespace never reaches out_ directly; it only requests a space, so a run of it collapses
      // to one.
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
        separate(Separator::space);
      } else if (c == '\xc2' && i + 1 < text.size() && text[i + 1] == '\xa0') {
        separate(Separator::space);  // no-break space
        ++i;
      } else {
        // A separator is written only before a word that follows earlier text, so leading and
        // trailing whitespace disappears.
        if (!out_.empty() && pending_ != Separator::none) {
          out_ += pending_ == Separator::line ? '\n' : ' ';
        }
        pending_ = Separator::none;
        out_ += c;
      }
    }
  }

  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  Separator pending_ = Separator::none;
};

}  // namespace

// The cut is computed on source_ after the UTF-8 repair, so the offset fits the very buffer Gumbo
// parses.
HtmlDocument::HtmlDocument(std::string_view html) : source_(utf8_lossy(html)), output_(nullptr) {
  if (const std::size_t cut = nesting_cut(source_); cut != std::string::npos) source_.resize(cut);
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;  // each recorded error copies the open-element stack
  output_ = gumbo_parse_with_options(&options, source_.data(), source_.size());
}

HtmlDocument::~HtmlDocument() {
  if (output_ != nullptr) gumbo_destroy_output(&kGumboDefaultOptions, output_);
}

// A null root makes text_of return an empty string.
const GumboNode* HtmlDocument::root() const {
  return output_ != nullptr ? output_->document : nullptr;
}

std::string text_of(const GumboNode* node) {
  TextBuilder text;
  struct Step {
    const GumboNode* node;
    bool leaving;
  };
  // An explicit stack instead of recursion, so a deep tree cannot exhaust the call stack.
  std::vector<Step> steps;
  if (node != nullptr) steps.push_back({node, false});
  while (!steps.empty()) {
    const Step step = steps.back();
    steps.pop_back();
    const GumboNode* n = step.node;
    if (step.leaving) {
      text.separate(separator_of(n));
      continue;
    }
    switch (n->type) {
      // Whitespace-only nodes also go through add, so they can request a space between words of
      // neighbouring inline elements.
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        text.add(n->v.text.text);
        break;
      case GUMBO_NODE_DOCUMENT:
      case GUMBO_NODE_ELEMENT: {
        if (skipped(n)) break;
        const GumboVector& children =
            n->type == GUMBO_NODE_DOCUMENT ? n->v.document.children : n->v.element.children;
        text.separate(separator_of(n));
        // The leaving step is pushed before the children, so it pops after all of them and puts
        // the element's separator on both sides of its content. The children are pushed in reverse
        // so they pop in document order. Example: "<div>a</div>b" gives a, a line break, then b.
        steps.push_back({n, true});
        for (unsigned i = children.length; i > 0; --i) {
          steps.push_back({static_cast<const GumboNode*>(children.data[i - 1]), false});
        }
        break;
      }
      // Comments and other node types add nothing.
      default:
        break;
    }
  }
  return text.take();
}

std::string html_to_text(std::string_view html) {
  const HtmlDocument document(html);
  return text_of(document.root());
}

}  // namespace talvora::server::content
