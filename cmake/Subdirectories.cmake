# Adds every immediate subdirectory of the current source directory that has a CMakeLists.txt:
# each area keeps its tests, benchmarks or packaging in a folder of its own.
function(talvora_add_area_subdirectories)
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
