# The Debian packages (cpack -G DEB in the build folder): the runtime library, its development
# files, and qvhub with its service files. Dependencies are computed with dpkg-shlibdeps.
set(QV_MAINTAINER "qvelsocketctrl maintainers <maintainers@qvelsocketctrl.example>")
set(QV_PACKAGES libqvelsocketctrl0 libqvelsocketctrl-dev qvhub)
set(QV_PACKAGE_COMPONENTS runtime dev qvhub)

# Each package's copyright (naming the licence, LICENSE at the root) and changelog, as Debian's policy asks.
foreach(package component IN ZIP_LISTS QV_PACKAGES QV_PACKAGE_COMPONENTS)
  set(QV_PACKAGE ${package})
  configure_file(debian/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/${package}/changelog @ONLY)
  execute_process(COMMAND gzip -9nf ${CMAKE_CURRENT_BINARY_DIR}/${package}/changelog)
  install(FILES debian/copyright ${CMAKE_CURRENT_BINARY_DIR}/${package}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()

set(CPACK_PACKAGE_NAME qvelsocketctrl)
set(CPACK_PACKAGE_VENDOR "qvelsocketctrl")
set(CPACK_PACKAGE_CONTACT "${QV_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_COMPONENTS_ALL ${QV_PACKAGE_COMPONENTS})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QV_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# qvhub's library, built beside it, is found in the library package's staging folder (the path
# is taken from qvhub's staging folder, where dpkg-shlibdeps runs); the dependency on it is
# named below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ../runtime/usr/${CMAKE_INSTALL_LIBDIR})
set(CPACK_DEBIAN_PACKAGE_DEBUG OFF)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libqvelsocketctrl0)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/debian/libqvelsocketctrl0/triggers)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "socket hub of an ingest and upload control network (library)\nThe shared library whose one class, CQVELSocketCtrlWnd, is the server of a\nnetwork's client stations or a client of its main and backup servers, with\n1060-byte records on every socket.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libqvelsocketctrl-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libqvelsocketctrl0 (= ${PROJECT_VERSION}), libfmt-dev")
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "socket hub of an ingest and upload control network (development files)\nThe public headers of the hub's library, its CMake package\n(find_package(qvelsocketctrl)) and its pkg-config file.")

set(CPACK_DEBIAN_QVHUB_PACKAGE_NAME qvhub)
set(CPACK_DEBIAN_QVHUB_PACKAGE_SECTION net)
set(CPACK_DEBIAN_QVHUB_PACKAGE_DEPENDS "libqvelsocketctrl0 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_QVHUB_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/debian/qvhub/postinst ${CMAKE_CURRENT_SOURCE_DIR}/debian/qvhub/prerm
    ${CMAKE_CURRENT_SOURCE_DIR}/debian/qvhub/postrm)
set(CPACK_COMPONENT_QVHUB_DESCRIPTION
    "station host of an ingest and upload control network\nqvhub runs a server or a client station of the network (by hand, or as the\nsystemd services qvhub-server and qvhub-client@N), administers its settings\nand device database, and runs a demonstration network on loopback.")
include(CPack)
