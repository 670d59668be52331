# SPDX-License-Identifier: MIT
# Script mode: cmake [-DBUILD_DIR=...] [-DRELAY_RUNPATH=...] [-DSYSROOT=...] -DPREFIX=... -DWORK_DIR=...
#                    -DCONSUMER_DIR=... -DCC=... -DCXX=... -DPYTHON=... [-DJAVA=... -DJNA_JAR=...]
#                    -P check.cmake
# Builds and runs consumers against the library installed in PREFIX, the
# ways the README gives: a CMake project with find_package (run with no
# environment variable: its build tree has an rpath), a C program built with
# pkg-config (run with LD_LIBRARY_PATH) and the Python binding. With
# BUILD_DIR, that build is installed into PREFIX first and its layout checked
# (nothing may land outside PREFIX's parent), and its relay must run from
# there and from a staged install: with nothing set when it has a run path
# (RELAY_RUNPATH), else with the loader told. SYSROOT: PREFIX is an install
# made for another root and unpacked under SYSROOT (as the Debian packages
# are), which pkg-config is told.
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

# A path as a reader would write it: no "." or ".." component.
function(expect_plain what value)
  if(value MATCHES "(^|/)\\.\\.?(/|$)")
    message(FATAL_ERROR "${what} is not a plain path: ${value}")
  endif()
endfunction()

function(expect_relay_runs program)
  if(NOT EXISTS ${program})
    return()
  endif()
  if(RELAY_RUNPATH)
    run(${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${program} --version)
  else()
    get_filename_component(root ${program}/../.. ABSOLUTE)
    file(GLOB_RECURSE library ${root}/libserverlib.so.1)
    get_filename_component(lib_dir "${library}" DIRECTORY)
    run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${lib_dir} ${program} --version)
  endif()
endfunction()

set(binding_dir ${PREFIX}/share/serverlib/python)
file(REMOVE_RECURSE ${WORK_DIR})
if(BUILD_DIR)
  file(REMOVE_RECURSE ${PREFIX})
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})
  get_filename_component(root ${PREFIX}/.. ABSOLUTE)
  file(STRINGS ${BUILD_DIR}/install_manifest.txt installed)
  foreach(path ${installed})
    get_filename_component(path ${path} ABSOLUTE)
    string(FIND ${path} ${root}/ at)
    if(NOT at EQUAL 0)
      message(FATAL_ERROR "installed outside the prefix: ${path}")
    endif()
  endforeach()
  # The relay comes with its service's unit and settings file.
  if(EXISTS ${PREFIX}/bin/voice-relay AND NOT (installed MATCHES "/voice-relay\\.service(;|$)"
                                               AND installed MATCHES "/default/voice-relay(;|$)"))
    message(FATAL_ERROR "the relay's unit or settings file is not installed")
  endif()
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
  expect_relay_runs(${PREFIX}/bin/voice-relay)
  expect_relay_runs(${WORK_DIR}/stage/opt/serverlib/bin/voice-relay)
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
# one, with plain paths, and no other serverlib.pc on the machine may stand
# in for it.
file(GLOB_RECURSE pc_file ${PREFIX}/*/serverlib.pc)
if(NOT pc_file)
  message(FATAL_ERROR "no serverlib.pc under ${PREFIX}")
endif()
get_filename_component(pc_dir ${pc_file} DIRECTORY)
set(ENV{PKG_CONFIG_LIBDIR} ${pc_dir})
unset(ENV{PKG_CONFIG_PATH})
if(SYSROOT)
  set(ENV{PKG_CONFIG_SYSROOT_DIR} ${SYSROOT})
endif()
execute_process(COMMAND pkg-config --cflags --libs serverlib
  RESULT_VARIABLE rc OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know serverlib")
endif()
expect_plain("pkg-config --cflags --libs" "${flags}")
foreach(variable prefix libdir includedir)
  execute_process(COMMAND pkg-config --variable=${variable} serverlib
    OUTPUT_VARIABLE ${variable} OUTPUT_STRIP_TRAILING_WHITESPACE)
  expect_plain("pkg-config --variable=${variable}" "${${variable}}")
endforeach()
get_filename_component(real_prefix ${PREFIX} REALPATH)
get_filename_component(real_pc_prefix "${prefix}" REALPATH)
if(NOT real_pc_prefix STREQUAL real_prefix)
  message(FATAL_ERROR "pkg-config gives the prefix ${prefix}, not ${PREFIX}")
endif()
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

