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
endif()

function(zp_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  if(ZP_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # In a unity batch GCC takes every file but the first for a header, and a
    # class of a file's own holding a type of its anonymous namespace for one
    # that every includer would see differently.
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
endfunction()

# zp_include_root(<target> [BASE <folder>] <folder or header>... [EXCLUDE <header>...]
#                 [BASE <folder> ...]...)
# Gives <target> an include root of its own: a folder of the build tree with
# a link to each named header and to each header directly in a named folder,
# at its path below BASE (a folder of the project, "." for the project
# itself, which is the default). A sub-folder's headers are not linked
# unless it is named too: it may be another target (platform/shell/gtk,
# platform/audio/engine). EXCLUDE leaves out headers of a named folder that
# belong to another target. The root is the target's public include path and
# the tree's folders are on no target's path, so a file sees its own
# target's headers and those of the targets it links, and an include of any
# other module fails to compile. Once per target. For example
#   zp_include_root(platform_shell platform/shell EXCLUDE platform/shell/HeadlessBackend.hpp)
#   zp_include_root(ZPCore BASE native ZPCore)      # included as "ZPCore/X.hpp"
function(zp_include_root target)
  get_property(done TARGET ${target} PROPERTY ZP_INCLUDE_ROOT SET)
  if(done)
    message(FATAL_ERROR "zp_include_root(${target}): the target has its include root already")
  endif()
  set(root ${CMAKE_BINARY_DIR}/include-roots/${target})
  set_property(TARGET ${target} PROPERTY ZP_INCLUDE_ROOT ${root})
  # Made afresh at each configure, so that a header moved or removed does not
  # linger here.
  file(REMOVE_RECURSE ${root})
  set(base ${PROJECT_SOURCE_DIR})
  set(mode add)
  set(names "")
  set(excluded "")
  foreach(arg IN LISTS ARGN)
    if(arg STREQUAL "BASE")
      set(mode base)
    elseif(arg STREQUAL "EXCLUDE")
      set(mode exclude)
    elseif(mode STREQUAL "base")
      if(arg STREQUAL ".")
        set(base ${PROJECT_SOURCE_DIR})
      else()
        set(base ${PROJECT_SOURCE_DIR}/${arg})
      endif()
      set(mode add)
    else()
      set(path ${base}/${arg})
      if(IS_DIRECTORY ${path})
        # A header added to the folder makes the build configure again.
        file(GLOB found CONFIGURE_DEPENDS ${path}/*.hpp ${path}/*.h)
      elseif(EXISTS ${path})
        set(found ${path})
      else()
        message(FATAL_ERROR "zp_include_root(${target}): ${path} does not exist")
      endif()
      foreach(header IN LISTS found)
        file(RELATIVE_PATH name ${base} ${header})
        if(mode STREQUAL "exclude")
          list(APPEND excluded ${name})
        else()
          list(APPEND names ${name})
          set(source_of_${name} ${header})
        endif()
      endforeach()
    endif()
  endforeach()
  foreach(name IN LISTS names)
    if(NOT name IN_LIST excluded)
      get_filename_component(folder ${root}/${name} DIRECTORY)
      file(MAKE_DIRECTORY ${folder})
      file(CREATE_LINK ${source_of_${name}} ${root}/${name} SYMBOLIC)
    endif()
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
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
  # The header is C++; a test's C source (a header compiled as plain C) goes
  # without, and on its own: a unity batch of C sources would ask for the
  # header all the same.
  foreach(source ${ARG_SOURCES})
    if(source MATCHES "\\.c$")
      set_source_files_properties(${source} PROPERTIES SKIP_PRECOMPILE_HEADERS ON SKIP_UNITY_BUILD_INCLUSION ON)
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
  # Tests on the real stack share the sound servers, the display and the
  # session bus, and some of them change or restart a server: they run one at
  # a time. A case run on one server of the table (its name ends in the
  # server's, see tests/support/SoundServer.hpp) is alone only on that
  # server: cases on the other one, and tests off the real stack, run beside
  # it (see the label script below).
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
  set(server_locks "")
  if(serial)
    set(server_locks
      "  if(test MATCHES \"(/|On)(PulseAudio|PipeWire)( |$)\")\n"
      "    set_tests_properties(\"\${test}\" PROPERTIES RUN_SERIAL FALSE RESOURCE_LOCK \"sound-\${CMAKE_MATCH_2}\")\n"
      "  endif()\n")
  endif()
  file(WRITE ${label_script}
    "foreach(test IN LISTS ${name}_TESTS)\n"
    "  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${labels}\")\n"
    ${server_locks}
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

# Coverage feedback for everything the fuzzers reach, not only their own
# files: each fuzzer and every target of ours it links, directly or through
# another. The rest of the tree (the tests, the program, the libraries no
# fuzzer links) is built without it; the sanitizer runtime answers the
# coverage calls of an instrumented library linked into a test. Called once,
# after the last fuzzer.
function(zp_instrument_fuzzed_code)
  get_property(pending GLOBAL PROPERTY ZP_FUZZERS)
  set(seen "")
  while(pending)
    list(POP_FRONT pending target)
    if(target IN_LIST seen OR NOT TARGET ${target})
      continue()
    endif()
    list(APPEND seen ${target})
    get_target_property(imported ${target} IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
    else()
      target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
      get_target_property(links ${target} LINK_LIBRARIES)
    endif()
    foreach(link IN LISTS links)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
      if(TARGET ${link})
        list(APPEND pending ${link})
      endif()
    endforeach()
  endwhile()
endfunction()
