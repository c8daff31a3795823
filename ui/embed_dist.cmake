# Writes a GResource description of every file under DIST (prefix /page) and compiles it into
# OUT_DIR/page_resources.c with compression.
file(GLOB_RECURSE files RELATIVE ${DIST} ${DIST}/*)
if(NOT files)
  # Without a built page (TALVORA_BUILD_UI=OFF and no ui/dist) embed a placeholder, so that
  # modules and tests that do not need the page still build.
  message(WARNING "No built page in ${DIST}; embedding a placeholder")
  set(DIST ${OUT_DIR}/placeholder)
  file(WRITE ${DIST}/index.html "<!doctype html><title>Talvora</title><div id=\"root\">page not built</div>\n")
  set(files index.html)
endif()
list(SORT files)
set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"/page\">\n")
foreach(f IN LISTS files)
  string(APPEND xml "    <file compressed=\"true\">${f}</file>\n")
endforeach()
string(APPEND xml "  </gresource>\n</gresources>\n")
file(WRITE ${OUT_DIR}/page.gresource.xml "${xml}")
execute_process(
  COMMAND glib-compile-resources --target=${OUT_DIR}/page_resources.c --generate-source --manual-register
          --c-name talvora_page --sourcedir=${DIST} ${OUT_DIR}/page.gresource.xml
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "glib-compile-resources failed")
endif()
