// Blocking work off the I/O threads: `co_await http::offload(fn)` runs fn on the server's blocking
// pool and resumes on the caller's executor with fn's result as a Result (a function that already
// returns Result<T> gives Result<T>; void gives Result<void>). An exception thrown by fn is logged
// and becomes Error::internal; it never reaches the caller.
//
// The server's I/O threads know their pool, so handlers call offload(fn). Elsewhere (tests,
// tools), name the pool: offload(pool, fn).
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "error.hpp"

namespace talvora::server::http {

namespace detail {

template <class T>
struct as_result {
  using type = Result<T>;
};
template <class T>
struct as_result<std::expected<T, Error>> {
  using type = Result<T>;
};

// The pool of the server whose I/O thread this is; null elsewhere.
boost::asio::thread_pool* current_pool() noexcept;
void set_current_pool(boost::asio::thread_pool* pool) noexcept;
void log_offload_failure(const char* what) noexcept;

template <class R, class F>
R run_guarded(F& fn) noexcept {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      fn();
      return R();
    } else {
      return R(fn());
    }
  } catch (const std::exception& error) {
    log_offload_failure(error.what());
  } catch (...) {
    log_offload_failure("unknown exception");
  }
  return fail(Error::internal("internal error"));
}

}  // namespace detail

template <class F>
using offload_result_t = typename detail::as_result<std::invoke_result_t<F&>>::type;

template <class F>
boost::asio::awaitable<offload_result_t<F>> offload(boost::asio::thread_pool& pool, F fn) {
  using R = offload_result_t<F>;
  // Bound to a local before the co_await: g++ 12 frees a lambda made inside the expression twice.
  auto job = [fn = std::move(fn)]() mutable -> boost::asio::awaitable<std::optional<R>> {
    co_return detail::run_guarded<R>(fn);
  };
  std::optional<R> result = co_await boost::asio::co_spawn(pool.get_executor(), std::move(job),
                                                           boost::asio::use_awaitable);
  co_return std::move(*result);
}

template <class F>
boost::asio::awaitable<offload_result_t<F>> offload(F fn) {
  boost::asio::thread_pool* pool = detail::current_pool();
  if (pool == nullptr) co_return fail(Error::internal("no blocking pool on this thread"));
  co_return co_await offload(*pool, std::move(fn));
}

}  // namespace talvora::server::http
