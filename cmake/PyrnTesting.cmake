# Helpers for tests, fuzz targets and benchmarks.
#
#   pyrn_add_gtest(<name> LABEL unit|integration|interop [THREADS] [UNSANITIZED]
#                  [COST n] SOURCES ... LIBS ... [INCLUDES ...])
#     THREADS: the program's code runs more than one thread and the tests make
#     them meet; it also gets the label `threads`, which the ThreadSanitizer
#     tree runs, and is built by the target `pyrn_threads_tests` (all that
#     tree builds). A program a test starts or loads is a dependency of the
#     test's target. The driver core's unit suites drive the core from the
#     test's one thread over regions of megabytes, which cost ThreadSanitizer
#     seconds a test: they are not labelled.
#     COST: where the program runs whole (below), its relative run time, so
#     that the longest programs start first.
#     UNSANITIZED: some of the program's tests mean something only without
#     the sanitizers (they cancel threads, say) and skip
#     under them; its tests also get the label `unsanitized`, which the
#     release tree runs besides its own labels.
#
#   PYRN_TEST_ONE_PROCESS (option): each program is one CTest test,
#   <program>.all, all its tests in one process (tests/support/gtest_program.sh
#   names the test a crash ended); the ThreadSanitizer tree does so for its
#   THREADS programs whatever the option. Off: a CTest test per GoogleTest test.
#   PYRN_TEST_LABELS (cache): the labels whose test programs the tree builds
#   and registers with CTest (`threads` selects the THREADS programs,
#   `unsanitized` the UNSANITIZED ones); empty, the default, is every
#   program. A program left out is still a target of its own (built by its
#   name), outside `all`; the tests' support libraries are built only for
#   the programs that need them.
#   pyrn_test_peer_missing(<what> <package>)
#     a library a test suite needs is missing: the suite is left out, or
#     under CI the configuration fails (as a test with a missing peer does)
#   pyrn_add_fuzzer(<name> SOURCES ... LIBS ... CORPUS <dir> [SECONDS n])
#   pyrn_add_bench(<name> SOURCES ... LIBS ...)
#   pyrn_count_allocations(<target>)
#     the program counts its heap allocations with tests/support/alloc_count.h
#     (included in one of its sources): the C allocator's entry points are
#     wrapped at link time for it

# The test programs' own code is built with light optimisation whatever the
# tree's build type: the libraries under test keep the tree's flags, and the
# test sources, heavy with GoogleTest's templates, build in about half the
# time at -O1 than at -O3.
set(PYRN_TEST_OPTIMIZE $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-O1>)
set(PYRN_TEST_CODE_FLAGS ${PYRN_TEST_OPTIMIZE})
if(PYRN_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # clang binds a const reference straight to a member of a packed record,
  # where GCC binds it to a copy; GoogleTest's assertions take their operands
  # by reference. The tests' own code is not checked for alignment there;
  # the libraries under test are.
  list(APPEND PYRN_TEST_CODE_FLAGS -fno-sanitize=alignment)
endif()

# One precompiled header of GoogleTest and the standard headers the tests
# use, built once and reused by every test program's C++ sources: parsing
# them took one to two seconds of each test source's build.
function(pyrn_test_pch)
  if(TARGET pyrn_test_pch)
    return()
  endif()
  # A test program with C sources reuses the header's C half: the two C
  # headers every C source of the tests uses.
  set(srcs)
  foreach(ext cpp c)
    set(src ${PROJECT_BINARY_DIR}/pyrn_test_pch.${ext})
    if(NOT EXISTS ${src})
      file(WRITE ${src} "/* The precompiled header of the test programs is built with this program. */\n")
    endif()
    list(APPEND srcs ${src})
  endforeach()
  # A program, so that the header is built with the test programs' own code
  # generation flags (a header built for a library would be refused).
  set(main ${PROJECT_BINARY_DIR}/pyrn_test_pch_main.cpp)
  if(NOT EXISTS ${main})
    file(WRITE ${main} "int main() { return 0; }\n")
  endif()
  add_executable(pyrn_test_pch ${srcs} ${main})
  target_link_libraries(pyrn_test_pch PRIVATE GTest::gmock GTest::gtest)
  target_compile_options(pyrn_test_pch PRIVATE ${PYRN_TEST_CODE_FLAGS})
  set(headers)
  foreach(h gtest/gtest.h gmock/gmock.h algorithm array atomic chrono cstdint cstdio cstdlib
            cstring functional map memory mutex set string thread vector)
    list(APPEND headers "$<$<COMPILE_LANGUAGE:CXX>:<${h}$<ANGLE-R>>")
  endforeach()
  foreach(h stdint.h string.h)
    list(APPEND headers "$<$<COMPILE_LANGUAGE:C>:<${h}$<ANGLE-R>>")
  endforeach()
  target_precompile_headers(pyrn_test_pch PRIVATE ${headers})
endfunction()

option(PYRN_TEST_ONE_PROCESS
  "Run each test program's tests in one process (a CTest test named <program>.all)" OFF)
set(PYRN_TEST_LABELS "" CACHE STRING
    "Labels whose test programs this tree builds and registers (empty: all; threads, unsanitized select by flag)")

# Every program and fuzz target the tree's `all` builds hangs on `pyrn_tests`
# (made at the top); the folder of the tests is itself outside `all`
# (tests/CMakeLists.txt), so that support libraries are built only as a
# selected program needs them.
function(pyrn_test_select target)
  add_dependencies(pyrn_tests ${target})
endfunction()

function(pyrn_add_gtest name)
  cmake_parse_arguments(T "THREADS;UNSANITIZED" "LABEL;TIMEOUT;RESOURCE_LOCK;COST" "SOURCES;LIBS;INCLUDES" ${ARGN})
  if(NOT PYRN_TESTS OR PYRN_FUZZ)
    return()
  endif()
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(selected TRUE)
  if(PYRN_TEST_LABELS)
    set(selected FALSE)
    if(T_LABEL IN_LIST PYRN_TEST_LABELS
       OR (T_THREADS AND "threads" IN_LIST PYRN_TEST_LABELS)
       OR (T_UNSANITIZED AND "unsanitized" IN_LIST PYRN_TEST_LABELS))
      set(selected TRUE)
    endif()
  endif()
  find_package(GTest REQUIRED)
  add_executable(${name} ${T_SOURCES})
  # every test program has the rule for a missing peer (tests/support)
  target_link_libraries(${name} PRIVATE ${T_LIBS} pyrn_test_peer GTest::gmock GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/include ${T_INCLUDES})
  target_compile_options(${name} PRIVATE ${PYRN_TEST_CODE_FLAGS})
  pyrn_test_pch()
  target_precompile_headers(${name} REUSE_FROM pyrn_test_pch)
  if(T_THREADS)
    if(NOT TARGET pyrn_threads_tests)
      add_custom_target(pyrn_threads_tests)
    endif()
    add_dependencies(pyrn_threads_tests ${name})
  endif()
  if(NOT selected)
    return()
  endif()
  pyrn_test_select(${name})
  set(lock)
  if(T_RESOURCE_LOCK)
    # tests that take a machine-wide resource (named mutexes) run one at a time
    set(lock RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  set(env)
  if(PYRN_SANITIZE)
    set(env ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0")
  endif()
  set(labels ${T_LABEL})
  if(T_THREADS)
    list(APPEND labels threads)
  endif()
  if(T_UNSANITIZED)
    list(APPEND labels unsanitized)
  endif()
  if(PYRN_TEST_ONE_PROCESS OR (T_THREADS AND PYRN_TSAN))
    # The program runs once, all its tests in one process: a sanitizer's
    # start-up and the board's or module's set-up cost a good part of a
    # second a process, which one process per test paid thousands of times.
    # The runner names the test a crash or a sanitizer's report ended.
    add_test(NAME ${name}.all
      COMMAND bash ${PROJECT_SOURCE_DIR}/tests/support/gtest_program.sh
              ${CMAKE_CURRENT_BINARY_DIR}/${name}.gtest.log $<TARGET_FILE:${name}>
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${name}.all PROPERTIES LABELS "${labels}" TIMEOUT 1800 ${lock} ${env})
    if(T_COST)
      # A program that runs for minutes starts first: CTest runs the costly
      # ones first, and a fresh tree has no times of an earlier run.
      set_tests_properties(${name}.all PROPERTIES COST ${T_COST})
    endif()
    return()
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    NO_PRETTY_VALUES
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} ${lock} ${env})
  list(LENGTH labels n)
  if(n GREATER 1)
    # The discovery passes one value per property (a list is flattened), so
    # the other labels are set by a script CTest reads after the discovered
    # tests, over the list of them the discovery leaves.
    list(JOIN labels ";" joined)
    set(extra ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    set(list_var "${name}_TESTS")
    file(WRITE ${extra}
         "if(${list_var})\n  set_tests_properties(\${${list_var}} PROPERTIES LABELS \"${joined}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${extra})
  endif()
endfunction()

function(pyrn_test_peer_missing what package)
  set(required OFF)
  if("$ENV{CI}" STREQUAL "true" OR "$ENV{CI}" STREQUAL "1")
    set(required ON)
  endif()
  if(DEFINED ENV{PYRN_REQUIRE_PEERS} AND NOT "$ENV{PYRN_REQUIRE_PEERS}" MATCHES "^(|0|false)$")
    set(required ON)
  endif()
  if(required)
    message(SEND_ERROR "${what} is not installed (package ${package}); this run requires every peer "
                       "(CI or PYRN_REQUIRE_PEERS), scripts/test installs it")
  else()
    message(STATUS "${what} is not installed (package ${package}): its tests are left out")
  endif()
endfunction()

function(pyrn_add_fuzzer name)
  cmake_parse_arguments(F "" "CORPUS;SECONDS" "SOURCES;LIBS;INCLUDES" ${ARGN})
  if(NOT PYRN_FUZZ)
    return()
  endif()
  if(NOT F_SECONDS)
    set(F_SECONDS 20)
  endif()
  add_executable(${name} ${F_SOURCES})
  pyrn_test_select(${name})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/include ${F_INCLUDES})
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus)
  # The leak check takes the sanitizer tree's suppressions: a signal that
  # lands on a library's own thread (the trace client's reactor) makes ACE
  # log there and keep a logging object for that thread.
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
            LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0
            sh -c "mkdir -p '${work}' && exec '$<TARGET_FILE:${name}>' -max_total_time=${F_SECONDS} -rss_limit_mb=2048 -print_final_stats=1 '${work}' '${F_CORPUS}'")
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()

function(pyrn_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT PYRN_BENCH OR PYRN_FUZZ)
    return()
  endif()
  find_package(benchmark REQUIRED)
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()

function(pyrn_count_allocations target)
  if(NOT TARGET ${target})
    return()
  endif()
  foreach(f malloc calloc realloc aligned_alloc posix_memalign strdup strndup)
    target_link_options(${target} PRIVATE -Wl,--wrap=${f})
  endforeach()
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
endfunction()

include(GoogleTest)
