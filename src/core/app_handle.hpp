// A cheap, copyable handle on the running application: its shell, its managed state and the
// executor of the asynchronous runtime. Both pointees live for the whole process.
#pragma once

#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "core/app_state.hpp"
#include "shell/shell.hpp"

namespace talvora {

struct AppHandle {
  shell::Shell* shell = nullptr;
  AppState* state = nullptr;
  boost::asio::any_io_executor executor;
  // Where blocking calls run (keyring, permission probe, screenshot, capture starts and stops,
  // waits for the main thread), so that the runtime's workers, which also run the recognition
  // tasks, never wait for them.
  // Empty in tests that run commands on a private runtime: such calls then run in place.
  boost::asio::any_io_executor blocking;

  shell::ShellResult<void> emit(std::string_view event, const nlohmann::json& payload) const {
    return shell->emit(event, payload);
  }
};

}  // namespace talvora
