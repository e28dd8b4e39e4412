# make install: the programs, the client library with its four public headers, a
# pkg-config file and a CMake package for programs built on the library, the man pages
# and a short README.  make package: a Debian package of the same.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZT_PROGRAMS ztSql ztExport ztImport ztTable ztCre ztDrop ztCompress ztList ztInfo
                ztDump_user ztStop ztShutdown ztRestart ztServer)
foreach(program ${ZT_PROGRAMS})
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

install(TARGETS zt EXPORT ztTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
foreach(header runtime/qor.h transport/port.h dbclient/rdb.h sql/sql.h)
  get_filename_component(dir ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${header}
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zt/${dir})
endforeach()

install(EXPORT ztTargets NAMESPACE zt:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zt)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/ztConfig.cmake.in
  ${PROJECT_BINARY_DIR}/ztConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zt)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ztConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ztConfig.cmake ${PROJECT_BINARY_DIR}/ztConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zt)

configure_file(${PROJECT_SOURCE_DIR}/cmake/zt.pc.in ${PROJECT_BINARY_DIR}/zt.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zt.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

file(GLOB ZT_MAN_PAGES ${PROJECT_SOURCE_DIR}/docs/*.1)
install(FILES ${ZT_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
file(GLOB ZT_MAN7_PAGES ${PROJECT_SOURCE_DIR}/docs/*.7)
install(FILES ${ZT_MAN7_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man7)
install(FILES ${PROJECT_SOURCE_DIR}/docs/README.installed DESTINATION ${CMAKE_INSTALL_DOCDIR}
        RENAME README)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zt)
set(CPACK_PACKAGE_CONTACT "zt developers <zt@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "database client suite: ztSql, CSV tools, administration tools, ztServer")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libreadline8 (>= 8.0), libsqlite3-0 (>= 3.31)")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
