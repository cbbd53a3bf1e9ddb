# Runs EXAMPLE on the simulated camera and fails unless it exits 0 with the summary of a full run: 20 results
# taken, all ok and in order, every one a raw cube and a view of its size, every frame stored in one session file
# that a second pass replays into one ENVI pair per frame, one TIFF; no frame dropped. Then READERS checks the
# exported files with the independent readers that are installed.
execute_process(COMMAND ${EXAMPLE} RESULT_VARIABLE exit_code OUTPUT_VARIABLE output ERROR_VARIABLE output)
message("${output}")
if(NOT exit_code EQUAL 0)
  message(FATAL_ERROR "${EXAMPLE} exited with ${exit_code}")
endif()

# Fails unless the summary matches the pattern, given in one or more parts; its groups come back as match_1,
# match_2, ...
function(expect)
  # Part by part: a part's ";" would split a list.
  set(pattern "")
  math(EXPR last "${ARGC} - 1")
  foreach(index RANGE ${last})
    string(APPEND pattern "${ARGV${index}}")
  endforeach()
  if(NOT output MATCHES "${pattern}")
    message(FATAL_ERROR "the summary lacks \"${pattern}\"")
  endif()
  foreach(group 1 2 3)
    set(match_${group} "${CMAKE_MATCH_${group}}" PARENT_SCOPE)
  endforeach()
endfunction()

function(expect_equal what actual expected)
  if(NOT actual EQUAL expected)
    message(FATAL_ERROR "${what}: ${actual}, expected ${expected}")
  endif()
endfunction()

expect("results taken: 20 while acquiring, ([0-9]+) after stopping\n")
math(EXPR results "20 + ${match_1}")
expect("live results: ([0-9]+) ok, 0 not processed, 0 not stored, 0 no view, 0 dropped; 0 out of order;")
expect_equal("live results ok" ${match_1} ${results})
expect("frames dropped: 0 dropped-frame events, 0 frame ids missing in the sequence\n")
expect("raw cubes made: ([0-9]+), each 64 x 64 x 16 uint16, 500-1250 nm\n")
expect_equal("raw cubes made" ${match_1} ${results})
expect("views: ([0-9]+), each 64 x 64 x [0-9]+\n")
expect_equal("views" ${match_1} ${results})
expect("session files in [^\n]*: 1\n")
# The header: the Internal mode at the context's frame rate.
expect("session file example_001.vx3s: operation mode 2 at 20.00 frames per second, ([0-9]+) frames stored, "
       "([0-9]+) raw with the calibration and no cube; thumbnail 256 x 256 x 3\n")
set(stored ${match_1})
expect_equal("stored frames that are raw with the calibration" ${match_2} ${stored})
if(stored LESS results)
  message(FATAL_ERROR "the session file stores ${stored} frames of ${results} results")
endif()
expect("TIFF files in ([^\n]*): 1\n")
file(GLOB tiff "${match_1}/*.tiff")
expect("second pass: ([0-9]+) ok, 0 not processed, 0 not stored, 0 no view, 0 dropped; 0 out of order;")
expect_equal("second pass results ok" ${match_1} ${stored})
expect("ENVI pairs in ([^\n]*): ([0-9]+)\n")
expect_equal("ENVI pairs" ${match_2} ${stored})
set(envi_header "${match_1}/example_001_0000_raw.hdr")
if(NOT EXISTS "${envi_header}")
  message(FATAL_ERROR "the first frame's ENVI header ${envi_header} is missing")
endif()

execute_process(COMMAND ${READERS} ${tiff} ${envi_header} RESULT_VARIABLE readers_code OUTPUT_VARIABLE verdicts
                ERROR_VARIABLE verdicts)
message("${verdicts}")
if(NOT readers_code EQUAL 0)
  message(FATAL_ERROR "the independent readers do not find what the example wrote")
endif()
