# Shared compile settings and the one-line helpers used by every CMakeLists.

set(KORVEL_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion)

option(KORVEL_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(KORVEL_TSAN "Build with ThreadSanitizer" OFF)

function(korvel_target_defaults target)
  target_compile_features(${target} PUBLIC cxx_std_20)
  target_compile_options(${target} PRIVATE ${KORVEL_WARNINGS})
endfunction()

if(KORVEL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KORVEL_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# korvel_add_gtest(name LABEL unit SOURCES a.cpp b.cpp LIBS x y)
function(korvel_add_gtest name)
  cmake_parse_arguments(T "" "LABEL" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  korvel_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  gtest_discover_tests(${name} PROPERTIES LABELS "${T_LABEL}" DISCOVERY_TIMEOUT 60)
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
# programs' paths in the environment.
function(korvel_add_pytest name)
  cmake_parse_arguments(T "" "LABEL;FILE;TIMEOUT" "" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 900)
  endif()
  add_test(NAME ${name}
    COMMAND ${KORVEL_TEST_PYTHON} -m pytest -q -p no:cacheprovider ${PROJECT_SOURCE_DIR}/${T_FILE}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "KORVEL_BUILD_DIR=${PROJECT_BINARY_DIR};KORVEL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
