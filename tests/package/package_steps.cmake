# Steps shared by the package tests (cmake -P scripts).

# Runs a command and stops the test with its output when it fails.
function(runStep what)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "${what} failed (${status}):\n${out}\n${err}")
    endif()
endfunction()

# Installs the build BUILD_DIR (configuration CONFIG, if any) into prefix,
# which is emptied first.
function(installBuild prefix)
    file(REMOVE_RECURSE ${prefix})
    set(config "")
    if(CONFIG)
        set(config --config ${CONFIG})
    endif()
    runStep("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} ${config})
endfunction()

# Runs program (under EMULATOR when cross-compiled) in its own folder and
# stores its exit status and output (carriage returns removed) in
# <out>_STATUS and <out>_OUTPUT.
function(runProgram out program)
    get_filename_component(dir ${program} DIRECTORY)
    execute_process(COMMAND ${EMULATOR} ${program} WORKING_DIRECTORY ${dir}
                    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors
                    INPUT_FILE /dev/null)
    string(REPLACE "\r" "" output "${output}${errors}")
    message(STATUS "${program} exited with ${status}:\n${output}")
    set(${out}_STATUS ${status} PARENT_SCOPE)
    set(${out}_OUTPUT "${output}" PARENT_SCOPE)
endfunction()

# Stops the test unless text holds every regular expression given.
function(expectLines what text)
    foreach(line IN LISTS ARGN)
        if(NOT text MATCHES "(^|\n)${line}(\n|$)")
            message(FATAL_ERROR "${what}: no line matching '${line}' in:\n${text}")
        endif()
    endforeach()
endfunction()

# What a host prints after a session with the simulated interface.
set(DORNAK_HOST_SESSION_LINES
    "functions 15" "version 322" "openSession 0" "getFirmwareVersion 6:( [0-9A-F][0-9A-F])+" "closeSession 0")
