# Message catalogues of the domain "hspex_libs": every module keeps its translations in locale/<lang>.po or
# locale/<topic>.<lang>.po;
# the files of one language are merged and compiled into <bin>/locale/<lang>/LC_MESSAGES/hspex_libs.mo,
# beside the programs, where the library looks first.
add_custom_target(hspex_catalogues ALL)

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
    set(dir ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/locale/${lang}/LC_MESSAGES)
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
    install(FILES ${mo} DESTINATION share/hspex/locale/${lang}/LC_MESSAGES)
  endforeach()
endfunction()
