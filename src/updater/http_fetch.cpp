/*
 * Downloads a URL over https with libcurl into either a string or a file, under a byte cap and a
 * wall-clock limit. fetch_text and fetch_file each build a Sink and hand it to transfer, which
 * checks the URL, configures one easy handle and runs it. The write and progress callbacks record
 * in the Sink why they stopped the transfer, and transfer reads those flags before curl's result
 * code to choose the sentence for the user. check_update_url parses the address with curl's URL
 * API.
 */
#include "updater/http_fetch.hpp"

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

namespace talvora::updater {

namespace {

// A single deleter overloaded for each resource this file owns, so CurlPtr<T> serves easy handles,
// URL objects, curl strings and files.
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(char* s) const { curl_free(s); }
  void operator()(std::FILE* f) const { std::fclose(f); }
};
template <class T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

// Runs curl_global_init only once per process, before the first handle or URL object is made.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool loopback_host(std::string_view host) {
  // A bracketed IPv6 host such as [::1] is compared without its brackets, and the "127." prefix
  // covers the whole IPv4 loopback range.
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  return host == "localhost" || host.ends_with(".localhost") || host.starts_with("127.") ||
         host == "::1";
}

// Shared by transfer and both callbacks. Each caller sets only one of text and file, and the three
// flags tell transfer which limit or failure stopped libcurl.
struct Sink {
  std::string* text = nullptr;
  std::FILE* file = nullptr;
  std::uint64_t received = 0;
  std::uint64_t max_bytes = 0;
  std::chrono::steady_clock::time_point deadline;
  bool too_large = false;
  bool write_failed = false;
  bool out_of_time = false;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
  // Called by libcurl: nothing may throw out of here.
  auto* sink = static_cast<Sink*>(user);
  const size_t bytes = size * count;
  // The count rises before anything is written, so the chunk that crosses max_bytes is dropped
  // whole. With the default 1 MiB cap, a chunk that brings the total to 1048577 bytes aborts the
  // transfer.
  sink->received += bytes;
  if (sink->received > sink->max_bytes) {
    sink->too_large = true;
    // Returning fewer bytes than were given makes libcurl abort with a write error; too_large lets
    // transfer report the real cause.
    return 0;
  }
  try {
    if (sink->text != nullptr) sink->text->append(data, bytes);
  } catch (...) {
    sink->write_failed = true;
    return 0;
  }
  if (sink->file != nullptr && std::fwrite(data, 1, bytes, sink->file) != bytes) {
    sink->write_failed = true;
    return 0;
  }
  return bytes;
}

// Called by libcurl in every phase of the transfer, about once a second at least.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* sink = static_cast<Sink*>(user);
  // A nonzero return aborts the transfer. This covers the connect and TLS phases and slow
  // trickles, which the byte cap does not.
  if (std::chrono::steady_clock::now() < sink->deadline) return 0;
  sink->out_of_time = true;
  return 1;
}

std::string describe(CURLcode code, const char* detail) {
  // curl's error buffer is more specific when it is filled; otherwise the generic text for the
  // code is used.
  std::string text = detail != nullptr && *detail != '\0' ? detail : curl_easy_strerror(code);
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
      return "Could not reach the update server: " + text;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
      return "The update server's identity could not be verified: " + text;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return "The update download was interrupted: " + text;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "The update server redirected to an address that is not https";
    default:
      return "The update download failed: " + text;
  }
}

std::string duration_text(std::chrono::milliseconds d) {
  using namespace std::chrono;
  // Picks the largest whole unit: 120000 ms gives "2 min", 90000 ms gives "90 s", and 1500 ms
  // stays "1500 ms".
  if (d >= minutes(1) && d % minutes(1) == 0ms) return std::to_string(d / minutes(1)) + " min";
  if (d >= seconds(1) && d % seconds(1) == 0ms) return std::to_string(d / seconds(1)) + " s";
  return std::to_string(d.count()) + " ms";
}

std::expected<void, std::string> transfer(const std::string& url, const FetchOptions& options,
                                          Sink& sink) {
  // The check runs here as well, so both download paths refuse non-https and loopback addresses
  // before any connection is made.
  if (auto ok = check_update_url(url, options.allow_loopback); !ok) return ok;
  global_init();
  CurlPtr<CURL> curl(curl_easy_init());
  if (!curl) return std::unexpected("The update download could not start");
  char error[CURL_ERROR_SIZE] = {};
  sink.max_bytes = options.max_bytes;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // https is required for the first request and for each redirect. A redirect to http fails as
  // CURLE_UNSUPPORTED_PROTOCOL, which describe words as such.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 20L);
  // A transfer that stalls below 1 byte/s for 30 s is given up.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 30L);
  // So is one not done within its time limit, whatever phase it is in.
  sink.deadline = std::chrono::steady_clock::now() + options.time_limit;
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &sink);
  // HTTP status 400 and above becomes CURLE_HTTP_RETURNED_ERROR, so an error page is never stored
  // as the result.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Talvora updater");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (options.extra_ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options.extra_ca_file->c_str());

  const CURLcode code = curl_easy_perform(c);
  // The Sink flags come before the result code, because an abort from a callback shows up only as
  // a generic callback or write error.
  if (sink.out_of_time) {
    return std::unexpected("The update download did not finish within " +
                           duration_text(options.time_limit) + " and was given up");
  }
  if (sink.too_large) return std::unexpected("The update download is larger than expected");
  if (sink.write_failed) return std::unexpected("The update could not be saved to disk");
  if (code == CURLE_HTTP_RETURNED_ERROR) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return std::unexpected("The update server answered HTTP " + std::to_string(status));
  }
  if (code != CURLE_OK) return std::unexpected(describe(code, error));
  return {};
}

}  // namespace

std::expected<void, std::string> check_update_url(std::string_view url, bool allow_loopback) {
  global_init();
  CurlPtr<CURLU> parsed(curl_url());
  const std::string text(url);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return std::unexpected("The update address is not a valid URL");
  }
  char* raw_scheme = nullptr;
  char* raw_host = nullptr;
  curl_url_get(parsed.get(), CURLUPART_SCHEME, &raw_scheme, 0);
  curl_url_get(parsed.get(), CURLUPART_HOST, &raw_host, 0);
  CurlPtr<char> scheme(raw_scheme), host(raw_host);
  if (!scheme || std::string_view(scheme.get()) != "https") {
    return std::unexpected("Updates are only downloaded over https; refusing " + text);
  }
  if (!host) return std::unexpected("The update address is not a valid URL");
  if (!allow_loopback && loopback_host(host.get())) {
    return std::unexpected("Updates are not downloaded from this computer's own address");
  }
  return {};
}

std::expected<std::string, std::string> fetch_text(const std::string& url,
                                                   const FetchOptions& options) {
  std::string text;
  Sink sink{.text = &text};
  if (auto ok = transfer(url, options, sink); !ok) return std::unexpected(ok.error());
  return text;
}

std::expected<void, std::string> fetch_file(const std::string& url,
                                            const std::filesystem::path& destination,
                                            const FetchOptions& options) {
  // The "x" mode creates the file exclusively and fails if it already exists, so an existing file
  // is never overwritten.
  CurlPtr<std::FILE> file(std::fopen(destination.c_str(), "wbx"));
  if (!file) return std::unexpected("The update could not be saved to disk");
  Sink sink{.file = file.get()};
  if (auto ok = transfer(url, options, sink); !ok) return ok;
  // Flushed here so that a write error still held in the stdio buffer is reported now, before
  // success is returned.
  if (std::fflush(file.get()) != 0) return std::unexpected("The update could not be saved to disk");
  return {};
}

}  // namespace talvora::updater
