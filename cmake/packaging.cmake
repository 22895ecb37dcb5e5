# Manual pages (scdoc sources turned into roff at build time), install rules
# and the Debian package.
# The project's one name (project() in CMakeLists.txt) names the package and
# its directories.
set(GT_PACKAGE_NAME "${PROJECT_NAME}")
set(CMAKE_INSTALL_DOCDIR "share/doc/${GT_PACKAGE_NAME}" CACHE PATH "Documentation directory")
include(GNUInstallDirs)

find_program(SCDOC scdoc)
find_program(GZIP gzip)
set(GT_MAN_PAGES)
if(SCDOC AND GZIP)
  file(GLOB man_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.1.scd)
  foreach(src ${man_sources})
    get_filename_component(page ${src} NAME_WLE)
    set(out ${CMAKE_BINARY_DIR}/man/${page})
    # build/man/<page> for "man -l"; the installed page is compressed, as
    # Debian keeps them.
    add_custom_command(OUTPUT ${out} ${out}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${SCDOC} < ${src} > ${out}
      COMMAND ${GZIP} -9 -n -c ${out} > ${out}.gz
      DEPENDS ${src} VERBATIM)
    list(APPEND GT_MAN_PAGES ${out}.gz)
  endforeach()
  add_custom_target(man ALL DEPENDS ${GT_MAN_PAGES})
  install(FILES ${GT_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(WARNING "scdoc or gzip not found: the manual pages are not built")
endif()

foreach(program quorvane linedrop gtview gtdoor)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    # A stripped install (cpack, cmake --install --strip) also drops the
    # compiler's .comment and .note sections, as Debian's dh_strip does.
    install(CODE "
      if(CMAKE_INSTALL_DO_STRIP)
        execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
          \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${program}\"
          COMMAND_ERROR_IS_FATAL ANY)
      endif()")
  endif()
endforeach()
# The door: GTDOOR.COM for the DOS side, the systemd unit of the service (not
# enabled: the package runs no maintainer script), and an example of its
# configuration beside the README.
set(GT_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE PATH "Directory of systemd units, below the prefix")
if(GT_GTDOOR_COM)
  install(FILES ${GT_GTDOOR_COM} DESTINATION ${CMAKE_INSTALL_DATADIR}/${GT_PACKAGE_NAME})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/door/gtdoor.service DESTINATION ${GT_SYSTEMD_UNIT_DIR})
# The unit names gtdoor where this install puts it: /usr/bin for the
# package, /usr/local/bin from source (the prefix of the install, not of the
# configuration: cpack installs below /usr).
if(IS_ABSOLUTE "${GT_SYSTEMD_UNIT_DIR}")
  set(gt_unit "\$ENV{DESTDIR}${GT_SYSTEMD_UNIT_DIR}/gtdoor.service")
else()
  set(gt_unit "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${GT_SYSTEMD_UNIT_DIR}/gtdoor.service")
endif()
install(CODE "
  file(READ \"${gt_unit}\" unit)
  string(REPLACE \"ExecStart=/usr/bin/gtdoor \"
    \"ExecStart=\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/gtdoor \" unit \"\${unit}\")
  file(WRITE \"${gt_unit}\" \"\${unit}\")")
install(FILES ${PROJECT_SOURCE_DIR}/door/gtdoor.conf.example DESTINATION ${CMAKE_INSTALL_DOCDIR})
# A starting board's files where Debian puts examples: QUORVANE.CNF and the
# templates of questionnaire 1, as "gtview init 'D:\GT'" writes them
# (tests/tools/init_test.cpp holds that they are the same bytes).
install(FILES ${PROJECT_SOURCE_DIR}/docs/examples/QUORVANE.CNF
              ${PROJECT_SOURCE_DIR}/docs/examples/ACCESS1.NON
              ${PROJECT_SOURCE_DIR}/docs/examples/ACCESS1.SOM
              ${PROJECT_SOURCE_DIR}/docs/examples/ACCESS1.ALL
              ${PROJECT_SOURCE_DIR}/docs/examples/ACCESS1.PUB
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The documentation directory as Debian lays it out: the README, the
# machine-readable copyright file (the licence is MIT, LICENSE in the source
# tree) and the changelog, compressed as the man pages are. The package is
# native (its version has no Debian revision), so CHANGELOG, in Debian's
# changelog format, is the package's changelog.gz.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The pages the README maps, in docs/ beside it as in the source tree, so
# that its links and theirs hold in both.
file(GLOB GT_DOC_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${GT_DOC_PAGES} ${PROJECT_SOURCE_DIR}/docs/screen.png
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
install(FILES ${PROJECT_SOURCE_DIR}/COPYRIGHT DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)
if(GZIP)
  set(changelog ${CMAKE_BINARY_DIR}/doc/changelog.gz)
  add_custom_command(OUTPUT ${changelog}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/doc
    COMMAND ${GZIP} -9 -n -c ${PROJECT_SOURCE_DIR}/CHANGELOG > ${changelog}
    DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG VERBATIM)
  add_custom_target(changelog ALL DEPENDS ${changelog})
  install(FILES ${changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

set(CPACK_PACKAGE_NAME ${GT_PACKAGE_NAME})
set(GT_MAINTAINER "GT Quorvane Maintainers <maintainers@gt-quorvane.example.org>")
set(CPACK_PACKAGE_VENDOR "GT Quorvane Maintainers")
set(CPACK_PACKAGE_CONTACT ${GT_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${GT_MAINTAINER})
# The synopsis, under 80 characters as Debian wants it.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "GT BBS questionnaire access upgrader, modem hang-up and file inspector")
# The long description; the summary line is CPACK_PACKAGE_DESCRIPTION_SUMMARY.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "quorvane raises a GT caller's access level after a questionnaire and posts\n"
  "the report, the private message and the welcome into the host's message\n"
  "bases; linedrop hangs up the modem on a COM port by dropping DTR; gtview\n"
  "lists the host's user file and message bases without changing them.\n"
  "gtdoor and GTDOOR.COM run both for a host in DOSBox, a PC emulator or on a\n"
  "DOS PC with a network drive.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION "comm")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
# What lintian reports about the package and is right as it is, each with its
# reason in the file; in the package only, not in an install from source.
install(FILES ${PROJECT_SOURCE_DIR}/cmake/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${GT_PACKAGE_NAME}
  COMPONENT debian EXCLUDE_FROM_ALL)
# One package of everything, the overrides included.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Unspecified debian)
set(CPACK_GENERATOR "DEB")
include(CPack)
