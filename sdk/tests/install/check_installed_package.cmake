# Installs the build into a fresh prefix, stripped as the README says, checks the library's size, then builds
# print_last_error.c against it once through find_package and once through pkg-config. Each program must print
# the German text of its last error, which only the installed catalogues hold: the executables live outside the
# build and the prefix has no bin/locale.
#
# A build that audits its locks refuses `cmake --install`, before it copies anything; the test checks that, then
# installs it all the same through the install script's own switch.
#
# cmake -DBUILD_DIR= -DWORK_DIR= -DCONSUMER_DIR= -DGENERATOR= -DC_COMPILER= -DPKG_CONFIG= -DVERSION= -DLIBDIR=
#       -DCATALOGUE_DIR= -DLOCK_AUDIT= -P check_installed_package.cmake

# run(<variable> <command...>): runs the command, fails the test with its output unless it succeeds, and
# stores its standard output without the trailing newline.
function(run variable)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE result
                  OUTPUT_VARIABLE output ERROR_VARIABLE errors OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "Failed (${result}): ${ARGN}\n${output}\n${errors}")
  endif()
  set(${variable} "${output}" PARENT_SCOPE)
endfunction()

function(expect_text program expected)
  run(text ${program})
  if(NOT text STREQUAL expected)
    message(FATAL_ERROR "${program} printed '${text}' instead of '${expected}'")
  endif()
endfunction()

set(german "Element existiert nicht.")
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
if(LOCK_AUDIT)
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --strip
                  RESULT_VARIABLE refused OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  if(refused EQUAL 0 OR NOT errors MATCHES "-DHSPEX_LOCK_AUDIT=OFF")
    message(FATAL_ERROR "An audited build was installed, or refused without naming the option:\n${output}\n${errors}")
  endif()
  if(EXISTS ${prefix})
    message(FATAL_ERROR "The refused install copied files into ${prefix}")
  endif()
  run(ignored ${CMAKE_COMMAND} -DCMAKE_INSTALL_PREFIX=${prefix} -DCMAKE_INSTALL_DO_STRIP=1
              -DHSPEX_INSTALL_AUDITED_BUILD=ON -P ${BUILD_DIR}/cmake_install.cmake)
else()
  # As the README installs: stripped, whatever the build type.
  run(ignored ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --strip)
endif()
file(REAL_PATH ${prefix}/${LIBDIR}/libhspex.so library)
file(SIZE ${library} library_size)
math(EXPR limit "40 * 1024 * 1024")
message("installed ${library}: ${library_size} bytes")
if(library_size GREATER limit)
  message(FATAL_ERROR "the installed ${library} has ${library_size} bytes, more than 40 MiB")
endif()

set(cmake_build ${WORK_DIR}/find_package)
run(ignored ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${cmake_build} -G ${GENERATOR}
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_PREFIX_PATH=${prefix} -DHSPEX_VERSION=${VERSION})
run(ignored ${CMAKE_COMMAND} --build ${cmake_build})
expect_text(${cmake_build}/print_last_error "${german}")

set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
run(pc_version ${PKG_CONFIG} --modversion hspex)
if(NOT pc_version STREQUAL VERSION)
  message(FATAL_ERROR "pkg-config reports version ${pc_version}, the build is ${VERSION}")
endif()
run(pc_flags ${PKG_CONFIG} --cflags --libs hspex)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
run(pc_libdir ${PKG_CONFIG} --variable=libdir hspex)
set(pc_program ${WORK_DIR}/pkg_config/print_last_error)
file(MAKE_DIRECTORY ${WORK_DIR}/pkg_config)
run(ignored ${C_COMPILER} ${CONSUMER_DIR}/print_last_error.c ${pc_flags} -Wl,-rpath,${pc_libdir}
    -o ${pc_program})
expect_text(${pc_program} "${german}")

# Without the installed catalogues the text stays English: the German came from the prefix.
file(REMOVE_RECURSE ${prefix}/${CATALOGUE_DIR})
expect_text(${pc_program} "Element does not exist.")
