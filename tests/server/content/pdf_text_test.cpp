// PDF text through poppler in-process, on PDFs written here byte by byte: text in reading order
// compared with the stand-in's pdftotext; encrypted, oversize, garbage and truncated input refused
// without a crash and without poppler's complaints on standard error.
#include "content/pdf_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "standin.hpp"
#include "support/stderr_capture.hpp"

namespace talvora::server::content {
namespace {

// A PDF of one page per content stream (Helvetica, US Letter), with a cross-reference table at the
// right offsets; `encrypt` adds a standard security handler whose password is not the empty one.
std::string make_pdf(const std::vector<std::string>& pages, bool encrypt = false) {
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "",  // the page tree, below
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
  };
  std::string kids;
  for (const std::string& content : pages) {
    const std::size_t page_number = objects.size() + 1;
    kids += std::to_string(page_number) + " 0 R ";
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font "
        "<< /F1 3 0 R >> >> /Contents " +
        std::to_string(page_number + 1) + " 0 R >>");
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                      "\nendstream");
  }
  objects[1] =
      "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
  std::string trailer_extra;
  if (encrypt) {
    objects.push_back("<< /Filter /Standard /V 1 /R 2 /O <" + std::string(64, 'a') + "> /U <" +
                      std::string(64, 'b') + "> /P -44 >>");
    trailer_extra = " /Encrypt " + std::to_string(objects.size()) + " 0 R /ID [<" +
                    std::string(32, 'c') + "> <" + std::string(32, 'c') + ">]";
  }
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const std::size_t offset : offsets) {
    char entry[24];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    pdf += entry;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R" +
         trailer_extra + " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

std::string line_at(int y, const std::string& text) {
  return "BT /F1 12 Tf 72 " + std::to_string(y) + " Td (" + text + ") Tj ET\n";
}

// The first page draws its lower line first: reading order is not the order of drawing.
const std::vector<std::string> kTwoPages = {
    line_at(600, "Second line of page one") + line_at(700, "Jane Doe, platform engineer"),
    line_at(700, "Page two: Rust, C++ and Go"),
};

TEST(ContentPdfText, TextOfAllPagesInReadingOrder) {
  const std::string pdf = make_pdf(kTwoPages);
  const Result<std::string> text = pdf_to_text(pdf);
  ASSERT_TRUE(text.has_value()) << text.error().message;
  EXPECT_EQ(test::words(*text),
            test::words("Jane Doe, platform engineer Second line of page one Page two: Rust, C++ "
                        "and Go"));
  const test::StandinResults standin = test::run_standin({}, {pdf});
  ASSERT_EQ(standin.pdfs.size(), 1u);
  EXPECT_EQ(test::words(*text), test::words(standin.pdfs[0]));
}

TEST(ContentPdfText, RefusedInputs) {
  const std::string good = make_pdf(kTwoPages);
  const struct {
    const char* name;
    std::string bytes;
    PdfLimits limits;
    Error::Kind kind;
  } cases[] = {
      {"encrypted", make_pdf(kTwoPages, true), {}, Error::Kind::bad_request},
      {"garbage", std::string(4096, '\x9c') + "%PDF-1.4 obj << >>", {}, Error::Kind::bad_request},
      {"empty", "", {}, Error::Kind::bad_request},
      {"header only", "%PDF-1.4\n", {}, Error::Kind::bad_request},
      {"no text", make_pdf({"0 0 m 100 100 l S\n"}), {}, Error::Kind::bad_request},
      {"over the input size", good, {.max_input_bytes = 100}, Error::Kind::too_large},
      {"over the page count", good, {.max_pages = 1}, Error::Kind::too_large},
      {"over the text size", good, {.max_text_bytes = 30}, Error::Kind::too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    talvora::test::StderrCapture stderr_text;
    const Result<std::string> text = pdf_to_text(c.bytes, c.limits);
    ASSERT_FALSE(text.has_value()) << *text;
    EXPECT_EQ(text.error().kind, c.kind) << text.error().message;
    EXPECT_EQ(stderr_text.text(), "");
  }
}

// Every prefix of a valid file (in steps) either fails as an Error or yields only text the whole
// file has: poppler's repair of a broken file never takes the process down.
TEST(ContentPdfText, TruncatedFilesNeverCrash) {
  const std::string pdf = make_pdf(kTwoPages);
  const std::vector<std::string> all = test::words(*pdf_to_text(pdf));
  int refused = 0;
  for (std::size_t cut = 0; cut < pdf.size(); cut += 7) {
    const Result<std::string> text = pdf_to_text(std::string_view(pdf).substr(0, cut));
    if (!text) {
      ++refused;
      continue;
    }
    for (const std::string& word : test::words(*text)) {
      EXPECT_NE(std::find(all.begin(), all.end(), word), all.end()) << cut << ": " << word;
    }
  }
  EXPECT_GT(refused, 0);
}

// The server reads résumés on several threads of its blocking pool at once.
TEST(ContentPdfText, SeveralThreadsAtOnce) {
  const std::string pdf = make_pdf(kTwoPages);
  const Result<std::string> expected = pdf_to_text(pdf);
  ASSERT_TRUE(expected.has_value());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        if (pdf_to_text(pdf) != expected) ++wrong;
        if (pdf_to_text(std::string_view(pdf).substr(0, 300)).has_value()) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace talvora::server::content
