/*
 * Stores, for each thread, the blocking pool that offload(fn) uses when no pool is named. The
 * server's I/O threads set it; on other threads it stays null.
 */
#include "http/offload.hpp"

#include "base/log.hpp"

namespace talvora::server::http::detail {

namespace {
thread_local boost::asio::thread_pool* pool_of_this_thread = nullptr;
}

boost::asio::thread_pool* current_pool() noexcept { return pool_of_this_thread; }

void set_current_pool(boost::asio::thread_pool* pool) noexcept { pool_of_this_thread = pool; }

void log_offload_failure(const char* what) noexcept {
  logs::err({"[server] blocking job failed: ", what});
}

}  // namespace talvora::server::http::detail
