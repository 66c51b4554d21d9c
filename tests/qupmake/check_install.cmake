# Installs the build tree under a fresh prefix and checks that every command,
# with the updater's strings file and icon, lands in PREFIX/bin, and that the
# vendor tools answer --help.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
foreach(f updater updater.ini updater.png qar qbsdiff qup-make)
  if(NOT EXISTS ${PREFIX}/bin/${f})
    message(FATAL_ERROR "not installed: bin/${f}")
  endif()
endforeach()
foreach(tool qar qbsdiff qup-make)
  execute_process(COMMAND ${PREFIX}/bin/${tool} --help RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "Usage: ${tool}")
    message(FATAL_ERROR "${tool} --help: exit ${rc}\n${out}${err}")
  endif()
endforeach()
file(REMOVE_RECURSE ${PREFIX})
