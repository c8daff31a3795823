// A small pool of connections of one kind: at most `size` open, handed out one caller at a time.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "error.hpp"

namespace talvora::server::store {

template <class C>
class Pool {
 public:
  using Connect = std::function<Result<std::unique_ptr<C>>()>;
  using Healthy = std::function<bool(C&)>;

  Pool(std::size_t size, Connect connect, Healthy healthy = {})
      : size_(size), connect_(std::move(connect)), healthy_(std::move(healthy)) {}

  // An idle connection, a new one while fewer than `size` are open, else waits for one.
  Result<std::unique_ptr<C>> acquire() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        if (!healthy_ || healthy_(*c)) return c;
        --open_;
        continue;
      }
      if (open_ < size_) {
        ++open_;
        lock.unlock();
        auto c = connect_();
        if (!c) {
          lock.lock();
          --open_;
          ready_.notify_one();
        }
        return c;
      }
      ready_.wait(lock);
    }
  }

  // Gives a connection back; a null one (found broken) frees its place for a new one.
  void release(std::unique_ptr<C> c) {
    std::lock_guard lock(mutex_);
    if (c)
      idle_.push_back(std::move(c));
    else
      --open_;
    ready_.notify_one();
  }

 private:
  std::size_t size_;
  Connect connect_;
  Healthy healthy_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<std::unique_ptr<C>> idle_;
  std::size_t open_ = 0;
};

}  // namespace talvora::server::store
