# hspex_module([LEAF] LIBS <private libs...> PUBLIC_LIBS <public libs...> TEST_LIBS <extra test libs...>)
#
# Declares the module of the calling folder: a static library hspex_<folder> (alias hspex::<folder>) from
# src/*.cpp (and src/*.cu with CUDA), public headers in include/, and, when tests are on, one test program
# <folder>_tests from tests/*.cpp, linked with the module and TEST_LIBS only (what the tests use beyond the
# module's own headers).
#
# A LEAF is a product module or a driver: nothing but sdk builds on it, and HSPEX_MODULE_<FOLDER> switches it
# off. The leaves built are listed in the global property HSPEX_LEAF_MODULES, in the order declared. Tests of
# other modules that include a switched-off leaf's headers (directly or through a header of their own tests
# folder) are left out of their test program, and the leaf leaves their TEST_LIBS.

# The environment of every test that runs the library: the sanitizers' suppressions.
set(HSPEX_TEST_ENVIRONMENT "")
if(HSPEX_SANITIZE_ADDRESS)
  # Leaks of system libraries that we cannot mend (OpenSSL's per-thread state) are suppressed by name.
  set(HSPEX_TEST_ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/support/lsan.supp")
elseif(HSPEX_SANITIZE_THREAD)
  set(HSPEX_TEST_ENVIRONMENT "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/support/tsan.supp")
endif()

# Most of a unit's time goes into the headers it reads and the templates it instantiates (the standard
# library's, OpenCV's, GoogleTest's, the library's own), which every unit of a target did again: the C++ units of
# a target are compiled in batches of eight. A source that defines a name another one of its batch defines fails
# to compile, or quietly takes the other's: the names a source defines for itself are unique in its target.
function(hspex_compile_in_batches target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # gcc warns of a type that holds one of an unnamed namespace (a test's fixture, a lambda's capture) unless it
    # is in the main file, which a batched source no longer is.
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
endfunction()

# Registers every test case of a test program with CTest, each run in a process of its own.
function(hspex_discover_tests target)
  gtest_discover_tests(${target} WORKING_DIRECTORY ${CMAKE_BINARY_DIR} DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300 ENVIRONMENT "${HSPEX_TEST_ENVIRONMENT}")
endfunction()

# hspex_test_program(<name> <sources...> LIBS <libs...>): a test program linked with the test support, built
# after the message catalogues it reads, each of its cases registered with CTest.
function(hspex_test_program name)
  cmake_parse_arguments(arg "" "" "LIBS" ${ARGN})
  add_executable(${name} ${arg_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} hspex_test_support)
  # GoogleTest and Boost.Locale (behind every translated message) are the largest headers of nearly every
  # test unit: parse them once for all programs. The first program, the test support's own, precompiles them
  # (its flags are those of every test program but macros, which these headers do not read); the others reuse it,
  # but those with C sources, which CMake would look for a C header of it for.
  get_property(pch_host GLOBAL PROPERTY HSPEX_TEST_PCH_HOST)
  set(c_sources ${arg_UNPARSED_ARGUMENTS})
  list(FILTER c_sources INCLUDE REGEX "\\.c$")
  if(pch_host AND NOT c_sources)
    target_precompile_headers(${name} REUSE_FROM ${pch_host})
  else()
    target_precompile_headers(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:<gtest/gtest.h$<ANGLE-R>>
                                              $<$<COMPILE_LANGUAGE:CXX>:<boost/locale/format.hpp$<ANGLE-R>>
                                              $<$<COMPILE_LANGUAGE:CXX>:<boost/locale/message.hpp$<ANGLE-R>>)
    if(NOT pch_host)
      set_property(GLOBAL PROPERTY HSPEX_TEST_PCH_HOST ${name})
    endif()
  endif()
  hspex_compile_in_batches(${name})
  add_dependencies(${name} hspex_catalogues)
  hspex_discover_tests(${name})
endfunction()

# Adds the message catalogues of the calling folder (locale/*.po) to those the build compiles.
function(hspex_add_catalogues)
  file(GLOB po_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/locale/*.po)
  set_property(GLOBAL APPEND PROPERTY HSPEX_PO_FILES ${po_files})
endfunction()

# hspex_record_module_links(<name> [LEAF] PUBLIC <libs...> PRIVATE <libs...>): notes the libraries that the module
# of the calling folder declares it links, and whether it is a leaf, for the module graph check
# (hspex_write_module_graph).
function(hspex_record_module_links name)
  cmake_parse_arguments(arg "LEAF" "" "PUBLIC;PRIVATE" ${ARGN})
  set(leaf "")
  if(arg_LEAF)
    set(leaf leaf)
  endif()
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL APPEND PROPERTY HSPEX_MODULES ${name})
  set_property(GLOBAL PROPERTY HSPEX_MODULE_${name}_folder ${folder})
  set_property(GLOBAL PROPERTY HSPEX_MODULE_${name}_leaf ${leaf})
  # The libraries as written: their generator expressions are evaluated when the graph is written.
  set_property(GLOBAL PROPERTY HSPEX_MODULE_${name}_public ${arg_PUBLIC})
  set_property(GLOBAL PROPERTY HSPEX_MODULE_${name}_private ${arg_PRIVATE})
endfunction()

# The targets defined in `dir` and in every folder below it.
function(hspex_targets_below dir out)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    hspex_targets_below(${subdir} below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# `libs` (a list of libraries as a link property holds them) as the build evaluates them, one space between
# two, into `out`: for file(GENERATE). An alias written without a generator expression is named by its target.
# A link that CMake wraps in $<LINK_ONLY:...> (a static library's private link, which its users get for linking
# only) keeps the wrapper around what it evaluates to, since only a link may evaluate it.
function(hspex_evaluated_libraries libs out)
  set(text "")
  foreach(lib IN LISTS libs)
    set(link_only FALSE)
    if(lib MATCHES "^\\$<LINK_ONLY:(.*)>$")
      set(link_only TRUE)
      set(lib ${CMAKE_MATCH_1})
    endif()
    # $<1:$> is a literal $, which cannot stand before < on its own.
    set(glue " ")
    if(link_only)
      set(glue "$<ANGLE-R> $<1:$><LINK_ONLY:")
    endif()
    if(lib MATCHES "\\$<")
      # What it evaluates to may be a list.
      set(lib "$<JOIN:${lib},${glue}>")
    elseif(TARGET ${lib})
      get_target_property(aliased ${lib} ALIASED_TARGET)
      if(aliased)
        set(lib ${aliased})
      endif()
    endif()
    if(link_only)
      string(APPEND text " $<1:$><LINK_ONLY:${lib}$<ANGLE-R>")
    else()
      string(APPEND text " ${lib}")
    endif()
  endforeach()
  string(STRIP "${text}" text)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Once every folder is configured, writes <build>/module_graph.txt, one line per module: name|folder|the
# libraries it declares public|those it declares private|leaf; and <build>/target_links.txt, one line per target
# of the build: name|type|its sources in the tree|its direct links|its interface links|the include folders its
# sources are compiled with, so that the check holds every module and program to what it links and reaches.
# The links are read from the targets at the end of the top-level folder, after every call made there, and both
# files are written when the build files are, with the generator expressions evaluated.
function(hspex_write_module_graph)
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL hspex_write_module_graph_when_configured)
endfunction()

function(hspex_write_module_graph_when_configured)
  # A call deferred after this one may still make links: write after it.
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} GET_CALL_IDS pending)
  if(pending)
    cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL hspex_write_module_graph_when_configured)
    return()
  endif()

  get_property(modules GLOBAL PROPERTY HSPEX_MODULES)
  set(graph_lines "")
  foreach(name ${modules})
    foreach(field folder leaf public private)
      get_property(${field} GLOBAL PROPERTY HSPEX_MODULE_${name}_${field})
    endforeach()
    hspex_evaluated_libraries("${public}" public)
    hspex_evaluated_libraries("${private}" private)
    string(APPEND graph_lines "${name}|${folder}|${public}|${private}|${leaf}\n")
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/module_graph.txt CONTENT "${graph_lines}")

  hspex_targets_below(${PROJECT_SOURCE_DIR} targets)
  set(target_lines "")
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    get_target_property(source_dir ${target} SOURCE_DIR)
    get_target_property(sources ${target} SOURCES)
    set(in_tree "")
    foreach(source ${sources})
      if(source MATCHES "\\$<" OR source STREQUAL "sources-NOTFOUND")
        continue()
      endif()
      if(NOT IS_ABSOLUTE ${source})
        set(source ${source_dir}/${source})
      endif()
      file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${source})
      if(NOT relative MATCHES "^\\.\\./" AND EXISTS ${source})
        list(APPEND in_tree ${relative})
      endif()
    endforeach()
    list(JOIN in_tree " " in_tree)
    set(links "")
    set(includes "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${target} LINK_LIBRARIES)
      # Those of the target and, through its links, of every library it uses.
      set(includes "$<JOIN:$<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>, >")
    endif()
    get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
    foreach(list_name links interface)
      if(NOT ${list_name})
        set(${list_name} "")
      endif()
      hspex_evaluated_libraries("${${list_name}}" ${list_name})
    endforeach()
    string(APPEND target_lines "${target}|${type}|${in_tree}|${links}|${interface}|${includes}\n")
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/target_links.txt CONTENT "${target_lines}")
endfunction()

# The leaves switched off: their folder names.
function(hspex_switched_off_leaves out)
  get_property(leaves GLOBAL PROPERTY HSPEX_LEAVES_OFF)
  set(${out} ${leaves} PARENT_SCOPE)
endfunction()

# Drops from the list named by SOURCES_VAR the test sources that include the public headers of a switched-off
# leaf (vexlar/mods/<leaf>/...), directly or through a header of the same tests folder.
function(hspex_drop_tests_of_switched_off_leaves sources_var)
  hspex_switched_off_leaves(leaves_off)
  if(NOT leaves_off)
    return()
  endif()
  list(JOIN leaves_off "|" off_pattern)
  file(GLOB local_headers ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.hpp)
  # Headers that need a switched-off leaf, grown until no header of the folder adds another.
  set(needing "")
  set(grown TRUE)
  while(grown)
    set(grown FALSE)
    foreach(candidate ${local_headers} ${${sources_var}})
      if(candidate IN_LIST needing)
        continue()
      endif()
      file(STRINGS ${candidate} includes REGEX "^#include \"")
      foreach(line ${includes})
        string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" included "${line}")
        if(included MATCHES "^vexlar/mods/(${off_pattern})/" OR ${CMAKE_CURRENT_SOURCE_DIR}/tests/${included} IN_LIST needing)
          list(APPEND needing ${candidate})
          set(grown TRUE)
          break()
        endif()
      endforeach()
    endforeach()
  endwhile()
  list(REMOVE_ITEM ${sources_var} ${needing})
  set(${sources_var} ${${sources_var}} PARENT_SCOPE)
endfunction()

function(hspex_module)
  cmake_parse_arguments(arg "LEAF" "" "LIBS;PUBLIC_LIBS;TEST_LIBS" ${ARGN})
  get_filename_component(name ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  if(arg_LEAF)
    string(TOUPPER ${name} upper)
    option(HSPEX_MODULE_${upper} "Build the ${name} module" ON)
    if(NOT HSPEX_MODULE_${upper})
      set_property(GLOBAL APPEND PROPERTY HSPEX_LEAVES_OFF ${name})
      return()
    endif()
    set_property(GLOBAL APPEND PROPERTY HSPEX_LEAF_MODULES ${name})
  endif()

  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(HSPEX_WITH_CUDA)
    file(GLOB cuda_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cu)
    list(APPEND sources ${cuda_sources})
  endif()
  set(target hspex_${name})
  add_library(${target} STATIC ${sources})
  add_library(hspex::${name} ALIAS ${target})
  hspex_compile_in_batches(${target})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                        PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${arg_PUBLIC_LIBS} PRIVATE ${arg_LIBS})
  if(HSPEX_WITH_CUDA)
    target_compile_definitions(${target} PUBLIC HSPEX_HAVE_CUDA=1)
  endif()
  if(arg_LEAF)
    set(leaf_flag LEAF)
  endif()
  hspex_record_module_links(${name} ${leaf_flag} PUBLIC ${arg_PUBLIC_LIBS} PRIVATE ${arg_LIBS})

  hspex_add_catalogues()

  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  hspex_drop_tests_of_switched_off_leaves(test_sources)
  hspex_switched_off_leaves(leaves_off)
  foreach(leaf ${leaves_off})
    list(REMOVE_ITEM arg_TEST_LIBS hspex::${leaf})
  endforeach()
  if(HSPEX_BUILD_TESTS AND test_sources)
    hspex_test_program(${name}_tests ${test_sources} LIBS ${target} ${arg_TEST_LIBS})
  endif()
endfunction()

# hspex_fuzz_target(<name> <source> [CORPUS <folder>] [INSTRUMENT <modules...>]): a fuzz target over the module
# of the calling folder. With HSPEX_FUZZ and clang it is a libFuzzer program that sees the coverage of that
# module and of the modules named by INSTRUMENT; otherwise it replays the files named on its command line, and
# the corpus, when given, is replayed as a test.
function(hspex_fuzz_target name source)
  cmake_parse_arguments(arg "" "CORPUS" "INSTRUMENT" ${ARGN})
  get_filename_component(module ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  add_executable(${name} ${source})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/include)
  target_link_libraries(${name} PRIVATE hspex_${module})
  if(HSPEX_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    foreach(instrumented ${module} ${arg_INSTRUMENT})
      target_compile_options(hspex_${instrumented} PRIVATE -fsanitize=fuzzer-no-link)
    endforeach()
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/src/fuzz_replay_main.cpp)
  endif()
  if(arg_CORPUS AND HSPEX_BUILD_TESTS)
    file(GLOB seeds ${CMAKE_CURRENT_SOURCE_DIR}/${arg_CORPUS}/*)
    add_test(NAME ${name}_corpus COMMAND ${name} ${seeds})
    set_tests_properties(${name}_corpus PROPERTIES ENVIRONMENT "${HSPEX_TEST_ENVIRONMENT}")
  endif()
endfunction()
