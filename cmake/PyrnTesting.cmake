# Helpers for tests, fuzz targets and benchmarks.
#
#   pyrn_add_gtest(<name> LABEL unit|integration|interop SOURCES ... LIBS ... [INCLUDES ...])
#   pyrn_add_fuzzer(<name> SOURCES ... LIBS ... CORPUS <dir> [SECONDS n])
#   pyrn_add_bench(<name> SOURCES ... LIBS ...)

function(pyrn_add_gtest name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;INCLUDES" ${ARGN})
  if(NOT PYRN_TESTS OR PYRN_FUZZ)
    return()
  endif()
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  find_package(GTest REQUIRED)
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/include ${T_INCLUDES})
  set(lock)
  if(T_RESOURCE_LOCK)
    # tests that take a machine-wide resource (named mutexes) run one at a time
    set(lock RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  set(env)
  if(PYRN_SANITIZE)
    set(env ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    NO_PRETTY_VALUES
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} ${lock} ${env})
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

include(GoogleTest)
