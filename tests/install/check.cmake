# Script mode: cmake [-DBUILD_DIR=...] -DPREFIX=... -DWORK_DIR=... -DCONSUMER_DIR=... -DCXX=... -P check.cmake
# Builds the consumer against the library installed in PREFIX, through
# find_package and through pkg-config, and runs both. With BUILD_DIR, that
# build is installed into PREFIX first.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
if(BUILD_DIR)
  file(REMOVE_RECURSE ${PREFIX})
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})
endif()

# find_package: the consumer's build tree gets an rpath to the installed library.
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/cmake-consumer
    -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_CXX_COMPILER=${CXX})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-consumer)
run(${WORK_DIR}/cmake-consumer/consumer)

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
run(${CXX} -std=c++17 ${CONSUMER_DIR}/main.cpp -o ${WORK_DIR}/pc-consumer ${flags} -Wl,-rpath,${libdir})
run(${WORK_DIR}/pc-consumer)
