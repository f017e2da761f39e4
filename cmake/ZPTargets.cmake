# One place for the flags every target of ours gets, so that no target can
# drift from the house rules (warnings are errors, sanitizers everywhere).

if(ZP_SANITIZE)
  # Line tables are all a sanitizer report needs, and far cheaper to build than
  # full debug information.
  add_compile_options(-fsanitize=${ZP_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all
                      $<$<CXX_COMPILER_ID:Clang>:-gline-tables-only>)
  add_link_options(-fsanitize=${ZP_SANITIZE})
  # The instrumented programs are large: LLVM's linker links them four to five
  # times faster than the default one.
  add_link_options(-fuse-ld=lld)
endif()

if(ZP_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "ZP_FUZZ needs clang (libFuzzer)")
  endif()
  # Coverage feedback for everything the fuzzers reach, not only their own file.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

function(zp_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# The tests the TSan build runs: those whose subject is concurrent code, and
# those on the real stack, where every thread of the product runs at once.
set_property(GLOBAL PROPERTY ZP_TSAN_TESTS "")

# What ThreadSanitizer is told to overlook: the internals of the
# uninstrumented libraries we call, never our own code.
set(ZP_TSAN_SUPPRESSIONS ${CMAKE_CURRENT_LIST_DIR}/tsan.supp)

# Every test program parses the same heavy headers (the test framework, the
# JSON library, the standard library's threads, times and files): one
# precompiled header, made once per build tree by a host program of its own,
# serves them all. The host is an executable, so that it is compiled with the
# same flags as the tests (position-independent executable code): a header
# made with other flags would be ignored without a word.
function(zp_test_precompiled_header)
  find_package(nlohmann_json REQUIRED)
  file(WRITE ${CMAKE_BINARY_DIR}/zp_test_pch.cpp "// The host of the tests' precompiled header.\n")
  add_executable(zp_test_pch EXCLUDE_FROM_ALL ${CMAKE_BINARY_DIR}/zp_test_pch.cpp)
  zp_target_defaults(zp_test_pch)
  target_compile_options(zp_test_pch PRIVATE -pthread)
  target_link_libraries(zp_test_pch PRIVATE GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads
                        nlohmann_json::nlohmann_json)
  target_precompile_headers(zp_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>
    <algorithm> <atomic> <chrono> <condition_variable> <filesystem> <fstream> <functional>
    <future> <map> <memory> <mutex> <optional> <sstream> <string> <thread> <vector>)
endfunction()

# zp_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [TSAN] [GROUPED_SUITES ...])
# Every test case is a CTest test of its own, except those of the
# GROUPED_SUITES (gtest suite names, such as "Data/Cases"): each of these runs
# as one CTest test, for data-driven suites whose thousands of cases would
# otherwise each pay for a process.
function(zp_add_test name)
  cmake_parse_arguments(ARG "TSAN" "" "SOURCES;LIBS;LABELS;GROUPED_SUITES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  zp_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
  target_precompile_headers(${name} REUSE_FROM zp_test_pch)
  # The header is C++; a test's C source (a header compiled as plain C) goes without.
  foreach(source ${ARG_SOURCES})
    if(source MATCHES "\\.c$")
      set_source_files_properties(${source} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
  # A header made with other settings would be parsed again in silence. The
  # libraries of the desktop (GLib, GTK, the web engine) bring -pthread to
  # some tests, so every test and the header's host have it.
  target_compile_options(${name} PRIVATE -Winvalid-pch -pthread)
  set(labels ${ARG_LABELS})
  if(ARG_TSAN)
    list(APPEND labels concurrency)
  endif()
  if(ARG_TSAN OR "realstack" IN_LIST labels)
    set_property(GLOBAL APPEND PROPERTY ZP_TSAN_TESTS ${name})
  endif()
  set(environment "")
  if(ZP_SANITIZE MATCHES "thread")
    # Child processes of a test (the exit host) inherit it. TSan's own second
    # of sleep at exit, while a thread of a library (GLib's worker) still
    # runs, would only lengthen every real-stack test: ours are joined by then.
    set(environment ENVIRONMENT
      "TSAN_OPTIONS=suppressions=${ZP_TSAN_SUPPRESSIONS} atexit_sleep_ms=0")
  endif()
  # Tests on the real stack share one sound server, and some of them change
  # or restart it: they run one at a time.
  set(serial FALSE)
  if("realstack" IN_LIST labels)
    set(serial TRUE)
  endif()
  set(filter_args "")
  foreach(suite ${ARG_GROUPED_SUITES})
    string(REPLACE "/" "." suite_name "${suite}")
    add_test(NAME ${name}.${suite_name} COMMAND ${name} --gtest_filter=${suite}.*
             WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    set_tests_properties(${name}.${suite_name} PROPERTIES
      LABELS "${labels}" TIMEOUT 300 RUN_SERIAL ${serial} SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  endforeach()
  if(ARG_GROUPED_SUITES)
    # gtest's filter for the rest: everything, less the grouped suites.
    list(TRANSFORM ARG_GROUPED_SUITES APPEND ".*" OUTPUT_VARIABLE grouped)
    list(JOIN grouped ":" grouped)
    set(filter_args TEST_FILTER "*-${grouped}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    ${filter_args}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    TEST_LIST ${name}_TESTS
    PROPERTIES TIMEOUT 300 RUN_SERIAL ${serial} ${environment})
  # Labels are set after discovery, by a script of our own that CTest reads
  # after the discovered tests: the discovery's own property list would split
  # a list of labels into separate properties.
  set(label_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${label_script}
    "foreach(test IN LISTS ${name}_TESTS)\n"
    "  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${labels}\")\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_script})
endfunction()

# zp_add_fuzzer(<name> SOURCES ... LIBS ...)
function(zp_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  zp_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY ZP_FUZZERS ${name})
endfunction()
