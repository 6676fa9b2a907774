# A cross build (cmake/toolchains) runs its programs under an emulator. Each
# program gets a launcher of its own name in emulated/ that runs it through
# CMAKE_CROSSCOMPILING_EMULATOR: help2man reads the programs' --help through
# them, and the Python tests (tests/support) run them in the programs' place.
set(KORVEL_EMULATED_DIR ${PROJECT_BINARY_DIR}/emulated)
foreach(program bn3 bn3-cluster bn3-embed bn3-search bn3-export bn24)
  if(NOT TARGET ${program})
    continue()
  endif()
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "' '" _korvel_emulator)
  file(GENERATE OUTPUT ${KORVEL_EMULATED_DIR}/${program}
    CONTENT "#!/bin/sh\nexec '${_korvel_emulator}' '$<TARGET_FILE:${program}>' \"$@\"\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
