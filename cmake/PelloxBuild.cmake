# Warnings, sanitizers and the helpers every folder uses to declare its targets.

add_library(pellox_options INTERFACE)
target_compile_options(pellox_options INTERFACE -Wall -Wextra)
if(PELLOX_WARNINGS_AS_ERRORS)
  target_compile_options(pellox_options INTERFACE -Werror)
endif()
target_include_directories(pellox_options INTERFACE ${PROJECT_SOURCE_DIR})

if(PELLOX_SANITIZE)
  target_compile_options(pellox_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(pellox_options INTERFACE -fsanitize=address,undefined)
endif()

# Every library a fuzz target links reports its coverage to libFuzzer.
if(PELLOX_FUZZ)
  target_compile_options(pellox_options INTERFACE -fsanitize=fuzzer-no-link)
endif()

# pellox_library(name [SHARED] SOURCES ... LIBS ...)
function(pellox_library name)
  cmake_parse_arguments(ARG "SHARED" "" "SOURCES;LIBS" ${ARGN})
  if(ARG_SHARED)
    add_library(${name} SHARED ${ARG_SOURCES})
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
  endif()
  target_link_libraries(${name} PUBLIC pellox_options ${ARG_LIBS})
endfunction()

# pellox_test(name SOURCES ... LIBS ... [LABELS ...] [SERIAL])
# One GoogleTest program; its cases are discovered when CTest runs, which keeps builds quick.
# SERIAL: each case runs with no other test beside it (audio on the real clock, which a machine
# busy with other tests starves).
function(pellox_test name)
  cmake_parse_arguments(ARG "SERIAL" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE pellox_options ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(labels unit ${ARG_LABELS})
  set(serial FALSE)
  if(ARG_SERIAL)
    set(serial TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS "${labels}" RUN_SERIAL ${serial})
endfunction()

# pellox_benchmark(name SOURCES ... LIBS ...)
function(pellox_benchmark name)
  if(NOT PELLOX_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE pellox_options ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# pellox_fuzz_target(name SOURCES ... LIBS ...)
# A libFuzzer program, built only with PELLOX_FUZZ. Name it ..._fuzz and keep its seed inputs in
# a corpus/ folder beside it: `./pellox fuzz` finds it by both.
function(pellox_fuzz_target name)
  if(NOT PELLOX_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE pellox_options ${ARG_LIBS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
