// Entries from C (GLib and GTK signal handlers, WebKit callbacks, idle sources) must never let an
// exception unwind into the C caller: that ends the process. Each such entry runs its body
// through guarded(), which logs the fault on standard error and answers a fallback instead.
#pragma once

#include <exception>
#include <type_traits>
#include <utility>

#include "base/log.hpp"

namespace talvora::shell {

inline void log_c_entry_fault(const char* where, const char* what) noexcept {
  logs::err({"[shell] ", where, " failed internally: ", what});
}

// Runs body(); on an exception logs it and returns `fallback` (nothing for void bodies).
template <class F, class R = std::invoke_result_t<F&>>
R guarded(const char* where, F&& body, R fallback = R()) noexcept requires(!std::is_void_v<R>) {
  try {
    return body();
  } catch (const std::exception& e) {
    log_c_entry_fault(where, e.what());
  } catch (...) {
    log_c_entry_fault(where, "unknown exception");
  }
  return fallback;
}

template <class F>
void guarded(const char* where,
             F&& body) noexcept requires std::is_void_v<std::invoke_result_t<F&>> {
  try {
    body();
  } catch (const std::exception& e) {
    log_c_entry_fault(where, e.what());
  } catch (...) {
    log_c_entry_fault(where, "unknown exception");
  }
}

}  // namespace talvora::shell
