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
# The test sources of a program are compiled eight at a time as one unit (hspex_test_program), but these, which
# define names (helpers, tables, aliases) that another source of their program defines too: each is compiled alone.
set(HSPEX_TESTS_COMPILED_ALONE
    lib/acquisition/tests/frame_coordinator_test.cpp lib/acquisition/tests/live_acquisition_context_test.cpp
    lib/acquisition/tests/live_context_capture_test.cpp lib/acquisition/tests/live_context_scripts_test.cpp
    lib/acquisition/tests/live_context_settings_test.cpp lib/acquisition/tests/file_injection_test.cpp
    lib/acquisition/tests/measurement_assembly_test.cpp lib/acquisition/tests/statistics_calculator_test.cpp
    lib/acquisition/tests/trigger_intake_test.cpp
    lib/export/tests/envi_exporter_test.cpp lib/export/tests/single_exporter_test.cpp
    lib/export/tests/cube_exporter_test.cpp lib/export/tests/tiff_writer_test.cpp
    lib/export/tests/view_exporter_test.cpp
    lib/factory/tests/calibration_cache_test.cpp
    lib/mods/baltora/tests/baltora1_reflectance_test.cpp
    lib/mods/kestrelon/tests/worker730_test.cpp
    lib/mods/simcam/tests/simcam_test.cpp
    lib/mods/vimba/tests/vimba_frame_observer_test.cpp
    lib/processing/tests/add_pan_ratio_test.cpp lib/processing/tests/kestrelon_end_to_end_test.cpp
    lib/utils_baltora_processing/tests/LutManager_test.cpp lib/utils_baltora_processing/tests/calibration_test.cpp
    lib/utils_baltora_processing/tests/distance_offsets_test.cpp
    lib/utils_baltora_processing/tests/BaltoraLutBuilder_test.cpp
    lib/utils_baltora_processing/tests/cpu_lut_processor_test.cpp
    lib/utils_baltora_processing/tests/realistic_assembly_test.cpp
    lib/utils_common/tests/thread_role_test.cpp lib/utils_common/tests/thread_pool_test.cpp
    lib/utils_common/tests/tools_test.cpp
    lib/utils_computation_cuda/tests/accumulate_test.cpp lib/utils_computation_cuda/tests/colormap_test.cpp
    lib/utils_computation_cuda/tests/convertTo_test.cpp lib/utils_computation_cuda/tests/correlation_test.cpp
    lib/utils_computation_cuda/tests/count_test.cpp lib/utils_computation_cuda/tests/cube_math_test.cpp
    lib/utils_computation_cuda/tests/normalize_test.cpp lib/utils_computation_cuda/tests/range_test.cpp
    lib/utils_computation_cuda/tests/threshold_test.cpp
    lib/utils_pansharpening/tests/noop_test.cpp lib/utils_pansharpening/tests/vexlar_macro_pixel_test.cpp
    lib/utils_userplugin/tests/display_fast_rgb_test.cpp lib/utils_userplugin/tests/display_gray_test.cpp
    lib/utils_userplugin/tests/display_labeled_test.cpp lib/utils_userplugin/tests/display_rgb_test.cpp
    lib/utils_userplugin/tests/expression_factory_test.cpp lib/utils_userplugin/tests/gpu_fallback_test.cpp
    lib/utils_userplugin/tests/operator_node_test.cpp lib/utils_userplugin/tests/select_node_test.cpp
    lib/utils_userplugin/tests/single_operand_nodes_test.cpp lib/utils_userplugin/tests/zezuvevi_node_test.cpp
    lib/utils_userplugin/tests/correlator_node_test.cpp lib/utils_userplugin/tests/evaluation_frame_test.cpp
    lib/utils_userplugin_cuda/tests/mono_test.cpp
    lib/worker/tests/worker_test.cpp
    sdk/tests/argument_checks_test.cpp sdk/tests/call_frame_test.cpp sdk/tests/log_callbacks_test.cpp
    sdk/tests/measurement_test.cpp sdk/tests/viewer_test.cpp sdk/tests/worker_road_test.cpp sdk/tests/workers_test.cpp
    sdk/tests/kestrelon_product_test.cpp sdk/tests/module_conformance_test.cpp sdk/tests/processing_context_test.cpp
    sdk/tests/simulated_camera_road_test.cpp)
# The environment of every test that runs the library: the sanitizers' suppressions.
set(HSPEX_TEST_ENVIRONMENT "")
if(HSPEX_SANITIZE_ADDRESS)
  # Leaks of system libraries that we cannot mend (OpenSSL's per-thread state) are suppressed by name.
  set(HSPEX_TEST_ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/support/lsan.supp")
elseif(HSPEX_SANITIZE_THREAD)
  set(HSPEX_TEST_ENVIRONMENT "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/support/tsan.supp")
endif()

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
  # Most of a test unit's time goes into the code of the templates it instantiates (GoogleTest's, the
  # library's, the standard library's), which every unit of a program instantiated again: compile the units
  # of a program in batches. A source that defines a name another one defines fails to compile in its batch:
  # rename the name, or list the source in HSPEX_TESTS_COMPILED_ALONE.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # gcc warns of a test's fixture in an unnamed namespace unless it is in the main file, which a batched source
    # no longer is.
    target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
  foreach(source ${arg_UNPARSED_ARGUMENTS})
    get_filename_component(source ${source} ABSOLUTE)
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${source})
    if(relative IN_LIST HSPEX_TESTS_COMPILED_ALONE)
      set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  add_dependencies(${name} hspex_catalogues)
  hspex_discover_tests(${name})
endfunction()

# Adds the message catalogues of the calling folder (locale/*.po) to those the build compiles.
function(hspex_add_catalogues)
  file(GLOB po_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/locale/*.po)
  set_property(GLOBAL APPEND PROPERTY HSPEX_PO_FILES ${po_files})
endfunction()

# hspex_record_module_links(<name> [LEAF] PUBLIC <libs...> PRIVATE <libs...>): notes which of the library's
# modules the module of the calling folder links, and whether it is a leaf, for the module graph check
# (hspex_write_module_graph).
function(hspex_record_module_links name)
  cmake_parse_arguments(arg "LEAF" "" "PUBLIC;PRIVATE" ${ARGN})
  foreach(kind PUBLIC PRIVATE)
    set(modules_${kind} "")
    foreach(lib ${arg_${kind}})
      if(lib MATCHES "^hspex(::|_)(.+)$")
        list(APPEND modules_${kind} ${CMAKE_MATCH_2})
      endif()
    endforeach()
    list(JOIN modules_${kind} " " modules_${kind})
  endforeach()
  set(leaf "")
  if(arg_LEAF)
    set(leaf leaf)
  endif()
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL APPEND PROPERTY HSPEX_MODULE_GRAPH "${name}|${folder}|${modules_PUBLIC}|${modules_PRIVATE}|${leaf}")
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

# Writes <build>/module_graph.txt, one line per module: name|folder|public module links|private module links|leaf;
# and <build>/target_links.txt, one line per target of the build: name|type|its sources in the tree|its direct
# links|its interface links, so that the check also holds the programs (tests, benchmarks, fuzz targets) to
# what they link.
function(hspex_write_module_graph)
  get_property(lines GLOBAL PROPERTY HSPEX_MODULE_GRAPH)
  list(JOIN lines "\n" text)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/module_graph.txt CONTENT "${text}\n" @ONLY)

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
    set(links "")
    set(interface "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${target} LINK_LIBRARIES)
    endif()
    get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
    foreach(list_name links interface)
      if(NOT ${list_name})
        set(${list_name} "")
      endif()
      list(JOIN ${list_name} " " ${list_name})
    endforeach()
    list(JOIN in_tree " " in_tree)
    string(APPEND target_lines "${target}|${type}|${in_tree}|${links}|${interface}\n")
  endforeach()
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/target_links.txt CONTENT "${target_lines}" @ONLY)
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
