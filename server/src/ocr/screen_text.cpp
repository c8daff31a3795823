#include "ocr/screen_text.hpp"

#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>
#include <turbojpeg.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "ocr/layout.hpp"

namespace talvora::server::ocr {
namespace {

struct TjDeleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using TjHandle = std::unique_ptr<void, TjDeleter>;

struct Gray {
  std::vector<unsigned char> pixels;
  int width = 0;
  int height = 0;
};

Result<Gray> decode(std::string_view jpeg, const Limits& limits) {
  const auto unreadable = [] {
    return fail(Error::bad_request("The screenshot is not a readable JPEG"));
  };
  if (jpeg.size() < 4 || jpeg.size() > ULONG_MAX) return unreadable();
  TjHandle tj(tjInitDecompress());
  if (!tj) return fail(Error::internal("internal error"));
  const auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.get(), data, jpeg.size(), &width, &height, &subsampling,
                          &colorspace) != 0) {
    return unreadable();
  }
  if (width <= 0 || height <= 0) return unreadable();
  if (width > limits.max_side || height > limits.max_side ||
      static_cast<long>(width) * static_cast<long>(height) > limits.max_pixels) {
    return fail(Error::too_large("The screenshot is too large to read (" + std::to_string(width) +
                                 "x" + std::to_string(height) + ")"));
  }
  Gray gray;
  gray.width = width;
  gray.height = height;
  gray.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  // A truncated or corrupt stream is refused rather than read as the grey the decoder fills in,
  // and a progressive stream may not spend unbounded time on scans.
  if (tjDecompress2(tj.get(), data, jpeg.size(), gray.pixels.data(), width, 0, height, TJPF_GRAY,
                    TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS) != 0) {
    return fail(Error::bad_request("The screenshot is truncated or corrupt"));
  }
  // A dark theme's light text on dark ground is turned dark on light, as tesseract reads best; it
  // would otherwise try each line both ways, which takes twice as long.
  std::uint64_t sum = 0;
  for (const unsigned char p : gray.pixels) sum += p;
  if (sum < 128 * static_cast<std::uint64_t>(gray.pixels.size())) {
    for (unsigned char& p : gray.pixels) p = static_cast<unsigned char>(255 - p);
  }
  return gray;
}

// Language names as tesseract's data files are named: letters, digits, '_' and '+' between
// several. Anything else (a path) never reaches tesseract.
bool valid_language(std::string_view language) {
  if (language.empty() || language.size() > 64) return false;
  for (const char c : language) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '+';
    if (!ok) return false;
  }
  return language.front() != '+' && language.back() != '+';
}

struct TessDeleter {
  void operator()(tesseract::TessBaseAPI* api) const {
    api->End();
    delete api;
  }
};
using Tess = std::unique_ptr<tesseract::TessBaseAPI, TessDeleter>;

using Iterator = std::unique_ptr<tesseract::ResultIterator>;

// The lines of a recognised page with their boxes, in reading order.
std::vector<LineBox> lines_of(tesseract::TessBaseAPI& api) {
  std::vector<LineBox> lines;
  Iterator it(api.GetIterator());
  if (!it) return lines;
  int block = 0;
  do {
    if (it->Empty(tesseract::RIL_TEXTLINE)) continue;
    if (it->IsAtBeginningOf(tesseract::RIL_BLOCK)) ++block;
    LineBox line;
    line.block = block;
    if (!it->BoundingBox(tesseract::RIL_TEXTLINE, &line.left, &line.top, &line.right,
                         &line.bottom)) {
      continue;
    }
    const std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
    if (text) line.text = text.get();
    lines.push_back(std::move(line));
  } while (it->Next(tesseract::RIL_TEXTLINE));
  return lines;
}

// The width of a character: from one letter's left edge to the next one's within words, the
// median over the page (in monospace code, the font's advance). 0 when no word is long enough.
double advance_of(tesseract::TessBaseAPI& api) {
  std::vector<double> advances;
  std::vector<int> lefts;
  const auto end_word = [&] {
    if (lefts.size() >= 3) {
      const auto [low, high] = std::minmax_element(lefts.begin(), lefts.end());
      advances.push_back(static_cast<double>(*high - *low) / static_cast<double>(lefts.size() - 1));
    }
    lefts.clear();
  };
  Iterator it(api.GetIterator());
  if (!it) return 0;
  do {
    if (it->Empty(tesseract::RIL_SYMBOL)) continue;
    if (it->IsAtBeginningOf(tesseract::RIL_WORD)) end_word();
    int left = 0, top = 0, right = 0, bottom = 0;
    if (it->BoundingBox(tesseract::RIL_SYMBOL, &left, &top, &right, &bottom)) lefts.push_back(left);
  } while (it->Next(tesseract::RIL_SYMBOL));
  end_word();
  if (advances.empty()) return 0;
  std::nth_element(advances.begin(), advances.begin() + advances.size() / 2, advances.end());
  return advances[advances.size() / 2];
}

// Initialised engines between calls: starting one reads the language's model (about 0.2 s and
// 12 MB for "eng"), which would otherwise be paid by every screenshot. A few stay idle, at most
// kIdleEngines of any languages; an engine serves one call at a time.
constexpr std::size_t kIdleEngines = 2;

class Engines {
 public:
  Result<Tess> take(const std::string& language) {
    {
      const std::lock_guard lock(mutex_);
      for (auto at = idle_.begin(); at != idle_.end(); ++at) {
        if (at->first != language) continue;
        Tess api = std::move(at->second);
        idle_.erase(at);
        return api;
      }
    }
    Tess api(new tesseract::TessBaseAPI());
    // Tesseract's notes (resolution estimates, empty pages) are not the service's to log.
    api->SetVariable("debug_file", "/dev/null");
    if (api->Init(nullptr, language.c_str(), tesseract::OEM_LSTM_ONLY) != 0) {
      logs::err({"ocr: no tesseract data for language ", language});
      return fail(Error::unavailable("Text recognition is not available for this language"));
    }
    api->SetVariable("preserve_interword_spaces", "1");
    api->SetPageSegMode(tesseract::PSM_AUTO);
    return api;
  }

  void give_back(const std::string& language, Tess api) {
    api->Clear();
    const std::lock_guard lock(mutex_);
    idle_.emplace_back(language, std::move(api));
    if (idle_.size() > kIdleEngines) idle_.pop_front();
  }

 private:
  std::mutex mutex_;
  std::deque<std::pair<std::string, Tess>> idle_;
};

Engines& engines() {
  static Engines* const all = new Engines();  // never destroyed: no engine outlives exit's order
  return *all;
}

Result<std::string> recognize(const Gray& gray, const std::string& language, const Limits& limits) {
  auto api = engines().take(language);
  if (!api) return fail(api.error());
  (*api)->SetImage(gray.pixels.data(), gray.width, gray.height, 1, gray.width);
  tesseract::ETEXT_DESC monitor;
  monitor.set_deadline_msecs(static_cast<std::int32_t>(limits.deadline.count()));
  // An engine stopped by the deadline is not reused.
  if ((*api)->Recognize(&monitor) != 0) {
    return fail(Error::unavailable("Reading the screenshot took too long"));
  }
  std::string text = lay_out(lines_of(**api), advance_of(**api));
  engines().give_back(language, std::move(*api));
  return text;
}

}  // namespace

Result<std::string> screen_text(std::string_view jpeg, std::string_view language) {
  return screen_text(jpeg, language, Limits{});
}

Result<std::string> screen_text(std::string_view jpeg, std::string_view language,
                                const Limits& limits) {
  if (!valid_language(language)) {
    return fail(Error::bad_request("Unknown text recognition language"));
  }
  try {
    auto gray = decode(jpeg, limits);
    if (!gray) return fail(gray.error());
    return recognize(*gray, std::string(language), limits);
  } catch (const std::bad_alloc&) {
    return fail(Error::too_large("The screenshot is too large to read"));
  } catch (const std::exception& e) {
    logs::err({"ocr: reading a screenshot failed: ", e.what()});
    return fail(Error::internal("internal error"));
  } catch (...) {
    return fail(Error::internal("internal error"));
  }
}

}  // namespace talvora::server::ocr
