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
  # g++ 12 with optimisation reports the frame of every Asio coroutine as
  # freed by a mismatched operator delete: Asio's awaitable frame declares its
  # own sized operator new/delete pair, which g++ 12 fails to match after
  # inlining (fixed in g++ 13). Unoptimised builds never see it, and
  # AddressSanitizer still checks real new/delete pairs there.
  target_compile_options(kelvo_options INTERFACE $<$<NOT:$<CONFIG:Debug>>:-Wno-mismatched-new-delete>)
endif()
if(KELVO_SANITIZE)
  # UBSan's null and alignment checks guard every pointer and reference use
  # and cost a quarter of each unit's compile time at -O0. A null access still
  # stops the test under AddressSanitizer, and x86 takes misaligned loads.
  # The vptr check probes an object's type through a pipe; where a program
  # test fills the descriptor table on purpose the probe fails and reports a
  # sound object, so its findings follow halt_on_error (fatal under ./test)
  # and that test's child lets them pass.
  target_compile_options(kelvo_options INTERFACE -fsanitize=address,undefined -fno-sanitize=null,alignment
                                                 -fno-omit-frame-pointer -fno-sanitize-recover=undefined
                                                 -fsanitize-recover=vptr)
  target_link_options(kelvo_options INTERFACE -fsanitize=address,undefined)
endif()
if(NOT KELVO_SANITIZE AND NOT KELVO_TSAN AND NOT KELVO_FUZZ)
  # A section per function and per datum: the program's link drops what
  # nothing references and lays out the code that start-up runs side by
  # side (apps/kelvo), so a run maps a few megabytes of code, not most of it.
  target_compile_options(kelvo_options INTERFACE -ffunction-sections -fdata-sections)
endif()
if(KELVO_TSAN)
  # -Wno-tsan: Asio's reference counts use std::atomic_thread_fence, which g++
  # warns ThreadSanitizer does not model; the data they guard is also locked.
  target_compile_options(kelvo_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  target_link_options(kelvo_options INTERFACE -fsanitize=thread)
  # Each program carries the sanitizer's defaults (see the file), so that a
  # plain ctest, and the programs the tests start, run with them.
  target_sources(kelvo_options INTERFACE
                 $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:${CMAKE_CURRENT_LIST_DIR}/tsan_default_options.cpp>)
endif()

# Unity builds: each target's units are compiled in batches, so that the
# headers they share (Asio, the event payloads, the app state) are parsed once
# per batch instead of once per file; a cold build does well under half the
# compile work. A work tree that rebuilds one file over and over may turn it
# off (-DKELVO_UNITY_BUILD=OFF); CI and ./run build with it on, so names that
# clash between the files of one target are caught there.
option(KELVO_UNITY_BUILD "Compile each target's sources in batches" ON)
if(KELVO_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # In a batch every source is an included file, and g++ then reports each
  # coroutine frame that holds a type of the file's anonymous namespace as a
  # header type with internal linkage: true of headers, false here.
  target_compile_options(kelvo_options INTERFACE -Wno-subobject-linkage)
endif()

# kelvo_batch_sources(<list var> <target> <batch size>) replaces the sources
# in the list by batch files of up to <batch size> of them each. A batch
# includes its sources by their path below libs/ (on the include path), not
# by absolute path, so that clones in other folders share compile-cache
# entries; a batch file is rewritten only when its list changes.
function(kelvo_batch_sources list_var target batch)
  set(srcs ${${list_var}})
  list(LENGTH srcs count)
  if(NOT KELVO_UNITY_BUILD OR count LESS 2)
    return()
  endif()
  set(out "")
  set(body "")
  set(in_batch 0)
  set(index 0)
  foreach(src ${srcs})
    file(RELATIVE_PATH rel ${KELVO_SOURCE_ROOT}/libs ${src})
    if(rel MATCHES "^\\.\\.")
      set(rel ${src})
    endif()
    string(APPEND body "#include \"${rel}\"\n")
    math(EXPR in_batch "${in_batch} + 1")
    if(in_batch EQUAL batch)
      set(file ${CMAKE_CURRENT_BINARY_DIR}/unity/${target}_${index}.cpp)
      file(CONFIGURE OUTPUT ${file} CONTENT "${body}" @ONLY)
      list(APPEND out ${file})
      set(body "")
      set(in_batch 0)
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  if(in_batch GREATER 0)
    set(file ${CMAKE_CURRENT_BINARY_DIR}/unity/${target}_${index}.cpp)
    file(CONFIGURE OUTPUT ${file} CONTENT "${body}" @ONLY)
    list(APPEND out ${file})
  endif()
  set(${list_var} ${out} PARENT_SCOPE)
endfunction()

# lld links the sanitizer-built test binaries (over a gigabyte each, the last
# steps of a build) in about half the time of the default linker. Optimised
# trees keep the default linker: in their links lld 14 keeps zero-length
# frame descriptions at the start address of a function's cold part, the
# unwinder's table lookup lands on one of them, finds no frame and calls
# std::terminate for an exception that a caller would have caught.
find_program(KELVO_LLD ld.lld)
if(KELVO_LLD AND KELVO_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_link_options(kelvo_options INTERFACE -fuse-ld=lld)
endif()

# Fuzzing (KELVO_FUZZ, clang only; see scripts/fuzz). Every library is
# instrumented for libFuzzer's coverage and the sanitizers, so that the
# fuzzer is guided by the code it reaches, not by the harness alone; only the
# harnesses (kelvo_fuzz_target) link libFuzzer's main. Function checks are off:
# clang's UBSan reports every coroutine resumption as a call through a
# mismatched function type.
if(KELVO_FUZZ)
  target_compile_options(kelvo_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
                                                 -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(kelvo_options INTERFACE -fsanitize=address,undefined)
endif()

# Compile jobs are limited by memory as well as by cores: sanitizer builds of
# the units that include every event payload take over 2 GB each, and a
# parallel build that runs many of them at once gets killed. Such units (any
# that include the header named by KELVO_HEAVY_INCLUDES) share a smaller pool.
# A batch of optimised code with full debug information takes about twice
# what an -O0 batch with line tables takes, so those trees get fewer jobs.
if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
  set(kelvo_job_mib_default 3072)
else()
  set(kelvo_job_mib_default 1536)
endif()
set(KELVO_COMPILE_JOB_MIB ${kelvo_job_mib_default} CACHE STRING "Memory one compile job may take (heavy units: twice)")
cmake_host_system_information(RESULT kelvo_mem_mib QUERY TOTAL_PHYSICAL_MEMORY)
cmake_host_system_information(RESULT kelvo_cores QUERY NUMBER_OF_LOGICAL_CORES)
math(EXPR kelvo_compile_jobs "${kelvo_mem_mib} / ${KELVO_COMPILE_JOB_MIB}")
math(EXPR kelvo_core_jobs "${kelvo_cores} + 2")
if(kelvo_compile_jobs GREATER kelvo_core_jobs)
  set(kelvo_compile_jobs ${kelvo_core_jobs})
endif()
math(EXPR kelvo_heavy_jobs "${kelvo_mem_mib} / (2 * ${KELVO_COMPILE_JOB_MIB})")
math(EXPR kelvo_link_jobs "${kelvo_mem_mib} / 4096")
foreach(v kelvo_compile_jobs kelvo_heavy_jobs kelvo_link_jobs)
  if(${v} LESS 1)
    set(${v} 1)
  endif()
endforeach()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS kelvo_compile=${kelvo_compile_jobs} kelvo_heavy=${kelvo_heavy_jobs}
                                              kelvo_link=${kelvo_link_jobs})
set(CMAKE_JOB_POOL_COMPILE kelvo_compile)
set(CMAKE_JOB_POOL_LINK kelvo_link)
set(KELVO_HEAVY_INCLUDES "kelvo_api/events/(payloads|catalog_readers)\\.hpp")

# kelvo_split_heavy_sources(<list var> <heavy list var>): moves the heavy
# units out of the list (job pools are set per target, so they are built as
# an object library of their own).
function(kelvo_split_heavy_sources list_var heavy_var)
  set(light "")
  set(heavy "")
  foreach(src ${${list_var}})
    file(STRINGS ${src} found REGEX "#include \"(${KELVO_HEAVY_INCLUDES})\"")
    if(found)
      list(APPEND heavy ${src})
    else()
      list(APPEND light ${src})
    endif()
  endforeach()
  set(${list_var} ${light} PARENT_SCOPE)
  set(${heavy_var} ${heavy} PARENT_SCOPE)
endfunction()

# kelvo_library(<name> [EXCLUDE <regex>] [DEPS ...]) builds libs/<name>/*.cpp
# (recursively, leaving out tests/, bench/, fuzz/ and the paths that EXCLUDE
# matches) into a static library whose include root is libs/.
function(kelvo_library name)
  cmake_parse_arguments(ARG "" "EXCLUDE" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/(tests|bench|fuzz)/")
  if(ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  if(NOT srcs)
    # A library that is still all headers gets one empty unit, so that
    # dependants can link it the same way.
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${stub} "")
    set(srcs ${stub})
  endif()
  kelvo_split_heavy_sources(srcs heavy)
  kelvo_batch_sources(srcs ${name} 8)
  kelvo_batch_sources(heavy ${name}_heavy 4)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${KELVO_SOURCE_ROOT}/libs)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE kelvo_options ${ARG_PRIVATE_DEPS})
  if(heavy)
    add_library(${name}_heavy OBJECT ${heavy})
    target_include_directories(${name}_heavy PUBLIC ${KELVO_SOURCE_ROOT}/libs)
    target_link_libraries(${name}_heavy PUBLIC ${ARG_DEPS} PRIVATE kelvo_options ${ARG_PRIVATE_DEPS})
    set_target_properties(${name}_heavy PROPERTIES JOB_POOL_COMPILE kelvo_heavy)
    target_sources(${name} PRIVATE $<TARGET_OBJECTS:${name}_heavy>)
  endif()
endfunction()

# kelvo_test(<library> [EXCLUDE <regex>] [DEPS ...]) builds
# libs/<library>/tests/*.cpp (less the paths that EXCLUDE matches) into one
# GoogleTest binary and registers its tests with ctest.
function(kelvo_test lib)
  if(NOT KELVO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "EXCLUDE" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  if(KELVO_TEST_FILTER)
    # Lets a work tree build only the test files it is working on.
    list(FILTER srcs INCLUDE REGEX "${KELVO_TEST_FILTER}")
  endif()
  if(NOT srcs)
    return()
  endif()
  kelvo_split_heavy_sources(srcs heavy)
  kelvo_batch_sources(srcs ${lib}_tests 8)
  kelvo_batch_sources(heavy ${lib}_heavy_tests 4)
  add_executable(${lib}_tests ${srcs})
  target_link_libraries(${lib}_tests PRIVATE ${lib} ${ARG_DEPS} kelvo_options GTest::gtest GTest::gmock GTest::gtest_main)
  if(heavy)
    add_library(${lib}_heavy_tests OBJECT ${heavy})
    target_link_libraries(${lib}_heavy_tests PRIVATE ${lib} ${ARG_DEPS} kelvo_options GTest::gtest GTest::gmock)
    set_target_properties(${lib}_heavy_tests PROPERTIES JOB_POOL_COMPILE kelvo_heavy)
    target_sources(${lib}_tests PRIVATE $<TARGET_OBJECTS:${lib}_heavy_tests>)
  endif()
  include(GoogleTest)
  gtest_discover_tests(${lib}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# kelvo_benches(<library>) builds each bench/*_bench.cpp of the library into
# a Google Benchmark program named <library>_<stem>.
function(kelvo_benches lib)
  if(NOT KELVO_BUILD_BENCH)
    return()
  endif()
  file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bench/*_bench.cpp)
  foreach(src ${benches})
    get_filename_component(stem ${src} NAME_WE)
    add_executable(${lib}_${stem} ${src})
    target_link_libraries(${lib}_${stem} PRIVATE ${lib} kelvo_options benchmark::benchmark)
  endforeach()
endfunction()

# kelvo_fuzz_target(<name> <source> DEPS ...) builds one libFuzzer program
# when KELVO_FUZZ is on.
function(kelvo_fuzz_target name source)
  if(NOT KELVO_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} kelvo_options)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
