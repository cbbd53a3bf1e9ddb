# hspex_module(LIBS <private libs...> PUBLIC_LIBS <public libs...> TEST_LIBS <extra test libs...>)
#
# Declares the module of the calling folder: a static library hspex_<folder> (alias hspex::<folder>) from
# src/*.cpp (and src/*.cu with CUDA), public headers in include/, and, when tests are on, one test program
# <folder>_tests from tests/*.cpp, linked with the module and TEST_LIBS only (what the tests use beyond the
# module's own headers). HSPEX_MODULE_<FOLDER> switches the module off.
# Registers every test case of a test program with CTest, each run in a process of its own.
function(hspex_discover_tests target)
  set(environment "")
  if(HSPEX_SANITIZE_ADDRESS)
    # Leaks of system libraries that we cannot mend (OpenSSL's per-thread state) are suppressed by name.
    set(environment "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/support/lsan.supp")
  elseif(HSPEX_SANITIZE_THREAD)
    set(environment "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/support/tsan.supp")
  endif()
  gtest_discover_tests(${target} WORKING_DIRECTORY ${CMAKE_BINARY_DIR} DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300 ENVIRONMENT "${environment}")
endfunction()

# hspex_test_program(<name> <sources...> LIBS <libs...>): a test program linked with the test support, built
# after the message catalogues it reads, each of its cases registered with CTest.
function(hspex_test_program name)
  cmake_parse_arguments(arg "" "" "LIBS" ${ARGN})
  add_executable(${name} ${arg_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} hspex_test_support)
  # GoogleTest and Boost.Locale (behind every translated message) are the largest headers of nearly every
  # test unit: parse them once per program.
  target_precompile_headers(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:<gtest/gtest.h$<ANGLE-R>>
                                            $<$<COMPILE_LANGUAGE:CXX>:<boost/locale/format.hpp$<ANGLE-R>>
                                            $<$<COMPILE_LANGUAGE:CXX>:<boost/locale/message.hpp$<ANGLE-R>>)
  add_dependencies(${name} hspex_catalogues)
  hspex_discover_tests(${name})
endfunction()

# Adds the message catalogues of the calling folder (locale/*.po) to those the build compiles.
function(hspex_add_catalogues)
  file(GLOB po_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/locale/*.po)
  set_property(GLOBAL APPEND PROPERTY HSPEX_PO_FILES ${po_files})
endfunction()

function(hspex_module)
  cmake_parse_arguments(arg "" "" "LIBS;PUBLIC_LIBS;TEST_LIBS" ${ARGN})
  get_filename_component(name ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  string(TOUPPER ${name} upper)
  option(HSPEX_MODULE_${upper} "Build the ${name} module" ON)
  if(NOT HSPEX_MODULE_${upper})
    return()
  endif()

  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(HSPEX_WITH_CUDA)
    file(GLOB cuda_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cu)
    list(APPEND sources ${cuda_sources})
  endif()
  set(target hspex_${name})
  add_library(${target} STATIC ${sources})
  add_library(hspex::${name} ALIAS ${target})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                        PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${arg_PUBLIC_LIBS} PRIVATE ${arg_LIBS})
  if(HSPEX_WITH_CUDA)
    target_compile_definitions(${target} PUBLIC HSPEX_HAVE_CUDA=1)
  endif()
  set_property(GLOBAL APPEND PROPERTY HSPEX_MODULES ${target})

  hspex_add_catalogues()

  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(HSPEX_BUILD_TESTS AND test_sources)
    hspex_test_program(${name}_tests ${test_sources} LIBS ${target} ${arg_TEST_LIBS})
  endif()
endfunction()

# hspex_fuzz_target(<name> <source> [CORPUS <folder>]): a fuzz target over the module of the calling folder.
# With clang it is a libFuzzer program; with another compiler it replays the files named on its command line,
# and the corpus, when given, is replayed as a test.
function(hspex_fuzz_target name source)
  cmake_parse_arguments(arg "" "CORPUS" "" ${ARGN})
  get_filename_component(module ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE hspex_${module})
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(hspex_${module} PRIVATE -fsanitize=fuzzer-no-link)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/src/fuzz_replay_main.cpp)
  endif()
  if(arg_CORPUS AND HSPEX_BUILD_TESTS)
    file(GLOB seeds ${CMAKE_CURRENT_SOURCE_DIR}/${arg_CORPUS}/*)
    add_test(NAME ${name}_corpus COMMAND ${name} ${seeds})
  endif()
endfunction()
