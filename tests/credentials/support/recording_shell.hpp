// A Shell that records what the application asks of it, for tests without a window toolkit.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "app/app_handle.hpp"
#include "commands/command_table.hpp"
#include "shell/shell.hpp"

namespace talvora::testing {

// A window whose show and set_focus calls are counted and whose visibility follows show and hide.
// Every other call succeeds without doing anything.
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

class RecordingShell : public shell::Shell {
 public:
  struct Event {
    std::string name;
    shell::Json payload;
  };

  std::shared_ptr<shell::Window> window(std::string_view label) override {
    // Only the label "main" resolves to a window; any other label gives null.
    return label == "main" ? main_window : nullptr;
  }
  shell::ShellResult<void> emit(std::string_view event, const shell::Json& payload) override {
    std::lock_guard lock(mutex_);
    // The event is recorded before fail_emits is checked, so a refused emit still shows up in
    // events.
    events.push_back({std::string(event), payload});
    if (fail_emits) return std::unexpected(std::string("emit refused"));
    return {};
  }
  // Runs the function inline on the caller's thread, and is_main_thread always answers true to
  // match.
  void run_on_main(std::function<void()> fn) override { fn(); }
  bool is_main_thread() const override { return true; }
  void exit(int) override {}
  shell::ShellResult<void> open_url(const std::string&) override { return {}; }
  std::optional<std::filesystem::path> resource_dir() const override { return std::nullopt; }
  std::vector<std::string> launch_urls() const override { return {}; }
  void on_deep_link(std::function<void(const shell::Json&)>) override {}
  void on_second_instance(
      std::function<void(const std::vector<std::string>&, const std::string&)>) override {}
  void on_window_event(std::function<void(shell::WindowEvent)>) override {}

  // Shared with the code under test, so tests can read its counters afterwards.
  std::shared_ptr<RecordingWindow> main_window = std::make_shared<RecordingWindow>();
  std::vector<Event> events;
  bool fail_emits = false;

 private:
  // Guards the appends in emit, which may come from several threads at once.
  std::mutex mutex_;
};

// Runs one registered command to completion on a private runtime and answers its result.
inline commands::CommandResult run_command(const commands::CommandTable& table,
                                           std::string_view name, AppHandle app,
                                           commands::Json args = commands::Json::object()) {
  const commands::Handler* handler = table.find(name);
  // An unknown name gives an error result and never throws.
  if (handler == nullptr) return fail(AppError::other("no such command"));
  // Each call gets its own io_context, and the handle's executor points at it, so work the command
  // posts runs on this context.
  boost::asio::io_context io;
  app.executor = io.get_executor();
  std::optional<commands::CommandResult> result;
  auto task = (*handler)(app, std::move(args));
  boost::asio::co_spawn(io, std::move(task),
                        [&result](std::exception_ptr error, commands::CommandResult value) {
                          // An exception from the command is rethrown out of io.run() and reaches
                          // the test, rather than being lost.
                          if (error) std::rethrow_exception(error);
                          result = std::move(value);
                        });
  // Returns once the spawned task and everything posted to this context has finished; by then the
  // completion handler has filled result.
  io.run();
  return std::move(*result);
}

}  // namespace talvora::testing
