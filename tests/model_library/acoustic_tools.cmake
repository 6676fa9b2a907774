# Test helpers of the runtime and acoustic tests: where the test models come from.
foreach(t model_library_runtime_test model_library_acoustic_test)
  if(TARGET ${t})
    target_compile_definitions(${t} PRIVATE
      KORVEL_TEST_PYTHON="${KORVEL_TEST_PYTHON}"
      KORVEL_MAKE_MODELS="${CMAKE_CURRENT_SOURCE_DIR}/make_models.py")
  endif()
endforeach()

# The command-line runner of the parity tests and benchmarks.
add_executable(acoustic_tool acoustic_tool.cpp)
korvel_target_defaults(acoustic_tool)
target_link_libraries(acoustic_tool PRIVATE korvel_model_library)
