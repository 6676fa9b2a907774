# Included by cpack once per generator. The Debian package holds the installed
# tree under a private prefix, then KorvelDebLayout.cmake puts the programs on
# PATH and the documents where Debian keeps them.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX ${CPACK_KORVEL_DEB_PREFIX})
  set(CPACK_PRE_BUILD_SCRIPTS ${CPACK_KORVEL_DEB_LAYOUT})
endif()
