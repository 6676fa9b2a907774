# What `cmake --install` puts down: one relocatable tree,
#   bin/bn3, bin/bn3-cluster, bin/bn24   the programs
#   bin/bn24_python/         bn24's Python module, which it looks for beside itself
#   lib/libonnxruntime.so.*  the one library Debian 12 doesn't carry
#   share/doc/korvel-core/   the licence texts of what is bundled
# The programs find lib/ through RUNPATH $ORIGIN/../lib, so a copy of the tree
# runs wherever it is put. The Debian package carries the same tree under
# /usr/lib/korvel-core and links the programs into /usr/bin
# (KorvelDebLayout.cmake), so both share one RUNPATH.
# Relative folders, not GNUInstallDirs: the RUNPATH depends on this layout, and
# GNUInstallDirs would choose lib/<multiarch> under /usr.
set(KORVEL_INSTALL_BINDIR bin)
set(KORVEL_INSTALL_LIBDIR lib)
set(KORVEL_INSTALL_DOCDIR share/doc/korvel-core)
set(KORVEL_DEB_PREFIX /usr/lib/korvel-core)

# bn3-cluster runs the bn3 beside it, so the two always share one folder.
set_target_properties(bn3 bn3-cluster PROPERTIES INSTALL_RPATH "$ORIGIN/../${KORVEL_INSTALL_LIBDIR}")
install(TARGETS bn3 bn3-cluster RUNTIME DESTINATION ${KORVEL_INSTALL_BINDIR})
if(KORVEL_BUILD_BN24)
  set_target_properties(bn24 PROPERTIES INSTALL_RPATH "$ORIGIN/../${KORVEL_INSTALL_LIBDIR}")
  install(TARGETS bn24 RUNTIME DESTINATION ${KORVEL_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/korvel_core/bn24/korvel_bn24.py DESTINATION ${KORVEL_INSTALL_BINDIR}/bn24_python)
endif()

# ONNX Runtime: the library the programs link and its versioned names (the
# soname may be a link to a fully versioned file); the unversioned
# libonnxruntime.so is only for linking and stays behind.
get_target_property(_korvel_ort_library onnxruntime IMPORTED_LOCATION)
get_filename_component(_korvel_ort_libdir ${_korvel_ort_library} DIRECTORY)
get_filename_component(_korvel_ort_root ${_korvel_ort_libdir} DIRECTORY)
file(GLOB _korvel_ort_files ${_korvel_ort_libdir}/libonnxruntime.so.*)
install(FILES ${_korvel_ort_files} DESTINATION ${KORVEL_INSTALL_LIBDIR})

# Its licence and third-party notices, wherever the set-up left them: in the
# unpacked ONNX Runtime folder (top or share/doc) or fetched on their own.
foreach(notice LICENSE ThirdPartyNotices.txt)
  string(REGEX REPLACE "\\.txt$" "" stem ${notice})
  find_file(_korvel_ort_notice NAMES ${stem} ${stem}.txt ${stem}.md NO_DEFAULT_PATH NO_CACHE
    PATHS ${_korvel_ort_root} ${_korvel_ort_root}/share/doc/onnxruntime ${KORVEL_THIRD_PARTY}/onnxruntime-notices)
  if(_korvel_ort_notice)
    install(FILES ${_korvel_ort_notice} DESTINATION ${KORVEL_INSTALL_DOCDIR}/onnxruntime RENAME ${notice})
  else()
    # No bundle may go out without them; the build itself doesn't need them.
    message(WARNING "ONNX Runtime's ${notice} is missing (run scripts/setup.sh); installing will fail")
    install(CODE "message(FATAL_ERROR \"ONNX Runtime's ${notice} is missing: run scripts/setup.sh, then configure again\")")
  endif()
  unset(_korvel_ort_notice)
endforeach()

# Packages: `cpack -G TGZ` for the tree as it is, `cpack -G DEB` for Debian 12.
set(CPACK_PACKAGE_NAME korvel-core)
set(CPACK_PACKAGE_VENDOR Korvel)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "BirdNET analysis programs bn3 and bn24 for the Korvel sound recording app")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR TGZ DEB)
string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" CPACK_SYSTEM_NAME)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Korvel maintainers <maintainers@korvel.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
# Depends from what the programs link (dpkg-shlibdeps). It resolves RUNPATH
# $ORIGIN inside the package, so the bundled ONNX Runtime needs nothing.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(KORVEL_BUILD_BN24)
  # Not linked, so no tool finds it: bn24 without a virtual environment runs
  # as this interpreter, and the analyser's workers are started from it.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS python3.11)
endif()
# Read by cpack for each generator (CPACK_* values reach it through CPackConfig.cmake).
set(CPACK_KORVEL_DEB_PREFIX ${KORVEL_DEB_PREFIX})
set(CPACK_KORVEL_DEB_LAYOUT ${PROJECT_SOURCE_DIR}/cmake/KorvelDebLayout.cmake)
set(CPACK_KORVEL_INSTALL_BINDIR ${KORVEL_INSTALL_BINDIR})
set(CPACK_KORVEL_INSTALL_DOCDIR ${KORVEL_INSTALL_DOCDIR})
set(CPACK_KORVEL_PROGRAMS bn3 bn3-cluster)
if(KORVEL_BUILD_BN24)
  list(APPEND CPACK_KORVEL_PROGRAMS bn24)
endif()
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/KorvelCPackGenerator.cmake)
include(CPack)
