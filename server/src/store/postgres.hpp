// The PostgreSQL side of the seam (libpqxx): a pool of at most options.pool_size connections; a
// connection found broken is dropped and replaced.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "store/database.hpp"

namespace talvora::server::store {

Result<std::unique_ptr<Database>> open_postgres(std::string_view uri,
                                                const DatabaseOptions& options);

// `message` with every occurrence of the password `uri` carries replaced by "***".
std::string without_password(std::string message, std::string_view uri);

}  // namespace talvora::server::store
