/*
 * Performs one bounded HTTP(S) GET with libcurl and maps its outcome to the server's Error kinds.
 * fetch_page checks the URL with curl's URL parser and sets the transfer's options. It then hands
 * one stack-held Transfer to two callbacks: open_checked_socket, which vets every peer address
 * before a socket exists, and keep_body, which collects the body under the size limit. After the
 * transfer, the flags those callbacks set let transfer_error tell a refused address or an
 * oversized body apart from curl's generic codes, and status_error turns non-2xx answers into
 * errors.
 */
#include "content/fetch.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <new>

#include "base/log.hpp"
#include "content/address_policy.hpp"

namespace talvora::server::content {
namespace {

constexpr const char* kWebProtocols = "http,https";

// Shared by both callbacks of one transfer. It lives on fetch_page's stack, so it must outlive
// curl_easy_perform, and its flags record why a callback stopped the transfer.
struct Transfer {
  const FetchPolicy* policy;
  std::string body;
  bool refused_address = false;
  bool too_large = false;
};

// Opens the socket of every connection the transfer makes, after checking its peer address.
curl_socket_t open_checked_socket(void* context, curlsocktype purpose,
                                  curl_sockaddr* address) noexcept {
  auto* transfer = static_cast<Transfer*>(context);
  // Only plain IP connections are opened; a socket for any other purpose is refused outright.
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  const FetchPolicy& policy = *transfer->policy;
  const sockaddr* peer = &address->addr;
  const auto listed = [&] {
    for (const std::string& allowed : policy.allowed_addresses) {
      if (is_same_address(peer, address->addrlen, allowed)) return true;
    }
    return false;
  };
  // The allow-list is consulted only for a non-public peer, because of the short-circuit. A
  // refusal here sets the flag, but the flag alone does not prove the transfer failed;
  // transfer_error also requires CURLE_COULDNT_CONNECT.
  if (!policy.allow_private && !is_public_address(peer, address->addrlen) && !listed()) {
    transfer->refused_address = true;
    return CURL_SOCKET_BAD;
  }
  // SOCK_CLOEXEC keeps the socket from being inherited by any program this process execs.
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

size_t keep_body(char* data, size_t size, size_t count, void* context) noexcept {
  auto* transfer = static_cast<Transfer*>(context);
  const size_t bytes = size * count;
  // The body never grows past max_body_bytes, so the subtraction cannot wrap. Example: with a
  // limit of 2097152, a body of 2097000 and a chunk of 200, 200 > 152 and the transfer stops.
  if (bytes > transfer->policy->max_body_bytes - transfer->body.size()) {
    transfer->too_large = true;
    return 0;  // ends the transfer
  }
  // The callback is noexcept, so an allocation failure must be caught here; it is reported as too
  // large.
  try {
    transfer->body.append(data, bytes);
  } catch (const std::bad_alloc&) {
    transfer->too_large = true;
    return 0;
  }
  return bytes;
}

bool is_web_url(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed) return false;
  const std::string text(url);
  // The std::string copy supplies the terminating NUL that curl_url_set needs.
  if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  char* host = nullptr;
  // The && chain keeps host from being dereferenced when its lookup failed and scheme from being
  // viewed when it is null; an empty host is rejected.
  bool ok = curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && *host != '\0';
  ok = ok && (std::string_view(scheme) == "http" || std::string_view(scheme) == "https");
  curl_free(scheme);
  curl_free(host);
  return ok;
}

Error transfer_error(CURLcode code, const Transfer& transfer) {
  // Checked first because stopping in keep_body surfaces as a write error, which the switch would
  // report as a generic failure; CURLE_FILESIZE_EXCEEDED comes from the declared-size limit set in
  // fetch_page.
  if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return Error::too_large("The page is too large");
  }
  // Forbidden only when connecting failed as a whole and some address was refused; a refusal
  // followed by any other failure goes to the switch.
  if (transfer.refused_address && code == CURLE_COULDNT_CONNECT) {
    return Error::forbidden("That address is on a private network");
  }
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return Error::bad_request("Only http and https addresses can be read");
    case CURLE_TOO_MANY_REDIRECTS:
      return Error::bad_request("The page redirects too many times");
    case CURLE_COULDNT_RESOLVE_HOST:
      return Error::bad_request("The site's name could not be found");
    case CURLE_OPERATION_TIMEDOUT:
      return Error::unavailable("The site took too long to answer");
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
      return Error::unavailable("The site's secure connection could not be verified");
    case CURLE_COULDNT_CONNECT:
      return Error::unavailable("The site could not be reached");
    case CURLE_OUT_OF_MEMORY:
      return Error::internal("Internal error");
    default:
      return Error::unavailable("The page could not be read");
  }
}

Error status_error(long status) {
  // Every other status that reaches here, such as 1xx, an unfollowed 3xx, other 4xx and 5xx, is
  // reported as unavailable.
  if (status == 404 || status == 410) return Error::not_found("The page was not found");
  return Error::unavailable("The site answered with status " + std::to_string(status));
}

}  // namespace

Result<FetchedPage> fetch_page(std::string_view url, const FetchPolicy& policy) {
  // curl_global_init must not run concurrently, so it runs once per process, on the first fetch.
  static std::once_flag initialised;
  std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  // Rejects overlong or non-http(s) URLs before a handle is made; CURLOPT_PROTOCOLS_STR below
  // still limits what curl itself may use.
  if (url.size() > 8192 || !is_web_url(url)) {
    return fail(Error::bad_request("Only http and https addresses can be read"));
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return fail(Error::internal("Internal error"));

  Transfer transfer{&policy, {}};
  char detail[CURL_ERROR_SIZE] = {};
  const std::string target(url);
  CURL* h = easy.get();
  bool set = true;
  // Each option's result is folded into set, so a single failure makes the fetch fail as internal
  // rather than run with a partial configuration.
  auto option = [&](CURLoption which, auto value) {
    set = set && curl_easy_setopt(h, which, value) == CURLE_OK;
  };
  option(CURLOPT_URL, target.c_str());
  option(CURLOPT_HTTPGET, 1L);
  option(CURLOPT_PROTOCOLS_STR, kWebProtocols);
  option(CURLOPT_REDIR_PROTOCOLS_STR, kWebProtocols);
  // Redirects are followed inside curl, so every hop's connection also goes through
  // open_checked_socket, and REDIR_PROTOCOLS_STR keeps the hops on http(s).
  option(CURLOPT_FOLLOWLOCATION, 1L);
  option(CURLOPT_MAXREDIRS, static_cast<long>(policy.max_redirects));
  option(CURLOPT_PROXY, "");  // never the environment's proxy: the check is on the real peer
  option(CURLOPT_NOPROXY, "*");
  option(CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  option(CURLOPT_USERAGENT, policy.user_agent.c_str());
  option(CURLOPT_ACCEPT_ENCODING, "");  // the size limit applies to the decoded body
  // Stops curl from using signals for its timeouts, which matters because fetch_page runs on
  // several threads.
  option(CURLOPT_NOSIGNAL, 1L);
  option(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(policy.connect_timeout.count()));
  option(CURLOPT_TIMEOUT_MS, static_cast<long>(policy.total_timeout.count()));
  option(CURLOPT_LOW_SPEED_LIMIT, policy.low_speed_bytes);
  option(CURLOPT_LOW_SPEED_TIME, static_cast<long>(policy.low_speed_time.count()));
  // Lets curl refuse a body whose declared length already exceeds the limit; keep_body enforces
  // the limit on the bytes that actually arrive.
  option(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(policy.max_body_bytes));
  option(CURLOPT_SSL_VERIFYPEER, 1L);
  option(CURLOPT_SSL_VERIFYHOST, 2L);
  option(CURLOPT_OPENSOCKETFUNCTION, &open_checked_socket);
  option(CURLOPT_OPENSOCKETDATA, static_cast<void*>(&transfer));
  option(CURLOPT_WRITEFUNCTION, &keep_body);
  option(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  option(CURLOPT_ERRORBUFFER, static_cast<char*>(detail));
  if (!set) return fail(Error::internal("Internal error"));

  const CURLcode code = curl_easy_perform(h);
  // The error buffer and the refusal note go only to the log; the caller gets the fixed messages
  // from transfer_error.
  if (code != CURLE_OK) {
    logs::err({"content: fetch failed: ", curl_easy_strerror(code), ": ", detail,
               transfer.refused_address ? " (a peer address that is not public was refused)" : ""});
    return fail(transfer_error(code, transfer));
  }
  FetchedPage page;
  char* final_url = nullptr;
  char* content_type = nullptr;
  // curl does not fail on HTTP error statuses with these options, so the status is checked after a
  // successful transfer. The effective URL and content type point into the handle's memory and are
  // copied into page before easy is cleaned up.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &page.status);
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &final_url);
  curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &content_type);
  if (page.status < 200 || page.status > 299) return fail(status_error(page.status));
  page.url = final_url != nullptr ? final_url : target;
  page.content_type = content_type != nullptr ? content_type : "";
  page.body = std::move(transfer.body);
  return page;
}

}  // namespace talvora::server::content
