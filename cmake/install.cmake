# SPDX-License-Identifier: MIT
# Installs the library, its headers under include/serverlib/, a CMake
# package, a pkg-config file and the Python package.
include(CMakePackageConfigHelpers)

install(TARGETS serverlib EXPORT serverlibTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/serverlib)

set(SERVERLIB_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/serverlib)
install(EXPORT serverlibTargets NAMESPACE serverlib:: DESTINATION ${SERVERLIB_CMAKEDIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/serverlibConfig.cmake.in
  ${CMAKE_BINARY_DIR}/serverlibConfig.cmake INSTALL_DESTINATION ${SERVERLIB_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/serverlibConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/serverlibConfig.cmake ${CMAKE_BINARY_DIR}/serverlibConfigVersion.cmake
  DESTINATION ${SERVERLIB_CMAKEDIR})

# The .pc file is written as it installs, naming the prefix the install goes
# to (cmake --install --prefix may choose another than the configured one),
# so pkg-config gives plain paths. A staged install (DESTDIR) is read through
# PKG_CONFIG_SYSROOT_DIR. The build tree's copy is for the configured prefix.
set(SERVERLIB_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
configure_file(${CMAKE_CURRENT_LIST_DIR}/serverlib.pc.in ${CMAKE_BINARY_DIR}/serverlib.pc @ONLY)
set(SERVERLIB_PC ${CMAKE_BINARY_DIR}/install-time/serverlib.pc)
install(CODE "
  set(SERVERLIB_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(CMAKE_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR})
  set(CMAKE_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
  set(PROJECT_VERSION ${PROJECT_VERSION})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/serverlib.pc.in ${SERVERLIB_PC} @ONLY)")
install(FILES ${SERVERLIB_PC} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The Python package, importable with share/serverlib/python on sys.path; it
# finds the library in this prefix's lib folder.
file(GLOB SERVERLIB_PYTHON_SOURCES ${PROJECT_SOURCE_DIR}/bindings/python/serverlib/*.py)
install(FILES ${SERVERLIB_PYTHON_SOURCES} ${PROJECT_SOURCE_DIR}/bindings/python/serverlib/VERSION
  ${PROJECT_SOURCE_DIR}/bindings/python/serverlib/py.typed
  DESTINATION ${CMAKE_INSTALL_DATADIR}/serverlib/python/serverlib)
