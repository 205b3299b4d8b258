# Runs cfgget on a small file and checks what it prints and answers.
file(WRITE ${WORK}/cfgget_sample.cfg "; sample\r\n[module.2]\r\nport_config = t1_isdn\r\n[module.2/port.1]\nline = \"a b\"\n")
execute_process(COMMAND ${CFGGET} ${WORK}/cfgget_sample.cfg /module.2/port.1/line
                OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "a b\n")
  message(FATAL_ERROR "cfgget printed '${out}' with status ${rc}")
endif()
execute_process(COMMAND ${CFGGET} ${WORK}/cfgget_sample.cfg /module.2/PORT_CONFIG
                OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "t1_isdn\n")
  message(FATAL_ERROR "cfgget printed '${out}' with status ${rc}")
endif()
execute_process(COMMAND ${CFGGET} ${WORK}/cfgget_sample.cfg /module.2/none
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 1)
  message(FATAL_ERROR "cfgget of a missing item answered ${rc}")
endif()
execute_process(COMMAND ${CFGGET} ${WORK}/no-such-file.cfg /x
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 2)
  message(FATAL_ERROR "cfgget of a missing file answered ${rc}")
endif()
