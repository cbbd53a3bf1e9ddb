# Writes the build identifier (the git commit, or 40 zeros outside a checkout) and the build year into
# OUTPUT; run at every build, the file changes only when they do.
execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY ${SOURCE_DIR}
                OUTPUT_VARIABLE HSPEX_BUILD_ID OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
if(failed OR NOT HSPEX_BUILD_ID MATCHES "^[0-9a-f]+$")
  string(REPEAT "0" 40 HSPEX_BUILD_ID)
endif()
string(TIMESTAMP HSPEX_BUILD_YEAR "%Y" UTC)
configure_file(${INPUT} ${OUTPUT} @ONLY)
