# Helpers shared by every folder's CMakeLists.txt. Each target they make is
# recorded with its folder and kemo_* dependencies for the layer check of
# kemo_layers.cmake.
include(${CMAKE_CURRENT_LIST_DIR}/kemo_layers.cmake)

# kemo_library(NAME SOURCES... [DEPS libs...])
# A static library whose headers are included by their path from the top of
# the tree ("platform/dbg_log.h").
# With KEMO_UNITY_LIBS its sources compile in batches of KEMO_UNITY_BATCH
# files. A file may name its log module after its includes
# (platform/dbg_log.h); the name is dropped after each file of a batch, so the
# next file logs under its own module again.
function(kemo_library name)
  cmake_parse_arguments(K "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${K_SOURCES})
  if(KEMO_UNITY_LIBS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KEMO_UNITY_BATCH}
      UNITY_BUILD_CODE_AFTER_INCLUDE "#undef KEMO_LOG_MODULE")
    # As for batched test sources (kemo_test_options): GCC takes the files of
    # a batch for headers (-Wsubobject-linkage).
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
    endif()
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${K_DEPS} Threads::Threads)
  kemo_record_target(${name} "${K_DEPS}")
endfunction()

# The test programs' own sources are compiled with light optimisation and
# line tables only: the code under test keeps the build's flags, and the
# GoogleTest-heavy test files, most of the suite's compile time, build
# faster.
# At this level GCC 12's flow analysis reports uninitialised members inside
# <regex> and <functional> under the sanitizers, and out-of-bounds copies
# inside std::string's operator+ (false positives of the library headers),
# so the test sources drop those warnings under GCC; the code under test
# keeps every warning.
# Every test source also starts from one precompiled <gtest/gtest.h> (the
# kemo_test_pch target, made by kemo_test_pch_target before any test), which
# saves parsing GoogleTest once per test file.
# Under AddressSanitizer and UndefinedBehaviorSanitizer the test sources
# themselves build uninstrumented at -Og without debug information: the code
# under test (the libraries) is instrumented and keeps its line tables, every
# allocation still goes through the sanitizer's allocator, and the suite's
# largest compile cost, instrumented GoogleTest code, goes (about 30% of the
# sanitizer build). Under ThreadSanitizer every test source stays
# instrumented: synchronisation in uninstrumented code would be invisible to
# it and make it report races that are not there.
function(kemo_test_flags name)
  if(KEMO_SANITIZE MATCHES "address|undefined")
    target_compile_options(${name} PRIVATE -Og -g0 -fno-sanitize=all -Winvalid-pch)
  elseif(KEMO_SANITIZE)
    target_compile_options(${name} PRIVATE -Og -g1 -Winvalid-pch)
  else()
    target_compile_options(${name} PRIVATE -O1 -g1 -Winvalid-pch)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${name} PRIVATE -Wno-maybe-uninitialized -Wno-array-bounds
      -Wno-stringop-overflow)
  endif()
endfunction()

# In the sanitizer and fuzzing builds (KEMO_UNITY_TESTS) the sources of each
# test program compile in batches of KEMO_UNITY_BATCH files, one translation
# unit per batch: most of a test file's compile time is the headers and
# GoogleTest's own code that every file of a program repeats. The plain
# build keeps one unit per file, which checks that every test file includes
# what it uses. GCC takes every file a batch includes for a header and
# reports the test classes derived from a fixture in an unnamed namespace
# (-Wsubobject-linkage): in a batch the file is still a translation unit's
# own code, so batched test sources drop that warning.
function(kemo_test_options name)
  kemo_test_flags(${name})
  target_precompile_headers(${name} REUSE_FROM kemo_test_pch)
  if(KEMO_UNITY_TESTS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KEMO_UNITY_BATCH})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
    endif()
  endif()
endfunction()

function(kemo_test_pch_target)
  add_library(kemo_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp)
  kemo_test_flags(kemo_test_pch)
  target_link_libraries(kemo_test_pch PRIVATE GTest::gtest)
  target_precompile_headers(kemo_test_pch PRIVATE <gtest/gtest.h>)
endfunction()

# kemo_unit_test(NAME SOURCES... [DEPS libs...])
# A GoogleTest program; each test case becomes one CTest test labelled "unit".
# Unit tests run without root, namespaces or other processes of ours.
# FULL_SPEED: also built where the other unit tests are not
# (KEMO_UNIT_TESTS off): a test whose strength is the volume it runs at full
# speed, such as the Paxos simulation's thousands of seeds.
function(kemo_unit_test name)
  cmake_parse_arguments(K "FULL_SPEED" "" "SOURCES;DEPS" ${ARGN})
  if(NOT KEMO_TEST_HOOKS OR (NOT KEMO_UNIT_TESTS AND NOT K_FULL_SPEED))
    return()
  endif()
  add_executable(${name} ${K_SOURCES})
  kemo_test_options(${name})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${K_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
  kemo_record_target(${name} "${K_DEPS}")
  # A FULL_SPEED test does a fixed amount of work, whose time grows with the
  # machine's load and the sanitizers' cost (the simulation's shards took up
  # to 112 s of 120 under AddressSanitizer on two busy processors); its time
  # limit only catches a hang.
  if(K_FULL_SPEED)
    set(limit 900)
  else()
    set(limit 120)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS unit TIMEOUT ${limit})
endfunction()

# kemo_system_test(NAME SOURCES... [DEPS libs...])
# A GoogleTest program that drives real processes (node sandboxes, the
# cluster launcher). Needs root; labelled "system"; not built in the
# sanitizer build.
function(kemo_system_test name)
  cmake_parse_arguments(K "" "" "SOURCES;DEPS" ${ARGN})
  if(KEMO_UNIT_ONLY OR NOT KEMO_TEST_HOOKS)
    return()
  endif()
  add_executable(${name} ${K_SOURCES})
  kemo_test_options(${name})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE
    KEMO_SOURCE_DIR="${PROJECT_SOURCE_DIR}" KEMO_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_link_libraries(${name} PRIVATE ${K_DEPS} kemo_system_test_util GTest::gtest GTest::gtest_main
    Threads::Threads)
  kemo_record_target(${name} "${K_DEPS}")
  # Each test runs its own cluster (its run directory, its nodes' namespaces)
  # and mostly waits on it: two processors' worth per test, so that ctest -jN
  # runs N/2 of them side by side.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS system TIMEOUT 300 PROCESSORS 2)
  # Every node sandbox the launcher starts is built by kemo-nodefs.
  add_dependencies(${name} kemo-nodefs)
endfunction()

# kemo_folder(NAME [DEPS libs...] [TEST_DEPS libs...] [OWN_TESTS files...])
# The usual folder: every *.cpp but the tests makes the static library NAME,
# every *_test.cpp goes into one unit-test program NAME_test.
function(kemo_folder name)
  cmake_parse_arguments(K "" "" "DEPS;TEST_DEPS;OWN_TESTS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  # OWN_TESTS: test files the folder builds into programs of their own.
  foreach(own ${K_OWN_TESTS})
    list(REMOVE_ITEM tests ${CMAKE_CURRENT_SOURCE_DIR}/${own})
  endforeach()
  if(NOT srcs)
    return()
  endif()
  kemo_library(${name} SOURCES ${srcs} DEPS ${K_DEPS})
  if(tests)
    kemo_unit_test(${name}_test SOURCES ${tests} DEPS ${name} ${K_TEST_DEPS})
  endif()
endfunction()
