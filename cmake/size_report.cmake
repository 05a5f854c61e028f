# Prints the stripped size of a binary: cmake -DBINARY=<file> -DSTRIP=<strip> -DLABEL=<text> -P
execute_process(COMMAND ${STRIP} -o ${BINARY}.stripped ${BINARY} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "strip failed for ${BINARY}")
endif()
file(SIZE ${BINARY}.stripped bytes)
math(EXPR kib "(${bytes} + 1023) / 1024")
message("size report: ${LABEL}: ${bytes} bytes stripped (${kib} KiB)")
