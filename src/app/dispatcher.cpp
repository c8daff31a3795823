/*
 * Dispatcher::dispatch finds a handler by name and spawns run_command detached on the executor; it
 * returns false only for unknown names. run_command calls respond on each path: rejected
 * arguments, handler success or failure, or an exception.
 */
#include "app/dispatcher.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/invoke_args.hpp"
#include "base/log.hpp"

namespace talvora {

namespace {

using commands::CommandResult;
using commands::Json;

// Everything is taken by value because the coroutine outlives the call to dispatch; handler points
// into table_ and so depends on the Dispatcher staying alive.
boost::asio::awaitable<void> run_command(const commands::Handler* handler, std::string name,
                                         AppHandle app, Json args,
                                         shell::InvokeRouter::Respond respond) {
  try {
    // Non-object arguments, such as an array, are rejected before the handler runs.
    if (!args.is_object()) {
      respond(false, talvora::json_text(Json("invalid arguments for command " + name)));
      co_return;
    }
    CommandResult result = co_await (*handler)(app, std::move(args));
    if (result) {
      respond(true, talvora::json_text(*result));
    } else {
      respond(false, talvora::json_text(Json(result.error().display())));
    }
  } catch (const std::exception& e) {
    logs::err({"[command] ", name, " failed internally: ", e.what()});
    respond(false, talvora::json_text(Json("internal error in " + name + ": " + e.what())));
  } catch (...) {
    logs::err({"[command] ", name, " failed internally"});
    respond(false, talvora::json_text(Json("internal error in " + name)));
  }
}

}  // namespace

bool Dispatcher::dispatch(const std::string& name, Json args, Respond respond) {
  const commands::Handler* handler = table_.find(name);
  // On false, respond is never called, and the caller keeps the responsibility for answering.
  if (handler == nullptr) return false;
  boost::asio::co_spawn(executor_,
                        run_command(handler, name, app_, std::move(args), std::move(respond)),
                        boost::asio::detached);
  return true;
}

}  // namespace talvora
