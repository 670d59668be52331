# SPDX-License-Identifier: MIT
# Script mode: cmake [-DBUILD_DIR=...] -DPREFIX=... -DWORK_DIR=... -DCONSUMER_DIR=...
#                    -DCC=... -DCXX=... -DPYTHON=... [-DJAVA=... -DJNA_JAR=...] -P check.cmake
# Builds and runs consumers against the library installed in PREFIX, the
# ways the README gives: a CMake project with find_package (run with no
# environment variable: its build tree has an rpath), a C program built with
# pkg-config (run with LD_LIBRARY_PATH) and the Python binding. With
# BUILD_DIR, that build is installed into PREFIX first and its layout checked.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}")
  endif()
endfunction()

function(expect_file path)
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endfunction()

set(binding_dir ${PREFIX}/share/serverlib/python)
file(REMOVE_RECURSE ${WORK_DIR})
if(BUILD_DIR)
  file(REMOVE_RECURSE ${PREFIX})
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})
  # Our headers live in their own folder, so none can shadow a system header.
  expect_file(${PREFIX}/include/serverlib/serverlib.h)
  file(GLOB loose_headers ${PREFIX}/include/*.h)
  if(loose_headers)
    message(FATAL_ERROR "headers outside include/serverlib: ${loose_headers}")
  endif()
  expect_file(${binding_dir}/serverlib/__init__.py)
  expect_file(${binding_dir}/serverlib/VERSION)
  expect_file(${binding_dir}/serverlib/py.typed)
  # A staged install puts every file under DESTDIR.
  run(${CMAKE_COMMAND} -E env DESTDIR=${WORK_DIR}/stage
      ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /opt/serverlib)
  expect_file(${WORK_DIR}/stage/opt/serverlib/include/serverlib/serverlib.h)
endif()

run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/cmake-consumer
    -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-consumer)
run(${WORK_DIR}/cmake-consumer/c_consumer)
run(${WORK_DIR}/cmake-consumer/cxx_consumer)

# The Java binding, when built, as a source-file program on the installed
# jar (JNA's jar is beside it only in /usr/share/java, hence the classpath).
if(JAVA)
  set(jar ${PREFIX}/share/java/serverlib.jar)
  expect_file(${jar})
  file(GLOB_RECURSE installed_lib ${PREFIX}/lib*/libserverlib.so.1)
  get_filename_component(java_libdir "${installed_lib}" DIRECTORY)
  run(${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH --unset=SERVERLIB_LIBRARY
      ${JAVA} -cp ${jar}:${JNA_JAR} ${CONSUMER_DIR}/Consumer.java ${java_libdir})
endif()

# pkg-config: the .pc file must point into this prefix, not the configured
# one, and no other serverlib.pc on the machine may stand in for it.
file(GLOB_RECURSE pc_file ${PREFIX}/*/serverlib.pc)
if(NOT pc_file)
  message(FATAL_ERROR "no serverlib.pc under ${PREFIX}")
endif()
get_filename_component(pc_dir ${pc_file} DIRECTORY)
set(ENV{PKG_CONFIG_LIBDIR} ${pc_dir})
unset(ENV{PKG_CONFIG_PATH})
execute_process(COMMAND pkg-config --cflags --libs serverlib
  RESULT_VARIABLE rc OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know serverlib")
endif()
execute_process(COMMAND pkg-config --variable=libdir serverlib
  OUTPUT_VARIABLE libdir OUTPUT_STRIP_TRAILING_WHITESPACE)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${CC} -std=c99 -Wall -Wextra -Werror -pedantic ${CONSUMER_DIR}/consumer.c
    -o ${WORK_DIR}/pc-consumer ${flags})
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir} ${WORK_DIR}/pc-consumer)

# A distribution may ship the binding in a package of its own. The package
# finds the library of its own prefix, with no setting.
if(EXISTS ${binding_dir}/serverlib/__init__.py)
  run(${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH --unset=SERVERLIB_LIBRARY PYTHONDONTWRITEBYTECODE=1
      ${PYTHON} ${CONSUMER_DIR}/consumer.py ${binding_dir} ${libdir})
endif()

# The C# binding, when it was built: pkg-config names the assembly of this
# prefix, and its dll map lies beside it.
if(EXISTS ${PREFIX}/share/pkgconfig/serverlib-sharp.pc)
  set(ENV{PKG_CONFIG_LIBDIR} ${PREFIX}/share/pkgconfig)
  execute_process(COMMAND pkg-config --libs serverlib-sharp
    RESULT_VARIABLE rc OUTPUT_VARIABLE reference OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REGEX REPLACE "^-r:" "" assembly "${reference}")
  if(NOT rc EQUAL 0 OR NOT EXISTS ${assembly} OR NOT EXISTS ${assembly}.config)
    message(FATAL_ERROR "pkg-config serverlib-sharp gives '${reference}', no assembly with its dll map")
  endif()
endif()

