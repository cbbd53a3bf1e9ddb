# Message catalogues of the domain "hspex_libs": every module keeps its translations in locale/<lang>.po or
# locale/<topic>.<lang>.po;
# the files of one language are merged and compiled into <bin>/locale/<lang>/LC_MESSAGES/hspex_libs.mo,
# beside the programs, where the library looks first, and installed into <datadir>/hspex/locale.
add_custom_target(hspex_catalogues ALL)
set(HSPEX_CATALOGUE_DIR ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/locale)
set(HSPEX_CATALOGUE_INSTALL_DIR ${CMAKE_INSTALL_DATADIR}/hspex/locale)

# The catalogues as seen from the folder of the shared library, in the build tree and once installed, so that
# the library finds them wherever it was built or installed.
file(RELATIVE_PATH HSPEX_CATALOGUE_DIR_FROM_LIBRARY ${CMAKE_LIBRARY_OUTPUT_DIRECTORY} ${HSPEX_CATALOGUE_DIR})
cmake_path(ABSOLUTE_PATH HSPEX_CATALOGUE_INSTALL_DIR BASE_DIRECTORY ${CMAKE_INSTALL_PREFIX}
           OUTPUT_VARIABLE installed_catalogues)
file(RELATIVE_PATH HSPEX_CATALOGUE_INSTALL_DIR_FROM_LIBRARY
     ${CMAKE_INSTALL_FULL_LIBDIR} ${installed_catalogues})

function(hspex_build_catalogues)
  get_property(po_files GLOBAL PROPERTY HSPEX_PO_FILES)
  set(languages "")
  foreach(po ${po_files})
    get_filename_component(file_name ${po} NAME)
    string(REGEX REPLACE "^(.*\\.)?([^.]+)\\.po$" "\\2" lang ${file_name})
    list(APPEND languages ${lang})
    list(APPEND po_${lang} ${po})
  endforeach()
  list(REMOVE_DUPLICATES languages)
  foreach(lang ${languages})
    set(dir ${HSPEX_CATALOGUE_DIR}/${lang}/LC_MESSAGES)
    set(merged ${CMAKE_BINARY_DIR}/catalogues/${lang}.po)
    set(mo ${dir}/hspex_libs.mo)
    add_custom_command(OUTPUT ${mo}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir} ${CMAKE_BINARY_DIR}/catalogues
      COMMAND ${MSGCAT_EXECUTABLE} --use-first -o ${merged} ${po_${lang}}
      COMMAND ${MSGFMT_EXECUTABLE} --check -o ${mo} ${merged}
      DEPENDS ${po_${lang}}
      COMMENT "Compiling the ${lang} message catalogue")
    add_custom_target(hspex_catalogue_${lang} DEPENDS ${mo})
    add_dependencies(hspex_catalogues hspex_catalogue_${lang})
    install(FILES ${mo} DESTINATION ${HSPEX_CATALOGUE_INSTALL_DIR}/${lang}/LC_MESSAGES)
  endforeach()
endfunction()
