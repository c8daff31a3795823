// Routes the page's invocations of the application's own commands to their handlers, each as a
// task on the asynchronous runtime; answers exactly once, also when a handler faults.
#pragma once

#include <memory>

#include <boost/asio/thread_pool.hpp>

#include "commands/command_table.hpp"
#include "core/app_handle.hpp"
#include "shell/invoke_router.hpp"

namespace talvora {

class Dispatcher final : public shell::InvokeRouter {
 public:
  Dispatcher(commands::CommandTable table, boost::asio::any_io_executor executor)
      : table_(std::move(table)), executor_(std::move(executor)) {}

  // Set once the shell exists; commands cannot run before.
  void attach(AppHandle app) { app_ = app; }

  bool dispatch(const std::string& name, nlohmann::json args, Respond respond) override;

 private:
  commands::CommandTable table_;
  boost::asio::any_io_executor executor_;
  AppHandle app_;
};

}  // namespace talvora
