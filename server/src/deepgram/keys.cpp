/*
 * Creates and deletes Deepgram API keys over HTTPS with libcurl. Both public calls go through
 * call, which builds the project's keys URL, sets the token header and a fixed set of transfer
 * options, runs one blocking request and keeps at most 64 KiB of the answer. A transfer error or a
 * non-2xx status is logged and turned into the one unavailable error. create_key sends a JSON body
 * and requires a non-empty key and api_key_id in the answer; delete_key sends no body and ignores
 * the answer.
 */
#include "deepgram/keys.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/log.hpp"

namespace talvora::server::deepgram {
namespace {

constexpr std::size_t max_answer_bytes = 64 * 1024;
// The only message callers see for a transfer or answer failure, so nothing from the peer or the
// keys reaches them.
constexpr std::string_view unavailable = "Speech recognition is unavailable right now";

struct Answer {
  long status = 0;
  std::string body;
  bool too_large = false;
};

// libcurl write callback: returning fewer bytes than given makes libcurl abort the transfer with a
// write error, so an answer over max_answer_bytes fails the call; too_large lets the log line say
// why.
size_t keep_body(char* data, size_t size, size_t count, void* context) noexcept {
  auto* answer = static_cast<Answer*>(context);
  const size_t bytes = size * count;
  // The subtraction cannot wrap, because body.size() never exceeds max_answer_bytes.
  if (bytes > max_answer_bytes - answer->body.size()) {
    answer->too_large = true;
    return 0;
  }
  answer->body.append(data, bytes);
  return bytes;
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using Headers = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// A path segment, percent-encoded.
std::string segment(CURL* h, std::string_view text) {
  char* escaped = curl_easy_escape(h, text.data(), static_cast<int>(text.size()));
  // An escaping failure gives an empty segment.
  if (escaped == nullptr) return {};
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

// One request to the key-management API: the peer's status and body, or unavailable. `what` names
// the call in log lines.
Result<Answer> call(const Account& account, const char* method, std::string_view key_id,
                    const std::string* json_body, std::string_view what) {
  static std::once_flag initialised;
  // libcurl's global setup runs once per process, before the first handle is made.
  std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Easy easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return fail(Error::unavailable(std::string(unavailable)));
  CURL* h = easy.get();
  std::string url = account.url + "/v1/projects/" + segment(h, account.project_id) + "/keys";
  if (!key_id.empty()) url += "/" + segment(h, key_id);
  const std::string authorization = "Authorization: Token " + account.api_key;
  curl_slist* list = curl_slist_append(nullptr, authorization.c_str());
  // A null list makes set false below, so the call fails before any transfer.
  if (list != nullptr && json_body != nullptr)
    list = curl_slist_append(list, "Content-Type: application/json");
  Headers headers(list, curl_slist_free_all);

  Answer answer;
  char detail[CURL_ERROR_SIZE] = {};
  bool set = headers != nullptr;
  // Once one setopt fails, set stays false and the later options are not applied; the whole call
  // then fails before sending anything.
  auto option = [&](CURLoption which, auto value) {
    set = set && curl_easy_setopt(h, which, value) == CURLE_OK;
  };
  option(CURLOPT_URL, url.c_str());
  option(CURLOPT_CUSTOMREQUEST, method);
  if (json_body != nullptr) {
    // libcurl does not copy POSTFIELDS, so *json_body must live until curl_easy_perform returns,
    // which the caller's string does.
    option(CURLOPT_POSTFIELDS, json_body->c_str());
    option(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body->size()));
  }
  option(CURLOPT_HTTPHEADER, headers.get());
  // Only http and https are allowed, so a configured URL with another scheme fails the transfer.
  option(CURLOPT_PROTOCOLS_STR, "http,https");
  option(CURLOPT_FOLLOWLOCATION, 0L);  // the Authorization header goes to this address only
  // Credentials from a .netrc file are never used.
  option(CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  option(CURLOPT_USERAGENT, "talvora-server/1");
  // Keeps libcurl from using signals for its timeouts, which matters when several threads make
  // calls at once.
  option(CURLOPT_NOSIGNAL, 1L);
  option(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(account.connect_timeout.count()));
  option(CURLOPT_TIMEOUT_MS, static_cast<long>(account.total_timeout.count()));
  option(CURLOPT_SSL_VERIFYPEER, 1L);
  option(CURLOPT_SSL_VERIFYHOST, 2L);
  option(CURLOPT_WRITEFUNCTION, &keep_body);
  option(CURLOPT_WRITEDATA, static_cast<void*>(&answer));
  option(CURLOPT_ERRORBUFFER, static_cast<char*>(detail));
  if (!set) return fail(Error::unavailable(std::string(unavailable)));

  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    // The error buffer names the host and the failure, never the request's headers.
    logs::err({"[deepgram] ", what, " failed: ", curl_easy_strerror(code),
               *detail != '\0' ? ": " : "", detail, answer.too_large ? " (answer too large)" : ""});
    return fail(Error::unavailable(std::string(unavailable)));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  // For a non-2xx answer only the status is logged, never the body.
  if (answer.status < 200 || answer.status > 299) {
    logs::err({"[deepgram] ", what, " failed: status ", std::to_string(answer.status)});
    return fail(Error::unavailable(std::string(unavailable)));
  }
  return answer;
}

}  // namespace

Result<Key> create_key(const Account& account, std::string_view comment, std::int64_t ttl_seconds) {
  // The replace handler turns invalid UTF-8 in the comment into U+FFFD instead of letting dump
  // throw.
  const std::string body = nlohmann::json{
      {"comment", comment},
      {"scopes", {"usage:write"}},
      {"time_to_live_in_seconds",
       ttl_seconds}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto answer = call(account, "POST", {}, &body, "creating a key");
  if (!answer) return fail(answer.error());
  const auto parsed = nlohmann::json::parse(answer->body, nullptr, /*allow_exceptions=*/false);
  // A non-object answer, including a parse failure, counts as missing both fields.
  const auto key = parsed.is_object() ? parsed.find("key") : parsed.end();
  const auto id = parsed.is_object() ? parsed.find("api_key_id") : parsed.end();
  if (key == parsed.end() || id == parsed.end() || !key->is_string() || !id->is_string() ||
      key->get_ref<const std::string&>().empty() || id->get_ref<const std::string&>().empty()) {
    logs::err("[deepgram] creating a key failed: the answer has no key and api_key_id");
    return fail(Error::unavailable(std::string(unavailable)));
  }
  return Key{key->get<std::string>(), id->get<std::string>()};
}

Result<void> delete_key(const Account& account, std::string_view key_id) {
  // With no id the URL would end at the keys collection itself, so the request is refused before
  // any call.
  if (key_id.empty()) return fail(Error::bad_request("no key id"));
  auto answer = call(account, "DELETE", key_id, nullptr, "deleting a key");
  if (!answer) return fail(answer.error());
  return {};
}

}  // namespace talvora::server::deepgram
