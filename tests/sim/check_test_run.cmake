# Runs `vitreo-sim test` on a folder of scenarios as CI does, then validates its JUnit file against the
# schema kept in the repository.
#   -DSIM=... -DSCENARIOS=folder -DOUT=... -DXMLLINT=... -DSCHEMA=...
file(REMOVE_RECURSE ${OUT})
execute_process(COMMAND ${SIM} test ${SCENARIOS} -j 2 --out ${OUT} --junit ${OUT}/junit.xml
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
message("${output}${errors}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "vitreo-sim test exited with ${status}")
endif()
if(NOT output MATCHES "\n[1-9][0-9]* passed, 0 failed\n$")
  message(FATAL_ERROR "no closing line \"N passed, 0 failed\"")
endif()
execute_process(COMMAND ${XMLLINT} --noout --schema ${SCHEMA} ${OUT}/junit.xml RESULT_VARIABLE valid
                ERROR_VARIABLE said)
if(NOT valid EQUAL 0)
  message(FATAL_ERROR "the JUnit file does not validate: ${said}")
endif()
