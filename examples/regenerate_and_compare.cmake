# Runs GENERATOR into WRITTEN and fails unless WRITTEN has the bytes of CHECKED_IN.
execute_process(COMMAND ${GENERATOR} ${WRITTEN} RESULT_VARIABLE generated)
if(NOT generated EQUAL 0)
  message(FATAL_ERROR "${GENERATOR} failed: ${generated}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WRITTEN} ${CHECKED_IN} RESULT_VARIABLE differs)
if(NOT differs EQUAL 0)
  message(FATAL_ERROR "${CHECKED_IN} differs from what its generator writes; renew it with ${GENERATOR}")
endif()
