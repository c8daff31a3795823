// Time and peak memory of ocr::screen_text on one JPEG: the first call (which starts a tesseract
// engine), then N calls one after another (an idle engine reused), then N calls two at a time.
// Prints one JSON object. Usage: ocr_bench FILE.jpg [N]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "ocr/screen_text.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// ru_maxrss is the process's high-water mark of resident memory, in kibibytes as the name and the
// /1024 below assume. Each reading can only rise, so later values show growth, never release.
long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sorts a copy. It returns the upper middle element for an even count and 0 for an empty vector.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ocr_bench FILE.jpg [N]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  // Reads the whole file as raw bytes. A file that cannot be opened yields an empty string, which
  // is still passed to screen_text.
  const std::string jpeg{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // N is clamped to at least 1, so `one` is never empty when max_element reads it.
  const int n = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  // Any screen_text error ends the process; otherwise it returns the length of the text read.
  const auto read = [&] {
    auto text = talvora::server::ocr::screen_text(jpeg, "eng");
    if (!text) {
      std::fprintf(stderr, "screen_text: %s\n", text.error().message.c_str());
      std::exit(1);
    }
    return text->size();
  };

  const long rss_before = peak_rss_kib();
  auto start = Clock::now();
  const std::size_t chars = read();
  const double first_ms = ms_since(start);
  const long rss_first = peak_rss_kib();

  std::vector<double> one;
  for (int i = 0; i < n; ++i) {
    start = Clock::now();
    read();
    one.push_back(ms_since(start));
  }
  const long rss_one = peak_rss_kib();

  std::vector<double> two;
  for (int i = 0; i < n; ++i) {
    start = Clock::now();
    // Each round runs one call on a jthread and one on this thread. The time runs until both
    // finish, so it is the wall time of two overlapping calls.
    std::jthread other(read);
    read();
    other.join();
    two.push_back(ms_since(start));
  }
  const long rss_two = peak_rss_kib();

  std::printf(
      "{\"file\": \"%s\", \"bytes\": %zu, \"chars_read\": %zu, \"first_call_ms\": %.0f, "
      "\"one_at_a_time_median_ms\": %.0f, \"one_at_a_time_max_ms\": %.0f, "
      "\"two_at_once_median_ms\": %.0f, \"peak_rss_mib\": {\"before\": %.1f, \"after_first\": "
      "%.1f, \"after_one_at_a_time\": %.1f, \"after_two_at_once\": %.1f}}\n",
      argv[1], jpeg.size(), chars, first_ms, median(one), *std::max_element(one.begin(), one.end()),
      median(two), rss_before / 1024.0, rss_first / 1024.0, rss_one / 1024.0, rss_two / 1024.0);
}
