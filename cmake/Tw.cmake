# Build helpers shared by every package.

set(TW_WARNINGS -Wall -Wextra -Wpedantic)
# GCC 12 reports false maybe-uninitialized warnings through std::optional
# and std::function at -O2 (GCC bug 105562 and its kin).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND TW_WARNINGS -Wno-maybe-uninitialized)
endif()
if(TW_WERROR)
  list(APPEND TW_WARNINGS -Werror)
endif()

# Sanitizer build types: asan (Address + UndefinedBehavior) and tsan.
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -g")
set(CMAKE_C_FLAGS_RELEASE "-O2 -g")
set(CMAKE_CXX_FLAGS_ASAN "-O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all")
set(CMAKE_C_FLAGS_ASAN "${CMAKE_CXX_FLAGS_ASAN}")
set(CMAKE_EXE_LINKER_FLAGS_ASAN "-fsanitize=address,undefined")
set(CMAKE_SHARED_LINKER_FLAGS_ASAN "-fsanitize=address,undefined")
set(CMAKE_CXX_FLAGS_TSAN "-O1 -g -fno-omit-frame-pointer -fsanitize=thread")
set(CMAKE_C_FLAGS_TSAN "${CMAKE_CXX_FLAGS_TSAN}")
set(CMAKE_EXE_LINKER_FLAGS_TSAN "-fsanitize=thread")
set(CMAKE_SHARED_LINKER_FLAGS_TSAN "-fsanitize=thread")

# Fuzzing builds instrument every library for coverage and with ASan+UBSan,
# so a fault inside the decoder under test stops the run, not only one in the
# target's own glue; only the fuzz targets themselves link libFuzzer's main.
if(TW_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()

# tw_library(NAME <target> SOURCES ... [DEPS ...])
# One static library per package directory. Headers are included by their
# path below src/, e.g. #include "core/sync/chan.h".
function(tw_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(${A_NAME} STATIC ${A_SOURCES})
  target_include_directories(${A_NAME} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${A_NAME} PRIVATE ${TW_WARNINGS})
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS})
endfunction()

# Tests labelled "concurrency" also run under TSan; this target builds just
# them so the tsan configuration compiles nothing else.
add_custom_target(concurrency_tests)

# tw_test(NAME <target> SOURCES ... [DEPS ...] [LABELS ...])
# A GoogleTest binary registered with CTest. Label "concurrency" marks the
# tests that also run under the tsan build.
function(tw_test)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_include_directories(${A_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${A_NAME} PRIVATE ${TW_WARNINGS})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${A_NAME} COMMAND ${A_NAME})
  # A hung test fails after five minutes instead of holding the whole run.
  set_tests_properties(${A_NAME} PROPERTIES
    ENVIRONMENT "TW_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR}" TIMEOUT 300)
  if(A_LABELS)
    set_tests_properties(${A_NAME} PROPERTIES LABELS "${A_LABELS}")
    if("concurrency" IN_LIST A_LABELS)
      add_dependencies(concurrency_tests ${A_NAME})
    endif()
  endif()
endfunction()

# tw_fuzz(NAME <target> SOURCES ... [DEPS ...]): a libFuzzer target, built
# only with -DTW_FUZZ=ON (clang). Its seed corpus lives in fuzz/corpus/ and is
# replayed by an ordinary test of the package in every build.
function(tw_fuzz)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT TW_FUZZ)
    return()
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  target_include_directories(${A_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS})
  target_compile_options(${A_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${A_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
endfunction()

# tw_benchmark(NAME <target> SOURCES ... [DEPS ...]): never part of CTest.
function(tw_benchmark)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  # Sanitizer builds run tests, not measurements.
  if(NOT benchmark_FOUND OR CMAKE_BUILD_TYPE MATCHES "^(asan|tsan)$")
    return()
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  target_include_directories(${A_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} benchmark::benchmark benchmark::benchmark_main
                        ${TW_MALLOC})
endfunction()
