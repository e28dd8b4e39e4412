# make package: one Debian package per component of the installation (cmake/install.cmake):
# zt-clients, zt-server, libzt-dev and, when the Python package is built, python3-zt.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zt)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "zt developers <zt@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL clients server dev)
if(ZT_PYTHON_PACKAGE)
  list(APPEND CPACK_COMPONENTS_ALL python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-zt)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3")
  set(CPACK_COMPONENT_PYTHON_DESCRIPTION
      "zt database driver for Python 3 (DB-API 2.0), on the zt client library")
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_CLIENTS_PACKAGE_NAME zt-clients)
set(CPACK_DEBIAN_CLIENTS_PACKAGE_SECTION database)
set(CPACK_COMPONENT_CLIENTS_DESCRIPTION
    "database client suite: ztSql, CSV export and import, administration tools")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME zt-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION database)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "adduser")
set(CPACK_COMPONENT_SERVER_DESCRIPTION
    "ztServer, the zt suite's database server (SQLite or PostgreSQL storage), as a service")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/server/conffiles
    ${PROJECT_SOURCE_DIR}/packaging/server/postinst
    ${PROJECT_SOURCE_DIR}/packaging/server/prerm
    ${PROJECT_SOURCE_DIR}/packaging/server/postrm)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libzt-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "zt client library (static) with its headers, pkg-config file and CMake package")
include(CPack)
