# What `cmake --install` puts down: one relocatable tree,
#   bin/bn3, bin/bn3-cluster, bin/bn24   the programs
#   bin/bn3-embed, bin/bn3-search        embeddings and their search
#   bin/bn24_python/         bn24's Python module, which it looks for beside itself
#   lib/libonnxruntime.so.*  the one library Debian 12 doesn't carry
#   share/doc/korvel-core/   copyright (every file and its licence, in Debian's
#                            machine-readable form), changelog.gz and ONNX
#                            Runtime's licence and third-party notices
#   share/man/man1/          the manual pages
# The programs find lib/ through RUNPATH $ORIGIN/../lib, so a copy of the tree
# runs wherever it is put. The Debian package carries the same tree under
# /usr/lib/korvel-core and links the programs into /usr/bin
# (KorvelDebLayout.cmake), so both share one RUNPATH.
# Relative folders, not GNUInstallDirs: the RUNPATH depends on this layout, and
# GNUInstallDirs would choose lib/<multiarch> under /usr.
set(KORVEL_INSTALL_BINDIR bin)
set(KORVEL_INSTALL_LIBDIR lib)
set(KORVEL_INSTALL_DOCDIR share/doc/korvel-core)
set(KORVEL_INSTALL_MANDIR share/man/man1)
set(KORVEL_DEB_PREFIX /usr/lib/korvel-core)

# bn3-cluster runs the bn3 beside it, so the two always share one folder.
set_target_properties(bn3 bn3-cluster PROPERTIES INSTALL_RPATH "$ORIGIN/../${KORVEL_INSTALL_LIBDIR}")
install(TARGETS bn3 bn3-cluster RUNTIME DESTINATION ${KORVEL_INSTALL_BINDIR})
# bn3-export turns what bn3 wrote into the review tools' formats.
set_target_properties(bn3-export PROPERTIES INSTALL_RPATH "$ORIGIN/../${KORVEL_INSTALL_LIBDIR}")
install(TARGETS bn3-export RUNTIME DESTINATION ${KORVEL_INSTALL_BINDIR})
# bn3-embed and bn3-search: embeddings and the search over them.
set_target_properties(bn3-embed bn3-search PROPERTIES INSTALL_RPATH "$ORIGIN/../${KORVEL_INSTALL_LIBDIR}")
install(TARGETS bn3-embed bn3-search RUNTIME DESTINATION ${KORVEL_INSTALL_BINDIR})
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
  set(_korvel_ort_notice_${stem} ${_korvel_ort_notice})
  if(_korvel_ort_notice)
    install(FILES ${_korvel_ort_notice} DESTINATION ${KORVEL_INSTALL_DOCDIR}/onnxruntime RENAME ${notice})
  else()
    # No bundle may go out without them; the build itself doesn't need them.
    message(WARNING "ONNX Runtime's ${notice} is missing (run scripts/setup.sh); installing will fail")
    install(CODE "message(FATAL_ERROR \"ONNX Runtime's ${notice} is missing: run scripts/setup.sh, then configure again\")")
  endif()
  unset(_korvel_ort_notice)
endforeach()

# Manual pages, compressed as Debian keeps them. bn3's and bn3-cluster's are
# made from their --help by help2man at every build of the program, so they
# can't drift from it; bn24's --help is the analyser's, so its page is
# written by hand (packaging/bn24.1.in).
find_program(KORVEL_HELP2MAN help2man)
if(NOT KORVEL_HELP2MAN)
  message(FATAL_ERROR "help2man is missing (it makes the manual pages): run scripts/setup.sh")
endif()
find_program(KORVEL_GZIP gzip REQUIRED)
set(_korvel_built_docs ${PROJECT_BINARY_DIR}/packaging)
set(_korvel_man_pages)
set(_korvel_man_name_bn3 "BirdNET V3.0 analysis for Korvel")
set(_korvel_man_name_bn3-cluster "split one bn3 analysis over the tasks of a Slurm job array")
set(_korvel_man_name_bn3-export "bn3 results as Raven, Audacity, Kaleidoscope and combined tables, and clips")
set(_korvel_man_name_bn3-embed "per-window BirdNET V3.0 embeddings for Korvel")
set(_korvel_man_name_bn3-search "find the windows of an embeddings folder most like a recording")
foreach(program bn3 bn3-cluster bn3-embed bn3-search bn3-export)
  # A cross build runs the program through its emulator's launcher.
  set(_korvel_runnable $<TARGET_FILE:${program}>)
  if(KORVEL_EMULATED_DIR)
    set(_korvel_runnable ${KORVEL_EMULATED_DIR}/${program})
  endif()
  add_custom_command(OUTPUT ${_korvel_built_docs}/${program}.1.gz
    COMMAND ${KORVEL_HELP2MAN} --no-info --version-string=${PROJECT_VERSION} "--name=${_korvel_man_name_${program}}"
      --output=${_korvel_built_docs}/${program}.1 ${_korvel_runnable}
    COMMAND ${KORVEL_GZIP} -9nf ${_korvel_built_docs}/${program}.1
    DEPENDS ${program}
    COMMENT "Manual page of ${program}, from its --help"
    VERBATIM)
  list(APPEND _korvel_man_pages ${_korvel_built_docs}/${program}.1.gz)
endforeach()
if(KORVEL_BUILD_BN24)
  string(TIMESTAMP KORVEL_MAN_DATE "%B %Y" UTC)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/bn24.1.in ${_korvel_built_docs}/bn24.1 @ONLY)
  add_custom_command(OUTPUT ${_korvel_built_docs}/bn24.1.gz
    COMMAND ${KORVEL_GZIP} -9nkf ${_korvel_built_docs}/bn24.1
    DEPENDS ${_korvel_built_docs}/bn24.1
    VERBATIM)
  list(APPEND _korvel_man_pages ${_korvel_built_docs}/bn24.1.gz)
endif()
install(FILES ${_korvel_man_pages} DESTINATION ${KORVEL_INSTALL_MANDIR})

# The changelog, whose newest entry must be this version's.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog _korvel_changelog_top LIMIT_COUNT 1)
if(NOT _korvel_changelog_top MATCHES "^korvel-core \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog has no entry for version ${PROJECT_VERSION} at its top")
endif()
add_custom_command(OUTPUT ${_korvel_built_docs}/changelog.gz
  COMMAND ${KORVEL_GZIP} -9nc ${PROJECT_SOURCE_DIR}/packaging/changelog > ${_korvel_built_docs}/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog)

# The copyright file: every file we ship and its licence, the texts of those
# licences, ONNX Runtime's third-party notices included.
find_program(KORVEL_PYTHON3 NAMES python3 REQUIRED)
get_target_property(_korvel_pocketfft_dir korvel_pocketfft INTERFACE_INCLUDE_DIRECTORIES)
find_file(KORVEL_UTFCPP_COPYRIGHT copyright PATHS /usr/share/doc/libutfcpp-dev NO_DEFAULT_PATH REQUIRED)
set(_korvel_copyright_args
  --version ${PROJECT_VERSION}
  --license ${PROJECT_SOURCE_DIR}/LICENSE
  --pocketfft-license ${_korvel_pocketfft_dir}/LICENSE.md
  --onnxruntime-license ${_korvel_ort_notice_LICENSE}
  --onnxruntime-notices ${_korvel_ort_notice_ThirdPartyNotices}
  --utfcpp-copyright ${KORVEL_UTFCPP_COPYRIGHT})
if(KORVEL_BUILD_BN24)
  find_file(KORVEL_PYBIND11_COPYRIGHT copyright PATHS /usr/share/doc/pybind11-dev NO_DEFAULT_PATH REQUIRED)
  list(APPEND _korvel_copyright_args --bn24 ${KORVEL_PYBIND11_COPYRIGHT})
endif()
set(_korvel_documents ${_korvel_man_pages} ${_korvel_built_docs}/changelog.gz)
# Without ONNX Runtime's notices there is no copyright file, and installing
# fails (above).
if(_korvel_ort_notice_LICENSE AND _korvel_ort_notice_ThirdPartyNotices)
  list(APPEND _korvel_documents ${_korvel_built_docs}/copyright)
  install(FILES ${_korvel_built_docs}/copyright DESTINATION ${KORVEL_INSTALL_DOCDIR})
endif()
add_custom_command(OUTPUT ${_korvel_built_docs}/copyright
  COMMAND ${KORVEL_PYTHON3} ${PROJECT_SOURCE_DIR}/packaging/make_copyright.py ${_korvel_built_docs}/copyright
    ${_korvel_copyright_args}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/make_copyright.py ${PROJECT_SOURCE_DIR}/LICENSE
    ${_korvel_pocketfft_dir}/LICENSE.md ${_korvel_ort_notice_LICENSE} ${_korvel_ort_notice_ThirdPartyNotices}
  COMMENT "The package's copyright file"
  VERBATIM)
add_custom_target(korvel_package_documents ALL DEPENDS ${_korvel_documents})
install(FILES ${_korvel_built_docs}/changelog.gz DESTINATION ${KORVEL_INSTALL_DOCDIR})

# Packages: `cpack -G TGZ` for the tree as it is, `cpack -G DEB` for Debian 12.
set(CPACK_PACKAGE_NAME korvel-core)
set(CPACK_PACKAGE_VENDOR Korvel)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "BirdNET analysis programs bn3 and bn24 for the Korvel sound recording app")
set(CPACK_PACKAGE_DESCRIPTION [=[
Korvel is a desktop application for wildlife sound recordings. These are the
analysis programs it starts, one per job; they run from the command line too.

bn3 runs the BirdNET V3.0 acoustic and geo models on ONNX Runtime, without
Python: detections per recording as CSV files, lists of the species expected
at a place and week, and the taxonomy of the acoustic model. bn3-cluster
splits one bn3 analysis over the tasks of a Slurm job array. bn3-embed
writes the model's embedding of every analysis window, and bn3-search finds
the windows of an archive most like a given recording.

bn24 runs birdnet-analyzer 2.4 (installed separately in a Python 3.11
virtual environment) over the recordings of a file list, naming each result
file after its recording.

ONNX Runtime, which Debian does not package, comes with it in
/usr/lib/korvel-core.
]=])
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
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
set(CPACK_KORVEL_INSTALL_MANDIR ${KORVEL_INSTALL_MANDIR})
set(CPACK_KORVEL_LINTIAN_OVERRIDES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides)
set(CPACK_KORVEL_PROGRAMS bn3 bn3-cluster bn3-embed bn3-search bn3-export)
if(KORVEL_BUILD_BN24)
  list(APPEND CPACK_KORVEL_PROGRAMS bn24)
endif()
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/KorvelCPackGenerator.cmake)
include(CPack)
