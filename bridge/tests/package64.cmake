# A 64-bit host built against the installed package: the win32 build and the
# 64-bit host build installed into one scratch prefix, the consumer project
# configured with the x86-64 toolchain (so the package gives it Dornak64.dll),
# built, and run from the prefix's bin/ through the bridge.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
foreach(build ${WIN32_BUILD} ${BUILD_DIR})
    execute_process(COMMAND ${CMAKE_COMMAND} --install ${build} --prefix ${prefix} OUTPUT_QUIET RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "installing ${build} failed")
    endif()
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${CONSUMER_SOURCE} -B ${WORK_DIR}/build -G ${GENERATOR}
                        -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE}
                        -DDornak_DIR=${prefix}/lib/cmake/Dornak
                RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "configuring the consumer failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/build RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "building the consumer failed")
endif()
file(COPY ${WORK_DIR}/build/dornak_consumer.exe DESTINATION ${prefix}/bin)
execute_process(COMMAND ${EMULATOR} ${prefix}/bin/dornak_consumer.exe WORKING_DIRECTORY ${prefix}/bin
                OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE failed)
message("${output}")
if(failed OR NOT output MATCHES "functions 15" OR NOT output MATCHES "openSession 0" OR NOT output MATCHES "closeSession 0")
    message(FATAL_ERROR "the 64-bit consumer did not run through the bridge")
endif()
