# Writes OUTPUT: a C++ source holding every MIGRATIONS_DIR/*.sql file, in the order of their
# numbered names, as the list embedded_migrations() returns.
file(GLOB files ${MIGRATIONS_DIR}/*.sql)
list(SORT files)
set(entries "")
foreach(file IN LISTS files)
  get_filename_component(name ${file} NAME_WE)
  file(READ ${file} sql)
  string(FIND "${sql}" ")talvora_sql\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${file} contains the raw-string delimiter")
  endif()
  string(APPEND entries "    {\"${name}\", R\"talvora_sql(${sql})talvora_sql\"},\n")
endforeach()
file(WRITE ${OUTPUT}.tmp "// Generated from server/migrations by embed_migrations.cmake.
#include \"store/migrations.hpp\"

namespace talvora::server::store {
namespace {
constexpr Migration all[] = {
${entries}};
}  // namespace

std::span<const Migration> embedded_migrations() { return all; }

}  // namespace talvora::server::store
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
