// Blocking work off the runtime: a keyring call may take 30 s, a permission probe several, a
// window operation waits for the main thread. Each runs on the application's blocking executor
// and the calling task resumes on its own executor when the call is done.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/app_handle.hpp"

namespace talvora {

// The runtime's two pools: command and recognition tasks, and blocking calls.
struct Executors {
  static constexpr int kRuntimeThreads = 4;
  // Enough for every kind of blocking call to proceed while several keyring calls stall.
  static constexpr int kBlockingThreads = 16;

  boost::asio::thread_pool runtime{kRuntimeThreads};
  boost::asio::thread_pool blocking{kBlockingThreads};
};

// Runs fn() on app.blocking and answers its result (exceptions reach the caller). Without a
// blocking executor it runs in place.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(const AppHandle& app, F fn) {
  using R = std::invoke_result_t<F&>;
  if (!app.blocking) co_return fn();
  // Bound to a local first: a capturing lambda made inside the co_await is freed twice (g++ 12).
  auto task = [fn = std::move(fn)]() mutable -> boost::asio::awaitable<R> { co_return fn(); };
  co_return co_await boost::asio::co_spawn(app.blocking, std::move(task),
                                           boost::asio::use_awaitable);
}

}  // namespace talvora
