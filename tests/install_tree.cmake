# Installs a build twice under throwaway DESTDIRs, with prefix /usr: once as a
# device receives it (`cmake --install --strip`), once plainly, as a
# distribution does before it splits the debug symbols off.  Checks the tree:
# exactly the programs, the links to hwreg, and a manual page for each, with
# links for hwreg's other names; the stripped programs have no symbols left
# and need libc.so.6 alone (tests/libc_alone.sh), and on the device build each fits its flash
# budget; the plain ones keep their symbols.
#
#   cmake -DBUILD_DIR=... -DREADELF=... -DPROGRAMS="kvfile;hwreg"
#         -DLINKS="hwreg_r;..." -DCHECK_SIZES=ON|OFF [-DSIZE_NOTE=why not]
#         -DSANITIZED=ON|OFF -P install_tree.cmake
#
# A sanitizer build links the sanitizer runtimes and keeps its symbols for
# their reports; it is never installed on a device, so only its layout is
# checked.
include(${CMAKE_CURRENT_LIST_DIR}/size_limits.cmake)

set(failures "")
macro(fail text)
  string(APPEND failures "  ${text}\n")
endmacro()

function(install_into root)
  file(REMOVE_RECURSE ${root})
  set(ENV{DESTDIR} ${root})
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /usr ${ARGN}
    OUTPUT_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake --install ${ARGN} failed: ${rc}")
  endif()
endfunction()

# Sets `elf` to readelf's answer for the program, or fails and sets it empty.
macro(read_elf program name)
  execute_process(COMMAND ${READELF} -d -S -W ${program} OUTPUT_VARIABLE elf RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    fail("${READELF} cannot read ${name}")
    set(elf "")
  endif()
endmacro()

set(root ${BUILD_DIR}/install-tree-check)
install_into(${root} --strip)

set(expected "")
foreach(name IN LISTS PROGRAMS LINKS)
  list(APPEND expected usr/bin/${name} usr/share/man/man1/${name}.1)
endforeach()
list(SORT expected)
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${root} ${root}/*)
list(SORT installed)
if(NOT installed STREQUAL expected)
  fail("the tree holds [${installed}], expected [${expected}]")
endif()

foreach(name IN LISTS LINKS)
  foreach(pair IN ITEMS "usr/bin/${name}|hwreg" "usr/share/man/man1/${name}.1|hwreg.1")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 link)
    list(GET pair 1 want)
    if(IS_SYMLINK ${root}/${link})
      file(READ_SYMLINK ${root}/${link} target)
      if(NOT target STREQUAL want)
        fail("${link} links to '${target}', expected the relative '${want}'")
      endif()
    else()
      fail("${link} is not a symbolic link")
    endif()
  endforeach()
endforeach()

if(SANITIZED)
  message(STATUS "not checked: stripping, NEEDED entries and sizes (sanitizer build)")
  set(PROGRAMS_ELF "")
else()
  set(PROGRAMS_ELF ${PROGRAMS})
endif()
if(NOT CHECK_SIZES AND SIZE_NOTE)
  message(STATUS "flash budgets not checked: ${SIZE_NOTE}")
endif()
foreach(name IN LISTS PROGRAMS_ELF)
  set(program ${root}/usr/bin/${name})
  if(NOT EXISTS ${program} OR IS_SYMLINK ${program})
    fail("${name} is missing or not a regular file")
    continue()
  endif()
  read_elf(${program} ${name})
  set(ENV{READELF} ${READELF})
  execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/libc_alone.sh ${program}
    ERROR_VARIABLE why OUTPUT_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    string(STRIP "${why}" why)
    fail("${why}")
  endif()
  if(elf MATCHES "\\] \\.(symtab|debug_[a-z]+) ")
    fail("${name} is not stripped by --strip: it has a .${CMAKE_MATCH_1} section")
  endif()
  file(SIZE ${program} size)
  string(TOUPPER ${name} upper)
  set(limit ${${upper}_MAX_STRIPPED_BYTES})
  message(STATUS "${name}: ${size} bytes installed stripped (device budget ${limit})")
  if(CHECK_SIZES AND size GREATER limit)
    fail("${name} is ${size} bytes installed, over its budget of ${limit}")
  endif()
endforeach()
file(REMOVE_RECURSE ${root})

# Without --strip nothing is stripped: a distribution's debug package needs
# the symbols.
set(plain ${BUILD_DIR}/install-tree-check-plain)
install_into(${plain})
foreach(name IN LISTS PROGRAMS)
  read_elf(${plain}/usr/bin/${name} ${name})
  if(elf AND NOT elf MATCHES "\\] \\.symtab ")
    fail("${name} lost its symbols in an install without --strip")
  endif()
endforeach()
file(REMOVE_RECURSE ${plain})

if(failures)
  message(FATAL_ERROR "install tree:\n${failures}")
endif()
