/*
 * Pulls a job posting's company and description out of a fetched page. job_post_fields parses the
 * HTML once, gathering the JSON-LD script blocks and og:site_name in one walk, and uses the first
 * block that holds a JobPosting item. Without one, it falls back to the site name and the page's
 * text. read_job_post trims the URL, fetches it and picks a path by media type: PDFs go to
 * pdf_to_text, HTML-like or untyped bodies go to job_post_fields, and any other type yields
 * nothing. Both fields are capped in bytes without splitting UTF-8, and a post with both fields
 * empty becomes bad_request.
 */
#include "content/job_post.hpp"

#include <gumbo.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "content/html_text.hpp"
#include "content/pdf_text.hpp"

namespace talvora::server::content {
namespace {

// Byte cap for the company name, applied after its whitespace is collapsed.
constexpr std::size_t kMaxCompanyBytes = 300;

// What one walk of the document collects: every JSON-LD block's raw text in page order, and the
// site name.
struct PageParts {
  std::vector<std::string> json_ld;
  std::string site_name;
};

std::string_view attribute(const GumboNode* element, const char* name) {
  const GumboAttribute* a = gumbo_get_attribute(&element->v.element.attributes, name);
  return a != nullptr ? std::string_view(a->value) : std::string_view();
}

// Joins only the element's direct text and whitespace children, so nested elements are skipped;
// for a script element this is its unparsed source.
std::string raw_text(const GumboNode* element) {
  std::string text;
  const GumboVector& children = element->v.element.children;
  for (unsigned i = 0; i < children.length; ++i) {
    const auto* child = static_cast<const GumboNode*>(children.data[i]);
    if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_WHITESPACE) {
      text += child->v.text.text;
    }
  }
  return text;
}

// The page's JSON-LD blocks and og:site_name (the last one, when there are several).
PageParts page_parts(const GumboNode* root) {
  PageParts parts;
  std::vector<const GumboNode*> pending;
  if (root != nullptr) pending.push_back(root);
  while (!pending.empty()) {
    const GumboNode* node = pending.back();
    pending.pop_back();
    const GumboVector* children = nullptr;
    if (node->type == GUMBO_NODE_DOCUMENT) {
      children = &node->v.document.children;
    } else if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) {
      children = &node->v.element.children;
      const GumboTag tag = node->v.element.tag;
      if (tag == GUMBO_TAG_SCRIPT && attribute(node, "type") == "application/ld+json") {
        parts.json_ld.push_back(raw_text(node));
      } else if (tag == GUMBO_TAG_META && attribute(node, "property") == "og:site_name") {
        parts.site_name = attribute(node, "content");
      }
    }
    // Text, comment and other leaf nodes have no children to visit.
    if (children == nullptr) continue;
    // Children are pushed last-first so the stack pops them in document order; a later
    // og:site_name therefore overwrites an earlier one, and json_ld keeps page order.
    for (unsigned i = children->length; i > 0; --i) {
      pending.push_back(static_cast<const GumboNode*>(children->data[i - 1]));
    }
  }
  return parts;
}

// Character references decoded, as in text, with any markup left as it is: the fragment is read
// as the content of a <textarea>, with its '<' written as references so that nothing ends it.
std::string html_unescape(std::string_view fragment) {
  std::string source = "<textarea>\n";  // the parser drops one line break after the start tag
  for (const char c : fragment) {
    // Escaping every '<' keeps a literal "</textarea>" in the fragment as text, and markup comes
    // back as written; '&' is left alone so references are decoded. Example: "&lt;p&gt;Hi" yields
    // "<p>Hi", and "<b>x</b>" comes back unchanged.
    if (c == '<') {
      source += "&lt;";
    } else {
      source += c;
    }
  }
  const HtmlDocument document(source);
  std::vector<const GumboNode*> pending{document.root()};
  // The walk stops at a null node; the first textarea reached gives the result, and finding none
  // gives an empty string.
  while (!pending.empty() && pending.back() != nullptr) {
    const GumboNode* node = pending.back();
    pending.pop_back();
    if (node->type == GUMBO_NODE_ELEMENT && node->v.element.tag == GUMBO_TAG_TEXTAREA) {
      return raw_text(node);
    }
    const GumboVector* children = node->type == GUMBO_NODE_DOCUMENT  ? &node->v.document.children
                                  : node->type == GUMBO_NODE_ELEMENT ? &node->v.element.children
                                                                     : nullptr;
    for (unsigned i = 0; children != nullptr && i < children->length; ++i) {
      pending.push_back(static_cast<const GumboNode*>(children->data[i]));
    }
  }
  return {};
}

// True when @type is the string "JobPosting" or an array containing it; a non-object or a missing
// @type gives false.
bool is_job_posting(const nlohmann::json& item) {
  if (!item.is_object() || !item.contains("@type")) return false;
  const nlohmann::json& type = item["@type"];
  if (type.is_string()) return type == "JobPosting";
  if (type.is_array()) {
    for (const nlohmann::json& t : type) {
      if (t == "JobPosting") return true;
    }
  }
  return false;
}

std::optional<JobPost> from_json_ld(const std::string& block) {
  // Parsing without exceptions: malformed JSON becomes a discarded value and yields no post.
  const nlohmann::json data = nlohmann::json::parse(block, nullptr, false);
  if (data.is_discarded()) return std::nullopt;
  // The page's items: the top level (one item or a list), and a "@graph" list as sites often use.
  std::vector<const nlohmann::json*> items;
  // The stored pointers refer into data, which outlives the loop below.
  const auto add = [&items](const nlohmann::json& list) {
    if (list.is_array()) {
      for (const nlohmann::json& item : list) items.push_back(&item);
    } else {
      items.push_back(&list);
    }
  };
  add(data);
  if (data.is_object() && data.contains("@graph")) add(data["@graph"]);
  // The first JobPosting item decides the result, even when it has neither field; later items are
  // not looked at.
  for (const nlohmann::json* item : items) {
    if (!is_job_posting(*item)) continue;
    JobPost post;
    const auto org = item->find("hiringOrganization");
    if (org != item->end() && org->is_object() && org->contains("name") &&
        (*org)["name"].is_string()) {
      post.company = (*org)["name"].get<std::string>();
    }
    const auto description = item->find("description");
    if (description != item->end() && description->is_string()) {
      // Sites put the description there as HTML, often escaped once more.
      post.job_description = html_to_text(html_unescape(description->get<std::string>()));
    }
    return post;
  }
  return std::nullopt;
}

// Drops leading and trailing whitespace and turns each inner run of space, tab, CR, LF or form
// feed into one space: " a \t\n b " gives "a b".
std::string collapse_whitespace(std::string_view text) {
  std::string out;
  bool space = false;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
      space = !out.empty();
    } else {
      if (space) out += ' ';
      space = false;
      out += c;
    }
  }
  return out;
}

// The media type of a Content-Type value, lower case, without parameters.
std::string media_type(std::string_view content_type) {
  // Example: "Text/HTML; charset=utf-8" gives "text/html"; a value with no ';' is taken whole.
  std::string type(content_type.substr(0, content_type.find(';')));
  type = collapse_whitespace(type);
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return type;
}

// At most `max` bytes, not splitting a UTF-8 sequence.
void cap(std::string& text, std::size_t max) {
  if (text.size() <= max) return;
  // text[max] is the first byte dropped; stepping back over continuation bytes (10xxxxxx) makes
  // the cut fall before a sequence's lead byte. Example: max 5 with a two-byte é at bytes 4 and 5
  // keeps 4 bytes.
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  text.resize(end);
}

}  // namespace

JobPost job_post_fields(std::string_view html, std::size_t max_description_bytes) {
  const HtmlDocument document(html);
  const PageParts parts = page_parts(document.root());
  std::optional<JobPost> post;
  // Blocks are tried in page order; a block that throws while being read counts as no post, and
  // the first post found ends the loop.
  for (const std::string& block : parts.json_ld) {
    try {
      post = from_json_ld(block);
    } catch (const nlohmann::json::exception&) {
      post.reset();
    }
    if (post) break;
  }
  // With no JobPosting in any block, the post is the og:site_name (possibly empty) and the whole
  // document's text.
  if (!post) post = JobPost{parts.site_name, text_of(document.root())};
  // The caps apply to both sources, so company never exceeds kMaxCompanyBytes and description
  // never exceeds max_description_bytes.
  post->company = collapse_whitespace(post->company);
  cap(post->company, kMaxCompanyBytes);
  cap(post->job_description, max_description_bytes);
  return std::move(*post);
}

Result<JobPost> read_job_post(std::string_view url, const FetchPolicy& policy,
                              std::size_t max_description_bytes) {
  // Trims space, tab, CR and LF at both ends: for "  ab  ", first is 2 and the last non-blank is
  // 3, so 3 + 1 - 2 = 2 bytes are kept. An empty or all-blank URL is bad_request before any fetch.
  const std::size_t first = url.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return fail(Error::bad_request("url is required"));
  url = url.substr(first, url.find_last_not_of(" \t\r\n") + 1 - first);
  Result<FetchedPage> page = fetch_page(url, policy);
  if (!page) return fail(std::move(page.error()));

  const std::string type = media_type(page->content_type);
  JobPost post;
  // A PDF whose text cannot be read leaves the post empty, so it ends in the same bad_request as a
  // page with nothing in it.
  if (type == "application/pdf") {
    Result<std::string> text = pdf_to_text(page->body);
    if (text) {
      post.job_description = std::move(*text);
      cap(post.job_description, max_description_bytes);
    }
  } else if (type.empty() || type == "text/html" || type == "application/xhtml+xml" ||
             type == "text/plain") {
    // An empty media type is read as HTML; any other type, such as an image, skips parsing and
    // ends in the not-found error.
    post = job_post_fields(page->body, max_description_bytes);
  }
  if (post.company.empty() && post.job_description.empty()) {
    return fail(Error::bad_request("No job posting found at that address"));
  }
  return post;
}

}  // namespace talvora::server::content
