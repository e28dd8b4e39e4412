# make install: the programs, the client library with its four public headers, a
# pkg-config file and a CMake package for programs built on the library, the man pages
# (compressed) and a short README.  make package: three Debian packages of the same,
# one per component: zt-clients (the thirteen programs), zt-server (ztServer, run as a
# service) and libzt-dev (the library for programs of one's own).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZT_CLIENTS ztSql ztExport ztImport ztTable ztCre ztDrop ztCompress ztList ztInfo
               ztDump_user ztStop ztShutdown ztRestart)
set(ZT_PROGRAMS ${ZT_CLIENTS} ztServer)
foreach(program ${ZT_CLIENTS})
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT clients)
  endif()
endforeach()
if(TARGET ztServer)
  install(TARGETS ztServer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
endif()

install(TARGETS zt EXPORT ztTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
foreach(header runtime/qor.h transport/port.h dbclient/rdb.h sql/sql.h)
  get_filename_component(dir ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${header}
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zt/${dir} COMPONENT dev)
endforeach()

install(EXPORT ztTargets NAMESPACE zt:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zt
        COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/ztConfig.cmake.in
  ${PROJECT_BINARY_DIR}/ztConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zt)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ztConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ztConfig.cmake ${PROJECT_BINARY_DIR}/ztConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zt COMPONENT dev)

configure_file(${PROJECT_SOURCE_DIR}/cmake/zt.pc.in ${PROJECT_BINARY_DIR}/zt.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zt.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT dev)

# Man pages go out compressed, as Debian wants them; ztServer's with the server.
file(GLOB ZT_MAN_SOURCES ${PROJECT_SOURCE_DIR}/docs/*.[1-9])
set(ZT_MAN_GZ "")
foreach(page ${ZT_MAN_SOURCES})
  get_filename_component(name ${page} NAME)
  string(REGEX MATCH "[1-9]$" section ${name})
  set(gz ${PROJECT_BINARY_DIR}/man/${name}.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND gzip -9 -n -c ${page} > ${gz}
    DEPENDS ${page} VERBATIM)
  list(APPEND ZT_MAN_GZ ${gz})
  if(name STREQUAL "ztServer.1")
    set(component server)
  else()
    set(component clients)
  endif()
  install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endforeach()
add_custom_target(zt_man_pages ALL DEPENDS ${ZT_MAN_GZ})

install(FILES ${PROJECT_SOURCE_DIR}/docs/README.installed DESTINATION ${CMAKE_INSTALL_DOCDIR}
        RENAME README COMPONENT clients)

# ztServer as a service: its unit, its options, and the copyright of every package.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/ztserver.service
        DESTINATION lib/systemd/system COMPONENT server)
# Its options live in /etc under /usr (the package), beside the prefix elsewhere.
install(CODE "set(zt_default_file \"${PROJECT_SOURCE_DIR}/packaging/ztserver.default\")"
        COMPONENT server)
install(CODE [[
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(zt_etc /etc)
  else()
    set(zt_etc ${CMAKE_INSTALL_PREFIX}/etc)
  endif()
  file(INSTALL ${zt_default_file} DESTINATION ${zt_etc}/default RENAME ztserver)
]] COMPONENT server)
foreach(pair clients:zt-clients server:zt-server dev:libzt-dev python:python3-zt)
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()

# What `make install` and `make package` build: what they install, and nothing else.
add_custom_target(zt_installed DEPENDS zt ${ZT_PROGRAMS} zt_man_pages)
