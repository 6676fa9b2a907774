# Run by cpack on the Debian package's staged files, before they are packed:
#   /usr/bin/bn3 -> ../lib/korvel-core/bin/bn3 (and bn24): on PATH, while each
#     program still runs from the installed tree, its RUNPATH and bn24's module
#     folder intact (bn24 finds that folder through /proc/self/exe, which names
#     the link's target);
#   the documents move to /usr/share/doc/korvel-core and the manual pages to
#   /usr/share/man/man1;
#   lintian's overrides for the package go to /usr/share/lintian/overrides.
set(root ${CPACK_TEMPORARY_DIRECTORY})
set(tree ${root}${CPACK_PACKAGING_INSTALL_PREFIX})
if(NOT IS_DIRECTORY ${tree}/${CPACK_KORVEL_INSTALL_BINDIR})
  message(FATAL_ERROR "no installed programs under ${tree}")
endif()

file(MAKE_DIRECTORY ${root}/usr/bin)
file(RELATIVE_PATH to_tree ${root}/usr/bin ${tree})
foreach(program IN LISTS CPACK_KORVEL_PROGRAMS)
  file(CREATE_LINK ${to_tree}/${CPACK_KORVEL_INSTALL_BINDIR}/${program} ${root}/usr/bin/${program} SYMBOLIC)
endforeach()

if(IS_DIRECTORY ${tree}/${CPACK_KORVEL_INSTALL_DOCDIR})
  file(MAKE_DIRECTORY ${root}/usr/share/doc)
  file(RENAME ${tree}/${CPACK_KORVEL_INSTALL_DOCDIR} ${root}/usr/share/doc/korvel-core)
endif()
if(IS_DIRECTORY ${tree}/${CPACK_KORVEL_INSTALL_MANDIR})
  file(MAKE_DIRECTORY ${root}/usr/share/man)
  file(RENAME ${tree}/${CPACK_KORVEL_INSTALL_MANDIR} ${root}/usr/share/man/man1)
endif()
file(REMOVE_RECURSE ${tree}/share)

file(MAKE_DIRECTORY ${root}/usr/share/lintian/overrides)
file(COPY_FILE ${CPACK_KORVEL_LINTIAN_OVERRIDES} ${root}/usr/share/lintian/overrides/korvel-core)
file(CHMOD ${root}/usr/share/lintian/overrides/korvel-core PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
