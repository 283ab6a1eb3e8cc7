# Installs the built vesk under a fresh prefix, as `cmake --install build
# --prefix ~/.local` would, and runs the installed copy from there.
# Called with -DBUILD_DIR=<build tree> -DPREFIX=<scratch prefix> -DVERSION=<x.y.z>,
# and for a cross build -DSUFFIX=.exe and -DEMULATOR=<program that runs it>.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE install_status OUTPUT_QUIET)
if(NOT install_status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${install_status}")
endif()
set(installed "${PREFIX}/bin/vesk${SUFFIX}")
if(NOT EXISTS "${installed}")
  message(FATAL_ERROR "nothing installed at ${installed}")
endif()
execute_process(COMMAND ${EMULATOR} "${installed}" --version RESULT_VARIABLE run_status OUTPUT_VARIABLE printed)
file(REMOVE_RECURSE "${PREFIX}")
if(NOT run_status EQUAL 0 OR NOT printed STREQUAL "vesk ${VERSION}\n")
  message(FATAL_ERROR "installed vesk --version: status ${run_status}, printed \"${printed}\"")
endif()
