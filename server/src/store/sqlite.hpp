// The SQLite side of the seam: one file in WAL mode shared by a small pool of connections (one
// connection for ":memory:"), foreign keys on, the options' busy timeout, prepared statements
// cached per connection.
#pragma once

#include <memory>
#include <string_view>

#include "store/database.hpp"

namespace talvora::server::store {

Result<std::unique_ptr<Database>> open_sqlite(std::string_view path,
                                              const DatabaseOptions& options);

}  // namespace talvora::server::store
