// A one-shot signal raised from any thread ("the source was stopped", "a new key was given"):
// work waiting for it on a strand hears of it at once, through an action posted to that strand,
// instead of looking now and then.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

namespace talvora::audio {

class OneShot {
  struct State {
    std::mutex mutex;
    bool raised = false;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, std::pair<boost::asio::any_io_executor, std::function<void()>>> actions;
  };

 public:
  // Keeps an action registered; dropping it withdraws the action (one already posted still runs,
  // so an action must stay harmless after its wait is over).
  class Registration {
   public:
    Registration() = default;
    Registration(std::weak_ptr<State> state, std::uint64_t id)
        : state_(std::move(state)), id_(id) {}
    Registration(Registration&& other) noexcept : state_(std::move(other.state_)), id_(other.id_) {}
    Registration& operator=(Registration&& other) noexcept {
      if (this != &other) {
        withdraw();
        state_ = std::move(other.state_);
        id_ = other.id_;
      }
      return *this;
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { withdraw(); }

   private:
    void withdraw() {
      if (auto state = state_.lock()) {
        std::lock_guard lock(state->mutex);
        state->actions.erase(id_);
      }
      state_.reset();
    }
    std::weak_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  OneShot() : state_(std::make_shared<State>()) {}

  // Any thread; only the first call counts. Every registered action is posted to its executor.
  void raise() const {
    decltype(State::actions) actions;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->raised) return;
      state_->raised = true;
      actions.swap(state_->actions);
    }
    for (auto& [id, action] : actions) boost::asio::post(action.first, std::move(action.second));
  }

  bool raised() const {
    std::lock_guard lock(state_->mutex);
    return state_->raised;
  }

  // Posts `action` to `executor` when the signal is raised, or at once when it already was.
  [[nodiscard]] Registration on_raise(const boost::asio::any_io_executor& executor,
                                      std::function<void()> action) const {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->raised) {
        const auto id = state_->next_id++;
        state_->actions.emplace(id, std::pair{executor, std::move(action)});
        return Registration(state_, id);
      }
    }
    boost::asio::post(executor, std::move(action));
    return {};
  }

 private:
  std::shared_ptr<State> state_;
};

// Signals of something that happens again and again ("a stop", "a key was given"): next() is the
// signal the next raise() raises; each raise() puts a fresh one in its place. Any thread.
class SignalSeries {
 public:
  OneShot next() const {
    std::lock_guard lock(mutex_);
    return next_;
  }
  void raise() {
    std::lock_guard lock(mutex_);
    next_.raise();
    next_ = OneShot();
  }

 private:
  mutable std::mutex mutex_;
  OneShot next_;
};

}  // namespace talvora::audio
