// A Shell that records what the application asks of it, for tests without a window toolkit.
// Everything runs in place on the calling thread, which therefore counts as the main thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/shell.hpp"

namespace talvora::test {

// Counts calls to show() and set_focus() and tracks visibility; hide() only clears the flag. Every
// other window call succeeds and does nothing.
class RecordingWindow : public shell::Window {
 public:
  std::string label() const override { return "main"; }
  shell::ShellResult<void> show() override {
    ++shows;
    visible = true;
    return {};
  }
  shell::ShellResult<void> hide() override {
    visible = false;
    return {};
  }
  shell::ShellResult<void> set_focus() override {
    ++focuses;
    return {};
  }
  // This is the flag set by show() and hide(), which starts out false.
  shell::ShellResult<bool> is_visible() override { return visible; }
  shell::ShellResult<void> set_size(shell::Size) override { return {}; }
  shell::ShellResult<void> set_min_size(shell::Size) override { return {}; }
  shell::ShellResult<void> eval(const std::string&) override { return {}; }
  void eval_detached(const std::string&) override {}
  shell::NativeWindowPtrs native_handles() override { return {}; }

  int shows = 0;
  int focuses = 0;
  bool visible = false;
};

// at is stamped by emit() on the steady clock, so tests can measure the time between events.
struct EmittedEvent {
  std::string name;
  shell::Json payload;
  std::chrono::steady_clock::time_point at;  // when it was emitted
};

class RecordingShell : public shell::Shell {
 public:
  std::shared_ptr<shell::Window> window(std::string_view label) override {
    // Any other label gives null, and so does "main" once a test has set main_window to null.
    return label == "main" ? main_window : nullptr;
  }
  // Records the event; the next `fail_next_emits` emits are refused and only counted.
  shell::ShellResult<void> emit(std::string_view event, const shell::Json& payload) override {
    std::lock_guard lock(mutex_);
    // A countdown: after fail_next_emits(2), the next two emits return an error and count as
    // refused without being recorded, and the third is recorded.
    if (fail_emits_ > 0) {
      --fail_emits_;
      ++refused_emits_;
      return std::unexpected(std::string("no listener accepted the event"));
    }
    events_.push_back({std::string(event), payload, std::chrono::steady_clock::now()});
    // Wakes wait_for_events and wait_for_event, whose predicates recheck under the same mutex.
    changed_.notify_all();
    return {};
  }
  // The function runs synchronously, before run_on_main returns.
  void run_on_main(std::function<void()> fn) override { fn(); }
  bool is_main_thread() const override { return true; }
  // Nothing happens here, so code under test that exits keeps running.
  void exit(int) override {}
  shell::ShellResult<void> open_url(const std::string&) override { return {}; }
  shell::ShellResult<void> set_clipboard_text(const std::string& text) override {
    std::lock_guard lock(mutex_);
    clipboard_texts_.push_back(text);
    return {};
  }
  std::optional<std::filesystem::path> resource_dir() const override {
    std::lock_guard lock(mutex_);
    return resource_dir_;
  }
  std::vector<std::string> launch_urls() const override { return {}; }
  void on_deep_link(std::function<void(const shell::Json&)>) override {}
  void on_second_instance(
      std::function<void(const std::vector<std::string>&, const std::string&)>) override {}
  void on_window_event(std::function<void(shell::WindowEvent)>) override {}

  void set_resource_dir(std::optional<std::filesystem::path> dir) {
    std::lock_guard lock(mutex_);
    resource_dir_ = std::move(dir);
  }
  void fail_next_emits(int count) {
    std::lock_guard lock(mutex_);
    // This sets the count rather than adding to it, replacing whatever is left of an earlier one.
    fail_emits_ = count;
  }
  int refused_emits() const {
    std::lock_guard lock(mutex_);
    return refused_emits_;
  }
  std::vector<EmittedEvent> events() const {
    std::lock_guard lock(mutex_);
    // A copy, so the caller can look at it while other threads go on emitting.
    return events_;
  }
  std::vector<EmittedEvent> events_named(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<EmittedEvent> out;
    for (const auto& e : events_) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  bool wait_for_events(std::size_t count,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    std::unique_lock lock(mutex_);
    // Returns false when fewer than `count` events, of any name, have arrived within `limit`.
    return changed_.wait_for(lock, limit, [&] { return events_.size() >= count; });
  }
  // Waits for the count-th event of that name.
  bool wait_for_event(std::string_view name, std::size_t count = 1,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      std::size_t n = 0;
      // The matches are counted again on each wake, so count = 2 waits for the second event of
      // that name.
      for (const auto& e : events_) n += e.name == name ? 1 : 0;
      return n >= count;
    });
  }

  // Every text put on the clipboard, oldest first.
  std::vector<std::string> clipboard_texts() const {
    std::lock_guard lock(mutex_);
    return clipboard_texts_;
  }

  // The window "main"; tests may drop it (null) to act as if there were none.
  std::shared_ptr<RecordingWindow> main_window = std::make_shared<RecordingWindow>();

 private:
  // Mutable so the const readers can lock. It guards the events, clipboard texts, emit counters
  // and resource directory, but not main_window.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<EmittedEvent> events_;
  std::vector<std::string> clipboard_texts_;
  int fail_emits_ = 0;
  int refused_emits_ = 0;
  std::optional<std::filesystem::path> resource_dir_;
};

}  // namespace talvora::test
