# Installs the build into a scratch prefix, configures and builds the
# consumer project against it with find_package(Dornak), and runs the
# consumer from the prefix's folder of the library.
#
# -D variables: BUILD_DIR CONFIG WORK_DIR CONSUMER_SOURCE GENERATOR
# MAKE_PROGRAM C_COMPILER BUILD_TYPE C_FLAGS LINKER_FLAGS TOOLCHAIN_FILE
# EMULATOR RUNTIME_SUBDIR STAND_IN EXE_SUFFIX
include(${CMAKE_CURRENT_LIST_DIR}/package_steps.cmake)

set(prefix ${WORK_DIR}/prefix)
set(consumerBuild ${WORK_DIR}/consumer-build)
file(REMOVE_RECURSE ${consumerBuild})
installBuild(${prefix})

set(configure ${CMAKE_COMMAND} -S ${CONSUMER_SOURCE} -B ${consumerBuild} -G ${GENERATOR}
    -DCMAKE_BUILD_TYPE=${BUILD_TYPE} "-DCMAKE_C_FLAGS=${C_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}")
if(MAKE_PROGRAM)
    list(APPEND configure -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
endif()
if(TOOLCHAIN_FILE)
    # A cross toolchain looks for packages under its own root only, so the
    # package folder is named directly.
    list(APPEND configure -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE} -DDornak_DIR=${prefix}/lib/cmake/Dornak)
else()
    list(APPEND configure -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_PREFIX_PATH=${prefix})
endif()
runStep("configuring the consumer" ${configure})
runStep("building the consumer" ${CMAKE_COMMAND} --build ${consumerBuild})

# Beside the installed library, as a host is deployed.
set(runtimeDir ${prefix}/${RUNTIME_SUBDIR})
set(consumer ${runtimeDir}/dornak_consumer${EXE_SUFFIX})
file(COPY ${consumerBuild}/dornak_consumer${EXE_SUFFIX} DESTINATION ${runtimeDir})

runProgram(run ${consumer})
if(NOT run_STATUS EQUAL 0)
    message(FATAL_ERROR "the consumer failed")
endif()
expectLines("consumer" "${run_OUTPUT}" ${DORNAK_HOST_SESSION_LINES})

# Without the installed stand-in the session cannot open: the consumer used
# the installed library, which loads its companions from the prefix.
file(RENAME ${runtimeDir}/${STAND_IN} ${runtimeDir}/${STAND_IN}.away)
runProgram(missing ${consumer})
file(RENAME ${runtimeDir}/${STAND_IN}.away ${runtimeDir}/${STAND_IN})
if(missing_STATUS EQUAL 0)
    message(FATAL_ERROR "the consumer succeeded without ${STAND_IN} in the prefix")
endif()
expectLines("consumer without ${STAND_IN}" "${missing_OUTPUT}" "version 322" "openSession -3")
