# Installs a build as a device would receive it (prefix /usr, under a
# throwaway DESTDIR) and checks the tree: exactly the programs and the links
# to hwreg, every program stripped, libc.so.6 its only NEEDED entry, and on
# the device build each program within its flash budget.
#
#   cmake -DBUILD_DIR=... -DREADELF=... -DPROGRAMS="kvfile;hwreg"
#         -DLINKS="hwreg_r;..." -DCHECK_SIZES=ON|OFF -DSANITIZED=ON|OFF
#         -P install_tree.cmake
#
# A sanitizer build links the sanitizer runtimes and keeps its symbols for
# their reports; it is never installed on a device, so only its layout is
# checked.
include(${CMAKE_CURRENT_LIST_DIR}/size_limits.cmake)

set(root ${BUILD_DIR}/install-tree-check)
file(REMOVE_RECURSE ${root})
set(ENV{DESTDIR} ${root})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /usr
  OUTPUT_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()

set(failures "")
macro(fail text)
  string(APPEND failures "  ${text}\n")
endmacro()

set(expected "")
foreach(name IN LISTS PROGRAMS LINKS)
  list(APPEND expected usr/bin/${name})
endforeach()
list(SORT expected)
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${root} ${root}/*)
list(SORT installed)
if(NOT installed STREQUAL expected)
  fail("the tree holds [${installed}], expected [${expected}]")
endif()

foreach(name IN LISTS LINKS)
  set(link ${root}/usr/bin/${name})
  if(IS_SYMLINK ${link})
    file(READ_SYMLINK ${link} target)
    if(NOT target STREQUAL "hwreg")
      fail("${name} links to '${target}', expected the relative 'hwreg'")
    endif()
  else()
    fail("${name} is not a symbolic link")
  endif()
endforeach()

if(SANITIZED)
  message(STATUS "not checked: stripping, NEEDED entries and sizes (sanitizer build)")
  set(PROGRAMS_ELF "")
else()
  set(PROGRAMS_ELF ${PROGRAMS})
endif()
foreach(name IN LISTS PROGRAMS_ELF)
  set(program ${root}/usr/bin/${name})
  if(NOT EXISTS ${program} OR IS_SYMLINK ${program})
    fail("${name} is missing or not a regular file")
    continue()
  endif()
  execute_process(COMMAND ${READELF} -d -S -W ${program} OUTPUT_VARIABLE elf RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    fail("${READELF} cannot read ${name}")
    continue()
  endif()
  string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]*\\]" needed "${elf}")
  list(TRANSFORM needed REPLACE ".*\\[(.*)\\]" "\\1")
  if(NOT needed STREQUAL "libc.so.6")
    fail("${name} needs [${needed}], expected libc.so.6 alone")
  endif()
  if(elf MATCHES "\\] \\.(symtab|debug_[a-z]+) ")
    fail("${name} is not stripped: it has a .${CMAKE_MATCH_1} section")
  endif()
  file(SIZE ${program} size)
  string(TOUPPER ${name} upper)
  set(limit ${${upper}_MAX_STRIPPED_BYTES})
  message(STATUS "${name}: ${size} bytes installed (device budget ${limit})")
  if(CHECK_SIZES AND size GREATER limit)
    fail("${name} is ${size} bytes installed, over its budget of ${limit}")
  endif()
endforeach()

file(REMOVE_RECURSE ${root})
if(failures)
  message(FATAL_ERROR "install tree:\n${failures}")
endif()
