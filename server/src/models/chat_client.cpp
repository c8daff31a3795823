/*
 * Streams a chat completion from a /chat/completions endpoint. stream_chat builds the JSON body
 * and hands a Transfer to a blocking pool, where libcurl performs the POST. It then loops, taking
 * the bytes that arrived, splitting them into events and passing text pieces to on_text. The two
 * sides share only Transfer's mutex-guarded buffer, its finish state and the one-slot wake
 * channel. A stop request, a false from on_text or a bad chunk all end the transfer through
 * request_abort, and Failure turns each cause into log text or user text.
 */
#include "models/chat_client.hpp"

#include <curl/curl.h>

#include <atomic>
#include <memory>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/utf8_lossy.hpp"
#include "http/offload.hpp"

namespace talvora::server::models {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

// One upstream request. The transfer runs on a pool thread (run()); the coroutine that waits for
// it is woken through `wake` whenever bytes arrive or the transfer ends. The consumer only ever
// waits on the channel, and a full channel already holds a wake-up, so none is lost.
class Transfer {
 public:
  using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  // The channel holds one wake-up. A try_send on a full channel drops the extra, which is harmless
  // because every wake-up is followed by a take of all buffered bytes.
  explicit Transfer(const asio::any_io_executor& executor) : wake(executor, 1) {}

  std::string url;
  std::string body;
  std::string authorization;  // the whole header line, or empty
  std::chrono::milliseconds first_byte{};
  std::chrono::milliseconds idle{};
  std::optional<std::chrono::milliseconds> deadline;
  Wake wake;

  // From any thread: ends the request at once (run() returns within one poll).
  void request_abort() {
    // Before run() sets multi_, the atomic flag alone suffices, since perform checks it after
    // every curl_multi_perform. The wakeup only cuts short a poll under way.
    abort_ = true;
    std::lock_guard lock(mutex_);
    if (multi_ != nullptr) curl_multi_wakeup(multi_);
  }

  // What arrived since the last call, whether the transfer is over and how it failed.
  struct Taken {
    std::string bytes;
    bool finished = false;
    std::optional<Failure> failure;
  };
  Taken take() {
    std::lock_guard lock(mutex_);
    // Moves the buffered bytes out and leaves received_ empty, so each byte is handed over once.
    // finished and failure are copied as they stand.
    return {std::exchange(received_, {}), finished_, failure_};
  }

  // Ends the transfer (the first call counts) and wakes the consumer.
  void finish(std::optional<Failure> failure) {
    {
      std::lock_guard lock(mutex_);
      if (finished_) return;
      finished_ = true;
      failure_ = std::move(failure);
    }
    signal();
  }

  void run() noexcept;

 private:
  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* self) noexcept;
  void signal() { wake.try_send(boost::system::error_code{}); }
  std::optional<Failure> perform(CURLM* multi, CURL* easy);

  std::atomic<bool> abort_{false};
  std::mutex mutex_;
  std::string received_;            // guarded
  bool finished_ = false;           // guarded
  std::optional<Failure> failure_;  // guarded
  CURLM* multi_ = nullptr;          // guarded: set while the transfer runs

  // The transfer thread's own.
  CURL* easy_ = nullptr;
  long status_ = 0;
  bool any_byte_ = false;
  Clock::time_point last_byte_;
};

Failure failure(Failure::Cause cause, std::string detail, int status = 0) {
  Failure f;
  f.cause = cause;
  f.status = status;
  f.detail = std::move(detail);
  return f;
}

bool success(long status) { return status >= 200 && status < 300; }

std::size_t Transfer::on_write(char* data, std::size_t size, std::size_t count,
                               void* self) noexcept {
  auto& transfer = *static_cast<Transfer*>(self);
  const std::size_t length = size * count;
  if (transfer.abort_) return 0;  // fails the transfer at once
  transfer.any_byte_ = true;
  transfer.last_byte_ = Clock::now();
  // The status is read once, at the first body bytes. For example, a 429 answer sets status_ to
  // 429, every later chunk is dropped, and perform then reports Cause::status 429.
  if (transfer.status_ == 0)
    curl_easy_getinfo(transfer.easy_, CURLINFO_RESPONSE_CODE, &transfer.status_);
  // An error answer's body is not read on: it may echo the request, and nobody is shown it.
  if (!success(transfer.status_)) return length;
  // libcurl calls this from C: nothing may leave it. A failure here fails the transfer.
  try {
    {
      std::lock_guard lock(transfer.mutex_);
      transfer.received_.append(data, length);
    }
    transfer.signal();
  } catch (...) {
    return 0;
  }
  return length;
}

// Drives the one easy handle until it completes, is aborted or exceeds a limit. It returns nullopt
// both on success and on abort; the consumer tells them apart by its own stop state. With
// first_byte at 10000 ms and nothing received, it fails after about 10 s plus at most one 50 ms
// poll.
std::optional<Failure> Transfer::perform(CURLM* multi, CURL* easy) {
  const Clock::time_point start = Clock::now();
  for (;;) {
    int running = 0;
    if (const CURLMcode code = curl_multi_perform(multi, &running); code != CURLM_OK) {
      return failure(Failure::Cause::connection, curl_multi_strerror(code));
    }
    if (abort_) return std::nullopt;
    if (running == 0) break;
    const Clock::time_point now = Clock::now();
    if (!any_byte_ && now - start > first_byte) {
      return failure(Failure::Cause::first_byte_timeout,
                     "no answer within " + std::to_string(first_byte.count()) + " ms");
    }
    if (any_byte_ && now - last_byte_ > idle) {
      return failure(Failure::Cause::idle_timeout,
                     "nothing for " + std::to_string(idle.count()) + " ms mid-answer");
    }
    // The deadline counts from perform's start across the whole answer, whereas idle counts from
    // the latest byte.
    if (deadline && now - start > *deadline) {
      return failure(Failure::Cause::deadline,
                     "no whole answer within " + std::to_string(deadline->count()) + " ms");
    }
    // Woken early by curl_multi_wakeup; the time limits are checked every 50 ms.
    curl_multi_poll(multi, nullptr, 0, 50, nullptr);
  }
  int left = 0;
  CURLcode result = CURLE_OK;
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg == CURLMSG_DONE) result = message->data.result;
  }
  if (abort_) return std::nullopt;
  if (result != CURLE_OK) return failure(Failure::Cause::connection, curl_easy_strerror(result));
  // Read again here because an answer with no body never ran on_write, so status_ may still be 0.
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status_);
  if (!success(status_)) {
    return failure(Failure::Cause::status, "HTTP " + std::to_string(status_),
                   static_cast<int>(status_));
  }
  return std::nullopt;
}

// Runs on a blocking thread. noexcept because every path must reach finish(), which is what gives
// the consumer its last wake-up.
void Transfer::run() noexcept {
  std::optional<Failure> outcome;
  try {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(),
                                                                curl_multi_cleanup);
    curl_slist* list = nullptr;
    list = curl_slist_append(list, "Content-Type: application/json");
    list = curl_slist_append(list, "Accept: text/event-stream");
    if (!authorization.empty()) list = curl_slist_append(list, authorization.c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, curl_slist_free_all);
    // A failed init or header allocation ends the transfer before anything is sent.
    if (!easy || !multi || !headers) {
      finish(failure(Failure::Cause::connection, "libcurl could not start a request"));
      return;
    }
    easy_ = easy.get();
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers.get());
    // POSTFIELDS does not copy the data, so body must stay unchanged until the transfer ends. The
    // size is given explicitly.
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(first_byte.count()));
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_multi_add_handle(multi.get(), easy_);
    {
      std::lock_guard lock(mutex_);
      // multi_ is published only while perform runs, so request_abort never wakes a handle that is
      // being set up or cleaned up.
      multi_ = multi.get();
    }
    outcome = perform(multi.get(), easy_);
    {
      std::lock_guard lock(mutex_);
      multi_ = nullptr;
    }
    curl_multi_remove_handle(multi.get(), easy_);
  } catch (...) {
    outcome = failure(Failure::Cause::connection, "the request failed");
  }
  finish(std::move(outcome));
}

std::string trimmed_url(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/chat/completions";
}

}  // namespace

// Log text: the cause, plus the detail when there is one, e.g. "model server: too slow: no answer
// within 10000 ms".
std::string Failure::describe() const {
  std::string text = "model server: ";
  switch (cause) {
    case Cause::status:
      text += "answered with an error status";
      break;
    case Cause::first_byte_timeout:
    case Cause::idle_timeout:
    case Cause::deadline:
      text += "too slow";
      break;
    case Cause::connection:
      text += "request failed";
      break;
    case Cause::stream_error:
      text += "error in the stream";
      break;
    case Cause::malformed:
      text += "unreadable stream";
      break;
  }
  return detail.empty() ? text : text + ": " + detail;
}

// User text carries no detail, only the status number. Stream errors and malformed streams fall
// through to the broken-off message.
std::string Failure::user_text() const {
  switch (cause) {
    case Cause::status:
      if (status == 429) {
        return "The language model is busy right now (too many requests). Please ask again in a "
               "moment.";
      }
      if (status == 401 || status == 403) {
        return "The language model refused this service's credentials (error " +
               std::to_string(status) + "). Please tell the service's administrator.";
      }
      return "The language model could not answer (error " + std::to_string(status) +
             "). Please ask again in a moment.";
    case Cause::first_byte_timeout:
    case Cause::idle_timeout:
    case Cause::deadline:
      return "The language model took too long to answer. Please ask again.";
    case Cause::connection:
      return "The language model could not be reached. Please ask again in a moment.";
    case Cause::stream_error:
    case Cause::malformed:
      break;
  }
  return "The language model's answer broke off. Please ask again.";
}

// Asks for a stream that includes usage. Keys in extra are written last, so they override model,
// messages or stream.
json chat_body(std::string_view model, json messages, json extra) {
  json body{{"model", model},
            {"messages", std::move(messages)},
            {"stream", true},
            {"stream_options", {{"include_usage", true}}}};
  for (auto& [name, value] : extra.items()) body[name] = value;
  return body;
}

asio::awaitable<ChatResult> stream_chat(const ClientOptions& options, json body,
                                        TextCallback on_text, std::stop_token stop) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Shared by this coroutine, the stop callback and the pool job, so the transfer lives until the
  // last of them is done with it.
  auto transfer = std::make_shared<Transfer>(executor);
  transfer->url = trimmed_url(options.base_url);
  transfer->body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  if (!options.api_key.empty())
    transfer->authorization = "Authorization: Bearer " + options.api_key;
  transfer->first_byte = options.first_byte;
  transfer->idle = options.idle;
  transfer->deadline = options.deadline;

  // If stop was already requested, the callback runs here at once, and perform then returns after
  // its first curl_multi_perform.
  std::stop_callback on_stop(stop, [transfer] { transfer->request_abort(); });
  auto job = [transfer, pool = options.pool]() -> asio::awaitable<void> {
    auto run = [transfer] { transfer->run(); };
    Result<void> ran;
    if (pool != nullptr) {
      // An offload failure means run() never ran, so finish is called here; otherwise the loop
      // below would never see finished.
      ran = co_await http::offload(*pool, run);
    } else {
      ran = co_await http::offload(run);
    }
    if (!ran) transfer->finish(failure(Failure::Cause::connection, ran.error().message));
  };
  // Detached: the loop below waits only for finish's wake-up, not for the job itself.
  asio::co_spawn(executor, std::move(job), asio::detached);

  EventStream events;
  WholeCharacters whole;
  Completion completion;
  std::optional<Failure> failed;
  bool saw_done = false;
  Transfer::Taken taken;
  // Each pass drains the buffer before waiting, so bytes that arrived along with the end are still
  // fed. Only a take that reports finished ends the loop.
  for (;;) {
    taken = transfer->take();
    for (const std::string& data : events.feed(taken.bytes)) {
      // After a failure or a stop, the rest of this batch is skipped, but the loop still waits for
      // finished.
      if (failed || completion.stopped) break;
      Chunk chunk = read_chunk(data);
      switch (chunk.kind) {
        case Chunk::Kind::done:
          saw_done = true;
          break;
        case Chunk::Kind::delta:
          if (chunk.usage) completion.usage = *chunk.usage;
          if (!chunk.finish_reason.empty()) completion.finish_reason = chunk.finish_reason;
          // Empty pieces are not passed on, and a false from on_text stops the stream.
          if (const std::string piece = whole.take(chunk.text); !piece.empty()) {
            if (!co_await on_text(piece)) completion.stopped = true;
          }
          break;
        case Chunk::Kind::error:
          failed = failure(Failure::Cause::stream_error, chunk.error);
          break;
        case Chunk::Kind::malformed:
          failed = failure(Failure::Cause::malformed, "a payload that is not a chunk");
          break;
      }
      // Aborting ends run() quickly, while the loop still waits until the transfer is over.
      if (failed || completion.stopped) transfer->request_abort();
    }
    if (taken.finished) break;
    co_await transfer->wake.async_receive(asio::as_tuple(asio::use_awaitable));
  }

  // A stop requested from outside counts as stopped even if the stream had failed, and returns the
  // completion without an error.
  if (stop.stop_requested()) completion.stopped = true;
  if (completion.stopped) co_return completion;
  if (!failed) failed = taken.failure;
  // A stream that ended with no done chunk and no finish_reason is treated as cut short.
  if (!failed && !saw_done && completion.finish_reason.empty()) {
    failed = failure(Failure::Cause::malformed, "the stream ended before the model finished");
  }
  if (failed) {
    failed->usage = completion.usage;
    co_return std::unexpected(std::move(*failed));
  }
  // Bytes still held back at the end are passed through utf8_lossy, and a false from on_text here
  // only marks the completion as stopped.
  if (const std::string rest = whole.rest(); !rest.empty()) {
    if (!co_await on_text(utf8_lossy(rest))) completion.stopped = true;
  }
  co_return completion;
}

}  // namespace talvora::server::models
