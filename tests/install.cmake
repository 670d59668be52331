# Installs the build into a prefix inside the build tree and builds a small
# consumer against it, once through find_package and once through pkg-config.
add_test(NAME install.consumer
  COMMAND ${CMAKE_COMMAND}
          -DBUILD_DIR=${CMAKE_BINARY_DIR}
          -DPREFIX=${CMAKE_BINARY_DIR}/install-check/prefix
          -DWORK_DIR=${CMAKE_BINARY_DIR}/install-check/work
          -DCONSUMER_DIR=${CMAKE_CURRENT_SOURCE_DIR}/install/consumer
          -DCXX=${CMAKE_CXX_COMPILER}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/install/check.cmake)
set_tests_properties(install.consumer PROPERTIES LABELS plain-only TIMEOUT 300)
