# cmake -DPROGRAM=... -DARGUMENT=... -DOUTPUT=... -P write_output.cmake
# Writes what PROGRAM ARGUMENT prints to OUTPUT, and fails when the program does.
execute_process(COMMAND ${PROGRAM} ${ARGUMENT} OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "${PROGRAM} ${ARGUMENT} failed: ${rc}")
endif()
