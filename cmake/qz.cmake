# Shared build settings and the two helpers every target folder uses.

add_library(qz_build INTERFACE)
target_include_directories(qz_build INTERFACE ${CMAKE_SOURCE_DIR}/src)
target_compile_options(qz_build INTERFACE -Wall -Wextra -Wno-unused-parameter)
# Debug information in every build type: the program tells its own stack frames by it.
add_compile_options(-g)
if(QZ_SANITIZE)
  target_compile_options(qz_build INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                         -fno-sanitize-recover=undefined)
  target_link_options(qz_build INTERFACE -fsanitize=address,undefined)
endif()
if(QZ_TSAN)
  target_compile_options(qz_build INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(qz_build INTERFACE -fsanitize=thread)
endif()
if(QZ_SANITIZE OR QZ_TSAN)
  # A sanitizer's report needs file and line of each frame, nothing more.
  target_compile_options(qz_build INTERFACE -g1)
endif()
if(QZ_TSAN)
  # Races show as well at -O1, which compiles in much less time than -O2.
  target_compile_options(qz_build INTERFACE -O1)
endif()

# Test programs and the peers they start are not what ships: built with line tables only and
# unoptimised, they compile in about half the time. All take -pthread, which some of their
# libraries bring, because the precompiled header they share must see the same macros.
add_library(qz_test_code INTERFACE)
target_compile_options(qz_test_code INTERFACE -g1 -O0 -pthread -fpch-preprocess -Winvalid-pch)
function(_qz_test_code target)
  target_link_libraries(${target} PRIVATE qz_test_code)
endfunction()

if(QZ_FUZZ)
  # Every library a fuzz target links is instrumented too, so that coverage and the
  # sanitizers see the parsers wherever they live.
  target_compile_options(qz_build INTERFACE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                         -fno-sanitize-recover=undefined
                         "SHELL:-include ${CMAKE_SOURCE_DIR}/fuzz/support/source_location.h")
  target_link_options(qz_build INTERFACE -fsanitize=address,undefined)
endif()

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)

# qz_library(<target> SOURCES <files...> [DEPS <targets...>])
# A package library. Headers are reached from src/ ("kit/channel.h", "core/digest/digest.h").
function(qz_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_link_libraries(${name} PUBLIC qz_build ${A_DEPS})
  string(FIND "${CMAKE_CURRENT_SOURCE_DIR}/" "${CMAKE_SOURCE_DIR}/tests/" _at)
  if(_at EQUAL 0)
    _qz_test_code(${name})
  endif()
endfunction()

# The headers nearly every test includes, compiled once for all test programs. Every test
# target takes the same flags as this one (qz_build, threads, fmt, GoogleTest, qz_test_code,
# in this order), which the compiler requires before it uses a precompiled header.
if(QZ_TESTS)
  find_package(GTest REQUIRED)
  add_library(qz_test_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/test_pch.cc)
  target_link_libraries(qz_test_pch PRIVATE qz_build Threads::Threads fmt::fmt GTest::gmock GTest::gtest qz_test_code)
  target_precompile_headers(qz_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <fmt/format.h>
    <algorithm> <atomic> <chrono> <condition_variable> <filesystem> <fstream> <functional> <map>
    <memory> <mutex> <optional> <set> <sstream> <string> <string_view> <thread> <vector>)
endif()

# qz_test(<target> SOURCES <files...> [DEPS <targets...>] [CASES <names...>] [SHARDS <n>])
# A GoogleTest program registered as one ctest test; runs from its build folder. With CASES,
# one ctest test per named case instead (<target>.<case>), each with the whole time limit,
# and one more (<target>.others) for every case not named: for programs whose cases take
# minutes each. With SHARDS, the cases are dealt out to n ctest tests (<target>.shard<i>)
# that a parallel run starts side by side: for programs of many cases that each wait on a
# peer or a clock.
function(qz_test name)
  cmake_parse_arguments(A "" "SHARDS" "SOURCES;DEPS;CASES" ${ARGN})
  if(NOT QZ_TESTS)
    return()
  endif()
  find_package(GTest REQUIRED)
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE qz_build ${A_DEPS} Threads::Threads fmt::fmt GTest::gmock GTest::gtest GTest::gtest_main)
  _qz_test_code(${name})
  target_precompile_headers(${name} REUSE_FROM qz_test_pch)
  set(env "QZ_BUILD_DIR=${CMAKE_BINARY_DIR}" "QZ_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  set(tests ${name})
  if(A_CASES)
    set(tests)
    set(named)
    foreach(c IN LISTS A_CASES)
      add_test(NAME ${name}.${c} COMMAND ${name} --gtest_filter=*.${c})
      list(APPEND tests ${name}.${c})
      list(APPEND named "*.${c}")
    endforeach()
    list(JOIN named ":" named)
    add_test(NAME ${name}.others COMMAND ${name} --gtest_filter=-${named})
    list(APPEND tests ${name}.others)
  elseif(A_SHARDS)
    set(tests)
    math(EXPR last "${A_SHARDS} - 1")
    foreach(i RANGE ${last})
      add_test(NAME ${name}.shard${i} COMMAND ${name})
      set_tests_properties(${name}.shard${i} PROPERTIES ENVIRONMENT
        "${env};GTEST_TOTAL_SHARDS=${A_SHARDS};GTEST_SHARD_INDEX=${i}")
      list(APPEND tests ${name}.shard${i})
    endforeach()
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  # A program's cases run one after another; under a sanitizer on a machine with every core
  # busy they take several times as long, and the limit is there to end a hang, not to time them.
  if(QZ_SANITIZE OR QZ_TSAN)
    set(limit 900)
  else()
    set(limit 300)
  endif()
  set_tests_properties(${tests} PROPERTIES TIMEOUT ${limit})
  if(NOT A_SHARDS OR A_CASES)
    set_tests_properties(${tests} PROPERTIES ENVIRONMENT "${env}")
  endif()
  set(${name}_TESTS ${tests} PARENT_SCOPE)
endfunction()

# qz_bench(<target> SOURCES <files...> [DEPS <targets...>])
function(qz_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE qz_build ${A_DEPS} benchmark::benchmark)
endfunction()

# qz_fuzz(<target> SOURCES <files...> [DEPS <targets...>])
# A libFuzzer target (built only with -DQZ_FUZZ=ON and clang).
function(qz_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE qz_build ${A_DEPS})
endfunction()
