# Runs PROGRAM (through EMULATOR when set) with ARGUMENTS ("|"-separated) and
# fails unless it exits with EXPECTED_STATUS and its stdout and stderr
# together match OUTPUT_REGEX.
string(REPLACE "|" ";" arguments "${ARGUMENTS}")
set(command ${PROGRAM} ${arguments})
if(EMULATOR)
    set(command ${EMULATOR} ${command})
endif()
execute_process(COMMAND ${command} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
message("${out}${err}")
if(NOT "${status}" STREQUAL "${EXPECTED_STATUS}")
    message(FATAL_ERROR "exit status ${status}, expected ${EXPECTED_STATUS}")
endif()
if(OUTPUT_REGEX AND NOT "${out}${err}" MATCHES "${OUTPUT_REGEX}")
    message(FATAL_ERROR "output does not match ${OUTPUT_REGEX}")
endif()
