# Writes OUTPUT: a C++ source holding every PROMPTS_DIR/*.md file by its name without the
# extension ("answer.v1"), as the list embedded_prompts() returns.
file(GLOB files ${PROMPTS_DIR}/*.md)
list(SORT files)
set(entries "")
foreach(file IN LISTS files)
  get_filename_component(name ${file} NAME)
  string(REGEX REPLACE "\\.md$" "" name "${name}")
  file(READ ${file} text)
  string(FIND "${text}" ")talvora_prompt\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${file} contains the raw-string delimiter")
  endif()
  string(APPEND entries "    {\"${name}\", R\"talvora_prompt(${text})talvora_prompt\"},\n")
endforeach()
file(WRITE ${OUTPUT}.tmp "// Generated from server/prompts by embed_prompts.cmake.
#include \"answers/prompts.hpp\"

namespace talvora::server::answers::prompts {
namespace {
constexpr Embedded all[] = {
${entries}};
}  // namespace

std::span<const Embedded> embedded() { return all; }

}  // namespace talvora::server::answers::prompts
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
