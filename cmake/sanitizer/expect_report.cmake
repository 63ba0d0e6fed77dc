# cmake -DPROBE=<program> -DFAULT=<fault> -DREPORT=<regex> -P expect_report.cmake
# Passes only when the probe, committing FAULT, ends with a failing status and prints a report matching REPORT.
execute_process(COMMAND ${PROBE} ${FAULT} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(status EQUAL 0)
  message(FATAL_ERROR "the probe's ${FAULT} ended with status 0:\n${out}${err}")
endif()
if(NOT "${out}${err}" MATCHES "${REPORT}")
  message(FATAL_ERROR "the probe's ${FAULT} ended with status ${status} but without the report ${REPORT}:\n${out}${err}")
endif()
