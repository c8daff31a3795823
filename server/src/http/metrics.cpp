/*
 * Counts answered requests and their latencies, and prints them in the Prometheus text format.
 * record takes one mutex and adds to two maps: a counter for each (route, status) pair, and for
 * each route a histogram made of per-bucket counts, a total count and a sum of seconds. render
 * takes the same mutex, walks both maps and writes each stored bucket count as a running total.
 * Both maps are ordered, so the output is sorted by route and then by status.
 */
#include "http/metrics.hpp"

#include <charconv>

namespace talvora::server::http {

namespace {

// Puts a backslash before each backslash and double quote, and writes a newline as the two
// characters backslash and n. All other bytes pass unchanged, so a"b becomes a\"b and the label
// value stays inside its quotes.
std::string label_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// With no format argument, to_chars writes the shortest text that reads back as the same double,
// so 0.005 prints as "0.005" and 1 prints as "1". The 32 bytes leave ample room for that form.
std::string number(double value) {
  char text[32];
  auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

// One sample line: name{labels} value.
void sample(std::string& out, std::string_view name, std::string_view labels,
            std::string_view value) {
  out.append(name).append("{").append(labels).append("} ").append(value).append("\n");
}

}  // namespace

void Metrics::record(std::string_view route, int status, double seconds) {
  std::lock_guard lock(mutex_);
  // operator[] starts a new pair at zero before the increment.
  ++requests_[{std::string(route), status}];
  // The transparent std::less<> lets the string_view be looked up directly. A std::string key is
  // built only the first time a route is seen.
  auto it = latency_.find(route);
  if (it == latency_.end()) it = latency_.emplace(std::string(route), Histogram{}).first;
  Histogram& histogram = it->second;
  // Only the first bucket whose bound is at or above the duration is counted. For example, 0.03 s
  // goes into the 0.05 bucket. A duration above 30 s fits no bucket and shows only in count.
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    if (seconds <= buckets[i]) {
      ++histogram.counts[i];
      break;
    }
  }
  // count includes durations beyond the last bound, which is why the +Inf line uses it.
  ++histogram.count;
  histogram.sum += seconds;
}

std::string Metrics::render() const {
  std::lock_guard lock(mutex_);
  std::string out;
  out += "# HELP talvora_http_requests_total HTTP requests answered, by route and status.\n";
  out += "# TYPE talvora_http_requests_total counter\n";
  for (const auto& [key, count] : requests_) {
    sample(out, "talvora_http_requests_total",
           "route=\"" + label_value(key.first) + "\",status=\"" + std::to_string(key.second) + "\"",
           std::to_string(count));
  }
  out += "# HELP talvora_http_request_duration_seconds Time to answer a request, by route.\n";
  out += "# TYPE talvora_http_request_duration_seconds histogram\n";
  for (const auto& [route, histogram] : latency_) {
    std::string label = "route=\"" + label_value(route) + "\"";
    // Bucket counts are stored per bucket and summed here. Per-bucket counts 2, 0, 1 print as 2,
    // 2, 3.
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < buckets.size(); ++i) {
      cumulative += histogram.counts[i];
      sample(out, "talvora_http_request_duration_seconds_bucket",
             label + ",le=\"" + number(buckets[i]) + "\"", std::to_string(cumulative));
    }
    // +Inf equals the total count, so it also covers durations longer than the largest bound.
    sample(out, "talvora_http_request_duration_seconds_bucket", label + ",le=\"+Inf\"",
           std::to_string(histogram.count));
    sample(out, "talvora_http_request_duration_seconds_sum", label, number(histogram.sum));
    sample(out, "talvora_http_request_duration_seconds_count", label,
           std::to_string(histogram.count));
  }
  return out;
}

}  // namespace talvora::server::http
