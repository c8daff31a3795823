// A lock for tasks of the asynchronous runtime: waiting for it suspends the task instead of
// blocking a thread. Waiters get the lock in the order they asked for it.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace talvora::commands {

class AsyncMutex {
 public:
  // Releases the lock when destroyed.
  class Guard {
   public:
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr) owner_->unlock();
    }

   private:
    AsyncMutex* owner_;
  };

  boost::asio::awaitable<Guard> lock() {
    auto initiation = [this](auto handler) { enqueue(std::move(handler)); };
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        initiation, boost::asio::use_awaitable);
    co_return Guard(this);
  }

 private:
  template <class Handler>
  static void resume(Handler handler) {
    auto executor = boost::asio::get_associated_executor(handler);
    boost::asio::post(executor, std::move(handler));
  }

  template <class Handler>
  void enqueue(Handler handler) {
    std::unique_lock lock(mutex_);
    if (!locked_) {
      locked_ = true;
      lock.unlock();
      resume(std::move(handler));
      return;
    }
    waiters_.emplace_back([handler = std::move(handler)]() mutable { resume(std::move(handler)); });
  }

  void unlock() {
    std::move_only_function<void()> next;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next();  // the lock passes straight to the next waiter
  }

  std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::move_only_function<void()>> waiters_;
};

}  // namespace talvora::commands
