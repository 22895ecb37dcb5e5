# Manual pages (scdoc sources turned into roff at build time), install rules
# and the Debian package.
include(GNUInstallDirs)

find_program(SCDOC scdoc)
set(GT_MAN_PAGES)
if(SCDOC)
  file(GLOB man_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.1.scd)
  foreach(src ${man_sources})
    get_filename_component(page ${src} NAME_WLE)
    set(out ${CMAKE_BINARY_DIR}/man/${page})
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${SCDOC} < ${src} > ${out}
      DEPENDS ${src} VERBATIM)
    list(APPEND GT_MAN_PAGES ${out})
  endforeach()
  add_custom_target(man ALL DEPENDS ${GT_MAN_PAGES})
  install(FILES ${GT_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(WARNING "scdoc not found: the manual pages are not built")
endif()

foreach(program quorvane linedrop gtview)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME "gt-quorvane")
set(CPACK_PACKAGE_VENDOR "GT sysop tools")
set(CPACK_PACKAGE_CONTACT "sysop@localhost")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Questionnaire access upgrader and carrier drop for the GT BBS host")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION "comm")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_GENERATOR "DEB")
include(CPack)
