# cmake -DMODULE=<name> -DALLOWED=<a;b;...> -DSTAMP=<file> -DSOURCES=<files> -P check_includes.cmake
# Fails when a source of MODULE includes a header of a module it does not
# build on ("<module>/..." relative to src/), so the module order holds.
cmake_minimum_required(VERSION 3.25)
foreach(source IN LISTS SOURCES)
  file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[a-z0-9_]+/")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([a-z0-9_]+)/.*" "\\1" used "${line}")
    if(NOT used STREQUAL MODULE AND NOT used IN_LIST ALLOWED)
      message(FATAL_ERROR "${source}: module ${MODULE} may not include ${used}/ (it builds on: ${ALLOWED})")
    endif()
  endforeach()
endforeach()
file(TOUCH ${STAMP})
