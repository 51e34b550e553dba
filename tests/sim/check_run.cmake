# Runs vitreo-sim on a scenario and checks its exit status and what it printed on standard error.
#   -DSIM=... -DSCENARIO=... -DOUT=... -DEXPECT_STATUS=0|nonzero [-DEXPECT_ERROR=regex] [-DEXPECT_OUTPUT=regex]
#   [-DSECOND_OUT=...: a second run whose frames must be the same]
execute_process(COMMAND ${SIM} run ${SCENARIO} --out ${OUT} RESULT_VARIABLE status ERROR_VARIABLE errors
                OUTPUT_VARIABLE output)
message("${output}${errors}")
if(EXPECT_STATUS STREQUAL "0" AND NOT status EQUAL 0)
  message(FATAL_ERROR "vitreo-sim exited with ${status}")
endif()
if(EXPECT_STATUS STREQUAL "nonzero" AND status EQUAL 0)
  message(FATAL_ERROR "vitreo-sim succeeded on bad input")
endif()
if(DEFINED EXPECT_ERROR AND NOT errors MATCHES "${EXPECT_ERROR}")
  message(FATAL_ERROR "standard error does not match ${EXPECT_ERROR}")
endif()
if(DEFINED EXPECT_OUTPUT AND NOT output MATCHES "${EXPECT_OUTPUT}")
  message(FATAL_ERROR "standard output does not match ${EXPECT_OUTPUT}")
endif()
if(DEFINED SECOND_OUT)
  execute_process(COMMAND ${SIM} run ${SCENARIO} --out ${SECOND_OUT} RESULT_VARIABLE again)
  foreach(frame locked.png fading.png)
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT}/${frame} ${SECOND_OUT}/${frame}
                    RESULT_VARIABLE differ)
    if(differ)
      message(FATAL_ERROR "${frame} differs between two runs")
    endif()
  endforeach()
endif()
