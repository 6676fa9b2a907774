# The audio window dump and its comparison with the Python library.
add_executable(audio_dump audio_dump.cpp)
korvel_target_defaults(audio_dump)
target_link_libraries(audio_dump PRIVATE korvel_audio)
korvel_add_pytest(model_library_audio_parity LABEL parity
  FILE tests/model_library/audio_parity_test.py TIMEOUT 900)
if(TARGET model_library_audio_test)
  target_link_libraries(model_library_audio_test PRIVATE PkgConfig::SNDFILE)
endif()
