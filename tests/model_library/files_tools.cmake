# Helpers of the geo and model-file tests: where the generated test models
# come from, and the geo probe that the parity test runs.
foreach(t model_library_geo_test model_library_model_files_test)
  if(TARGET ${t})
    target_compile_definitions(${t} PRIVATE
      KORVEL_TEST_PYTHON="${KORVEL_TEST_PYTHON}"
      KORVEL_GEO_MAKE_MODEL="${CMAKE_CURRENT_SOURCE_DIR}/geo_make_model.py"
      KORVEL_MAKE_MODELS="${CMAKE_CURRENT_SOURCE_DIR}/make_models.py")
  endif()
endforeach()

add_executable(geo_predict geo_predict.cpp)
korvel_target_defaults(geo_predict)
target_link_libraries(geo_predict PRIVATE korvel_model_library)
