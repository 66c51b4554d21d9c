# Installs the build tree under a fresh prefix and checks that every command,
# with the updater's strings file and icon, lands in PREFIX/bin, and that the
# vendor tools answer --help; that libqup builds into a C program through
# its pkg-config file, and that the updater links no network code.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
set(_tools qar qbsdiff qup-make qup-publish qup-fetch)
foreach(f updater updater.ini updater.png ${_tools})
  if(NOT EXISTS ${PREFIX}/bin/${f})
    message(FATAL_ERROR "not installed: bin/${f}")
  endif()
endforeach()
foreach(tool ${_tools})
  execute_process(COMMAND ${PREFIX}/bin/${tool} --help RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "Usage: ${tool}")
    message(FATAL_ERROR "${tool} --help: exit ${rc}\n${out}${err}")
  endif()
endforeach()
# libqup: header, library and a pkg-config file that finds them under
# whatever prefix was given; a C program built with it links and runs.
file(GLOB_RECURSE _pc ${PREFIX}/libqup.pc)
if(NOT _pc OR NOT EXISTS ${PREFIX}/include/qup/qup.h)
  message(FATAL_ERROR "libqup.pc or include/qup/qup.h not installed")
endif()
get_filename_component(_pcdir ${_pc} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${_pcdir})
execute_process(COMMAND pkg-config --cflags --libs libqup OUTPUT_VARIABLE _flags
                RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config libqup failed")
endif()
separate_arguments(_flags UNIX_COMMAND "${_flags}")
if(SANITIZE)
  # The library was built with the sanitizers; so must the program be.
  list(APPEND _flags -fsanitize=address,undefined)
endif()
string(REGEX MATCH "-L[^ ;]+" _libflag "${_flags}")
string(SUBSTRING "${_libflag}" 2 -1 _libdir)
file(WRITE ${PREFIX}/try.c "#include <qup/qup.h>\n#include <stdio.h>\nint main(void) {\n"
     "  qup_client* c = qup_client_new(\"ftp://x\", \"1.0.0\", \"/tmp\");\n"
     "  int r = qup_check(c);\n  printf(\"%s %s\\n\", qup_result_name(r), qup_error(c));\n"
     "  qup_client_free(c);\n  return r == QUP_ERR_ARGUMENT ? 0 : 1;\n}\n")
execute_process(COMMAND cc ${PREFIX}/try.c ${_flags} -Wl,-rpath,${_libdir} -o ${PREFIX}/try
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "a C program does not build against the installed libqup:\n${err}")
endif()
execute_process(COMMAND ${PREFIX}/try RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "QUP_ERR_ARGUMENT")
  message(FATAL_ERROR "the C program against libqup: exit ${rc}: ${out}")
endif()
# The updater runs without network code.
execute_process(COMMAND readelf -d ${PREFIX}/bin/updater OUTPUT_VARIABLE dyn)
if(dyn MATCHES "libcurl|libqup")
  message(FATAL_ERROR "the updater links network code:\n${dyn}")
endif()
file(REMOVE_RECURSE ${PREFIX})
