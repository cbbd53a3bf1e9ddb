# Runs EXAMPLE on the simulated camera and fails unless it exits 0 with the summary of a full run:
# every measurement taken, made into a raw cube of the calibration's size and saved, one loaded back.
execute_process(COMMAND ${EXAMPLE} RESULT_VARIABLE exit_code OUTPUT_VARIABLE output ERROR_VARIABLE output)
message("${output}")
if(NOT exit_code EQUAL 0)
  message(FATAL_ERROR "${EXAMPLE} exited with ${exit_code}")
endif()
foreach(expected "measurements taken: 20\n" "raw cubes made: 20, each 64 x 64 x 16 uint16, 500-1250 nm\n"
                 "measurement files in [^\n]*: 20\n" "loaded back cube_020.vx3: cube 64 x 64 x 16, the same size\n")
  if(NOT output MATCHES "${expected}")
    message(FATAL_ERROR "the summary lacks \"${expected}\"")
  endif()
endforeach()
