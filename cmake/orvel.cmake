# What a clean build costs is mostly fixed work per compiled file: starting
# the compiler, loading a precompiled header, writing debug information
# for the headers' types. Three settings keep that down:
#
# - Unity builds: each library and test executable compiles its sources in
#   batches, one object per batch. Every source still stands on its own
#   (it includes what it uses), and a name private to one file must not be
#   private to another file of the same target as well. Turn it off for
#   one object per file while editing: -DORVEL_UNITY_BUILD=OFF.
# - The test executables, in a RelWithDebInfo build, are compiled with -O1
#   and line tables only (-g1): they are not what ships, and a failing
#   test's backtrace keeps its file and line. The libraries they test keep
#   the build type's flags.
# - Two precompiled headers serve the whole tree (below).
option(ORVEL_UNITY_BUILD "Compile each target's sources in batches" ON)
set(ORVEL_UNITY_BATCH 8 CACHE STRING "Sources per unity batch of a library")
set(ORVEL_TEST_UNITY_BATCH 4 CACHE STRING "Sources per unity batch of a test executable")
if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
  set(orvel_test_options_default "-O1;-g1")
else()
  set(orvel_test_options_default "")
endif()
set(ORVEL_TEST_COMPILE_OPTIONS "${orvel_test_options_default}" CACHE STRING
    "Compile options of the test executables, after the build type's")

# Two precompiled headers serve the whole tree: orvel_pch for the
# libraries and the executable, orvel_test_pch (the same headers plus
# GoogleTest, compiled with the tests' options) for the test executables. Every target reuses one of them
# instead of compiling its own, which keeps a clean build short and the
# build tree small. Flags that differ per target (test paths, library
# defines) do not touch these headers, so the compiler accepts the reuse.
set(ORVEL_PCH_HEADERS
  <algorithm> <chrono> <cstdint> <functional> <map> <memory> <mutex> <optional>
  <string> <string_view> <thread> <vector> <expected>
  <nlohmann/json.hpp> <fmt/format.h>)
file(WRITE ${CMAKE_BINARY_DIR}/generated/pch_anchor.cc "// Carries the shared precompiled header.\n")
add_library(orvel_pch STATIC ${CMAKE_BINARY_DIR}/generated/pch_anchor.cc)
target_link_libraries(orvel_pch PUBLIC orvel_flags fmt::fmt nlohmann_json::nlohmann_json)
target_precompile_headers(orvel_pch PRIVATE ${ORVEL_PCH_HEADERS})
add_library(orvel_test_pch STATIC ${CMAKE_BINARY_DIR}/generated/pch_anchor.cc)
target_compile_options(orvel_test_pch PRIVATE ${ORVEL_TEST_COMPILE_OPTIONS})
target_link_libraries(orvel_test_pch PUBLIC orvel_flags fmt::fmt nlohmann_json::nlohmann_json GTest::gtest)
target_precompile_headers(orvel_test_pch PRIVATE ${ORVEL_PCH_HEADERS} <gtest/gtest.h>)

# orvel_library(NAME SOURCES a.cc b.cc DEPS x y)
#   One static library per package folder.
function(orvel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${ORVEL_UNITY_BUILD} UNITY_BUILD_BATCH_SIZE ${ORVEL_UNITY_BATCH})
  target_link_libraries(${name} PUBLIC orvel_flags ${ARG_DEPS})
  target_precompile_headers(${name} REUSE_FROM orvel_pch)
endfunction()

# orvel_sanitizer_defaults(TARGET)
#   In a build with AddressSanitizer, LeakSanitizer's settings for the
#   executable TARGET (lsan_defaults.cc).
function(orvel_sanitizer_defaults target)
  if(ORVEL_SANITIZE MATCHES "address")
    target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/lsan_defaults.cc)
    set_source_files_properties(${CMAKE_SOURCE_DIR}/cmake/lsan_defaults.cc PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON
                                SKIP_PRECOMPILE_HEADERS ON)
  endif()
endfunction()

# orvel_test(NAME SOURCES a_test.cc DEPS pkg)
#   One GoogleTest executable per package, registered with CTest case by case.
function(orvel_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${ORVEL_UNITY_BUILD} UNITY_BUILD_BATCH_SIZE ${ORVEL_TEST_UNITY_BATCH})
  target_compile_options(${name} PRIVATE ${ORVEL_TEST_COMPILE_OPTIONS})
  target_link_libraries(${name} PRIVATE orvel_flags ${ARG_DEPS} platform GTest::gtest GTest::gtest_main)
  target_precompile_headers(${name} REUSE_FROM orvel_test_pch)
  orvel_sanitizer_defaults(${name})
  # What the executable's start makes and the libraries assume.
  target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/process_wide_for_tests.cc)
  set_source_files_properties(${CMAKE_SOURCE_DIR}/cmake/process_wide_for_tests.cc PROPERTIES
                              SKIP_UNITY_BUILD_INCLUSION ON SKIP_PRECOMPILE_HEADERS ON)
  target_compile_definitions(${name} PRIVATE
    ORVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ORVEL_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 600 ${ARG_PROPERTIES})
endfunction()

# orvel_embed(TARGET SYMBOL NAMESPACE FILE [DIGEST])
#   Carries FILE inside the executable as `extern const std::string_view SYMBOL`
#   in namespace NAMESPACE; the header is <embedded/SYMBOL.h>. With DIGEST,
#   `SYMBOLSha256` beside it holds the SHA-256 of FILE in lowercase hex.
function(orvel_embed target symbol ns file)
  set(out_dir ${CMAKE_BINARY_DIR}/generated/embedded)
  set(cc ${out_dir}/${symbol}.cc)
  set(h ${out_dir}/${symbol}.h)
  set(digest 0)
  if("DIGEST" IN_LIST ARGN)
    set(digest 1)
  endif()
  add_custom_command(
    OUTPUT ${cc} ${h}
    COMMAND ${CMAKE_COMMAND} -DIN=${file} -DCC=${cc} -DH=${h} -DSYMBOL=${symbol} -DNS=${ns} -DDIGEST=${digest}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${file} ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    COMMENT "Embedding ${file}")
  target_sources(${target} PRIVATE ${cc})
endfunction()

# orvel_package(NAME DEPS x y [TEST_DEPS z] [EXCLUDE main.cc])
#   A package folder: every *.cc but *_test.cc makes the library NAME, every
#   *_test.cc the test executable NAME_test. Files named in EXCLUDE (names
#   in the folder, such as an executable's main.cc) go into neither.
function(orvel_package name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;TEST_PROPERTIES;EXCLUDE" ${ARGN})
  file(GLOB all_cc CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(lib_cc "")
  set(test_cc "")
  foreach(f ${all_cc})
    get_filename_component(f_name ${f} NAME)
    if(f_name IN_LIST ARG_EXCLUDE)
      continue()
    elseif(f MATCHES "_test\\.cc$")
      list(APPEND test_cc ${f})
    else()
      list(APPEND lib_cc ${f})
    endif()
  endforeach()
  if(lib_cc)
    orvel_library(${name} SOURCES ${lib_cc} DEPS ${ARG_DEPS})
  else()
    # A folder of headers only.
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE orvel_flags ${ARG_DEPS})
  endif()
  if(test_cc)
    orvel_test(${name}_test SOURCES ${test_cc} DEPS ${name} ${ARG_TEST_DEPS} PROPERTIES ${ARG_TEST_PROPERTIES})
  endif()
endfunction()
