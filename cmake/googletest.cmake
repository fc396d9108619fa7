# GoogleTest for a cross build.  Debian's libgtest-dev holds the build
# machine's libraries only, so a cross build compiles GoogleTest from the
# sources that the googletest package installs, with the same compiler as the
# rest of the build, and answers find_package(GTest) with those targets.
set(WIFITOOLS_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH
  "GoogleTest sources for builds that cannot use the system's GoogleTest libraries")
if(NOT EXISTS ${WIFITOOLS_GTEST_SOURCE_DIR}/googletest/CMakeLists.txt)
  message(FATAL_ERROR "No GoogleTest sources in ${WIFITOOLS_GTEST_SOURCE_DIR} (Debian package googletest)")
endif()

set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${WIFITOOLS_GTEST_SOURCE_DIR}/googletest
  ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

# find_package() reads the redirects directory before anything else, so the
# tests' find_package(GTest) finds the targets defined above (GTest::gtest,
# GTest::gtest_main) and never the build machine's libraries.
file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/gtest-config.cmake
  "# GoogleTest is built from source in this build tree.\n")
file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/gtest-config-version.cmake
  "set(PACKAGE_VERSION ${GOOGLETEST_VERSION})\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n")

# Its warnings are not ours to fix (g++ 12 reports -Wrestrict in it at -O3,
# and at -Og notes that GCC 7.1 changed how vector iterators are passed).
# It is a part of the test programs, built as they are.
set(gtest_options -w $<$<CXX_COMPILER_ID:GNU>:-Wno-psabi> ${test_optimize})
target_compile_options(gtest PRIVATE ${gtest_options})
target_compile_options(gtest_main PRIVATE ${gtest_options})
