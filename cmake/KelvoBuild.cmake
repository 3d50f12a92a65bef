# Shared build rules: warnings, sanitizers, ccache, and the helpers that
# declare a library and its single test binary.

find_program(KELVO_CCACHE ccache)
if(KELVO_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  # A relative base dir lets fresh clones in other folders hit the cache.
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${KELVO_SOURCE_ROOT} CCACHE_NOHASHDIR=1 ${KELVO_CCACHE})
endif()

add_library(kelvo_options INTERFACE)
target_compile_options(kelvo_options INTERFACE -Wall -Wextra -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # g++ 12 reports std::string concatenation at -O2 and above as overlapping
  # copies (GCC bug 105329): a false alarm that would fail optimised builds.
  target_compile_options(kelvo_options INTERFACE -Wno-restrict)
endif()
if(KELVO_SANITIZE)
  target_compile_options(kelvo_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(kelvo_options INTERFACE -fsanitize=address,undefined)
endif()
if(KELVO_TSAN)
  # -Wno-tsan: Asio's reference counts use std::atomic_thread_fence, which g++
  # warns ThreadSanitizer does not model; the data they guard is also locked.
  target_compile_options(kelvo_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  target_link_options(kelvo_options INTERFACE -fsanitize=thread)
endif()

# kelvo_library(<name> [DEPS ...]) builds libs/<name>/*.cpp (recursively,
# leaving out tests/, bench/ and fuzz/) into a static library whose include
# root is libs/.
function(kelvo_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/(tests|bench|fuzz)/")
  if(NOT srcs)
    # A library that is still all headers gets one empty unit, so that
    # dependants can link it the same way.
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${stub} "")
    set(srcs ${stub})
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${KELVO_SOURCE_ROOT}/libs)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE kelvo_options ${ARG_PRIVATE_DEPS})
endfunction()

# kelvo_test(<library> [DEPS ...]) builds libs/<library>/tests/*.cpp into one
# GoogleTest binary and registers its tests with ctest.
function(kelvo_test lib)
  if(NOT KELVO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(KELVO_TEST_FILTER)
    # Lets a work tree build only the test files it is working on.
    list(FILTER srcs INCLUDE REGEX "${KELVO_TEST_FILTER}")
  endif()
  if(NOT srcs)
    return()
  endif()
  add_executable(${lib}_tests ${srcs})
  target_link_libraries(${lib}_tests PRIVATE ${lib} ${ARG_DEPS} kelvo_options GTest::gtest GTest::gmock GTest::gtest_main)
  include(GoogleTest)
  gtest_discover_tests(${lib}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
