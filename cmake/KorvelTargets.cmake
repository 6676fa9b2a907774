# Shared compile settings and the one-line helpers used by every CMakeLists.

set(KORVEL_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion)
# GCC 12 at -O3 (the release presets) reports an overlapping memcpy inside
# libstdc++'s own std::string code wherever `"literal" + std::string(...)` is
# inlined (11 places, none of them a fault; later GCC releases no longer warn).
# Off for that compiler only, so -Werror keeps release builds possible.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND KORVEL_WARNINGS -Wno-restrict)
endif()

# Warnings fail this project's own build, never that of a project that adds
# this one with add_subdirectory: a newer compiler there may warn about code
# we have not seen it warn about.
option(KORVEL_WERROR "Treat warnings as errors in this project's own targets" ${PROJECT_IS_TOP_LEVEL})
option(KORVEL_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(KORVEL_TSAN "Build with ThreadSanitizer" OFF)
if(KORVEL_SANITIZE AND KORVEL_TSAN)
  message(FATAL_ERROR "KORVEL_SANITIZE and KORVEL_TSAN can't be combined: ThreadSanitizer excludes AddressSanitizer")
endif()

# Sanitizers are set on our own targets by korvel_target_defaults, not for the
# whole build, so a project that adds this one keeps its own flags.
# - ASan/UBSan: only the code we compile needs instrumenting. Memory that an
#   uninstrumented library (ONNX Runtime, libsndfile, GoogleTest) touches is
#   still checked when our code touches it, and their allocations go through
#   the intercepted malloc. Any finding ends the run (-fno-sanitize-recover).
# - TSan: a race is seen only when both accesses are instrumented, and a
#   happens-before edge only when it goes through pthreads or instrumented
#   atomics. Everything of ours that shares memory across threads (the worker
#   pool, the result queue, the STFT kernel's plans) is built here with it.
#   GoogleTest needs nothing: the tests check their results on the main
#   thread, and its own locks are pthread mutexes, which TSan intercepts
#   wherever they are compiled. Nor do libsndfile and libmpg123: each
#   decoder is used by one thread at a time, handed over under our own
#   locks. (pocketfft is a header, so it is instrumented with our code.)
#   ONNX Runtime is
#   prebuilt and hands buffers between its own threads with atomics TSan can't
#   see, so its frames are suppressed (cmake/tsan-suppressions.txt, which the
#   tsan test preset names in TSAN_OPTIONS; a program of a tsan build run by
#   hand needs TSAN_OPTIONS=suppressions=<that file> too).
#   That matches only stacks TSan can restore: the tsan test preset sets
#   TSAN_OPTIONS=history_size=7 so that the stack of an access made on one of
#   ONNX Runtime's threads, long before the report, is still known. The
#   sanitizer test presets leave out the tests labelled slow (the STFT
#   kernel's accuracy table, which runs on one thread and takes minutes).
#   UBSan's vptr check is left out: it looks at an object's type through a
#   pipe of its own, and reports every object it can't open one for as of
#   the wrong type, which is every object while a test has the process out
#   of file descriptors on purpose.
set(KORVEL_SANITIZER_FLAGS)
if(KORVEL_SANITIZE)
  set(KORVEL_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=all)
elseif(KORVEL_TSAN)
  set(KORVEL_SANITIZER_FLAGS -fsanitize=thread)
endif()
# libFuzzer (Clang only) guides its search by the coverage of the code it
# searches: tests/fuzz builds that library with its instrumentation, and the
# fuzz targets add libFuzzer's main themselves. Every other program that links
# the library then takes the coverage hooks from the sanitizers' runtime.
option(KORVEL_FUZZ "Build the libFuzzer targets (needs Clang and KORVEL_SANITIZE)" OFF)
if(KORVEL_FUZZ AND NOT (CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND KORVEL_SANITIZE))
  message(FATAL_ERROR "KORVEL_FUZZ needs Clang (libFuzzer) and KORVEL_SANITIZE; use the asan preset")
endif()

function(korvel_target_defaults target)
  target_compile_features(${target} PUBLIC cxx_std_20)
  # Includes are rooted there ("common/temp_file.hpp",
  # "model_library/files/download.hpp"), so each names the room it comes
  # from; which rooms a target may use is still what it links. PRIVATE: each
  # of our targets has it of its own, and a project that links the model
  # library sees its public header alone.
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/korvel_core)
  target_compile_options(${target} PRIVATE ${KORVEL_WARNINGS})
  if(KORVEL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(KORVEL_SANITIZER_FLAGS)
    target_compile_options(${target} PRIVATE ${KORVEL_SANITIZER_FLAGS} -fno-omit-frame-pointer)
    # PUBLIC: a program that links one of our instrumented static libraries
    # needs the sanitizer's runtime too.
    target_link_options(${target} PUBLIC ${KORVEL_SANITIZER_FLAGS})
  endif()
endfunction()

# Every test runs with a temporary folder of its own under the build tree,
# removed when it ends: run logs of provoked failures, pytest's tmp_path
# folders and the birdnet library's session logs go there instead of /tmp.
set(KORVEL_TEST_TMPDIR_RUNNER bash ${PROJECT_SOURCE_DIR}/tests/support/run_with_own_tmpdir.sh
  ${PROJECT_BINARY_DIR}/test-tmp)

# korvel_add_gtest(name LABEL unit [more labels] SOURCES a.cpp b.cpp LIBS x y)
function(korvel_add_gtest name)
  cmake_parse_arguments(T "" "" "LABEL;SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  korvel_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  # gtest_discover_tests runs the tests (and their listing) through the
  # target's CROSSCOMPILING_EMULATOR, the one hook it offers for a launcher.
  # A cross build's emulator (cmake/toolchains) comes after it.
  set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${KORVEL_TEST_TMPDIR_RUNNER}
    ${CMAKE_CROSSCOMPILING_EMULATOR})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS)
  # Labels are set by a script of our own that ctest reads after the
  # discovered tests: gtest_discover_tests's PROPERTIES would split a list of
  # labels into separate properties. The tests opt out of ONNX Runtime's
  # telemetry as the programs do at their start (model::prepare_process).
  set(labels_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${labels_script}
    "if(DEFINED ${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABEL}\"\n    ENVIRONMENT ORT_DISABLE_TELEMETRY=1)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_script})
endfunction()

# korvel_add_tool(name SOURCES a.cpp LIBS x): a program that tests or benchmarks run.
function(korvel_add_tool name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  korvel_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS})
endfunction()

# korvel_add_pytest(name LABEL process FILE tests/bn3/test_x.py)
# Runs one pytest file under the test virtual environment, with the built
# programs' paths in the environment. No bytecode and no cache folders are
# written into the source tree. ORT_DISABLE_TELEMETRY=1 turns off the telemetry
# uploader of the PyPI ONNX Runtime under the Python library birdnet, and of
# every other ONNX Runtime a test starts.
function(korvel_add_pytest name)
  cmake_parse_arguments(T "" "FILE;TIMEOUT" "LABEL" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 900)
  endif()
  add_test(NAME ${name}
    COMMAND ${KORVEL_TEST_TMPDIR_RUNNER} ${KORVEL_TEST_PYTHON} -m pytest -q -p no:cacheprovider
      ${PROJECT_SOURCE_DIR}/${T_FILE}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  # COST: a tree's first ctest run (no timings recorded yet) starts the tests
  # allowed longest first, so that one long test is not left running alone at
  # the end.
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT} COST ${T_TIMEOUT}
    ENVIRONMENT "KORVEL_BUILD_DIR=${PROJECT_BINARY_DIR};KORVEL_SOURCE_DIR=${PROJECT_SOURCE_DIR};PYTHONDONTWRITEBYTECODE=1;ORT_DISABLE_TELEMETRY=1")
endfunction()
