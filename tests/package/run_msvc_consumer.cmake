# Builds the consumer project as a host developer with an MSVC-kind toolchain
# would (clang for i686-pc-windows-msvc, lld-link), against the installed
# package: find_package(Dornak) must hand it Dornak.lib, the executable must
# import exactly the fifteen names of the .def file from Dornak.dll, and it
# must run from the prefix under Wine.
#
# -D variables: BUILD_DIR CONFIG WORK_DIR CONSUMER_SOURCE GENERATOR
# MAKE_PROGRAM START_SOURCE TOOLCHAIN_FILE DEF_FILE CLANG LLVM_READOBJ
# LLVM_DLLTOOL EMULATOR
include(${CMAKE_CURRENT_LIST_DIR}/package_steps.cmake)

set(prefix ${WORK_DIR}/prefix)
set(runtime ${WORK_DIR}/runtime)
set(consumerBuild ${WORK_DIR}/consumer-build)
file(REMOVE_RECURSE ${runtime} ${consumerBuild})
file(MAKE_DIRECTORY ${runtime})
installBuild(${prefix})
if(NOT EXISTS ${prefix}/lib/Dornak.lib)
    message(FATAL_ERROR "lib/Dornak.lib is not installed")
endif()

# The stand-in runtime: an entry point, and printf and exit from msvcrt.dll.
file(WRITE ${runtime}/msvcrt.def "LIBRARY msvcrt.dll\nEXPORTS\n    printf\n    exit\n")
runStep("making msvcrt.lib" ${LLVM_DLLTOOL} -m i386 -d ${runtime}/msvcrt.def -l ${runtime}/msvcrt.lib)
runStep("compiling the entry point" ${CLANG} --target=i686-pc-windows-msvc -ffreestanding -O1
        -Wall -Wextra -Werror -c ${START_SOURCE} -o ${runtime}/start.obj)

set(configure ${CMAKE_COMMAND} -S ${CONSUMER_SOURCE} -B ${consumerBuild} -G ${GENERATOR}
    -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE} -DCMAKE_C_COMPILER=${CLANG} -DCMAKE_BUILD_TYPE=Release
    "-DCMAKE_C_STANDARD_LIBRARIES=${runtime}/start.obj ${runtime}/msvcrt.lib"
    -DDornak_DIR=${prefix}/lib/cmake/Dornak)
if(MAKE_PROGRAM)
    list(APPEND configure -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
endif()
runStep("configuring the consumer" ${configure})
runStep("building the consumer" ${CMAKE_COMMAND} --build ${consumerBuild})

# The package gave the MSVC import library, not mingw's.
file(GLOB_RECURSE buildFiles ${consumerBuild}/build.ninja ${consumerBuild}/*link.txt ${consumerBuild}/*.make)
set(linkedWith "")
foreach(f IN LISTS buildFiles)
    file(READ ${f} text)
    string(APPEND linkedWith "${text}")
endforeach()
if(NOT linkedWith MATCHES "lib/Dornak\\.lib" OR linkedWith MATCHES "Dornak\\.dll\\.a")
    message(FATAL_ERROR "the consumer was not linked with lib/Dornak.lib")
endif()

set(host ${prefix}/bin/dornak_consumer.exe)
file(COPY ${consumerBuild}/dornak_consumer.exe DESTINATION ${prefix}/bin)

# The names the loader will look up in Dornak.dll.
execute_process(COMMAND ${LLVM_READOBJ} --coff-imports ${host} OUTPUT_VARIABLE imports RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "llvm-readobj failed on ${host}")
endif()
string(REGEX MATCH "Name: Dornak\\.dll[^}]*" dornakImports "${imports}")
string(REGEX MATCHALL "Symbol: [^ \n]+" imported "${dornakImports}")
list(TRANSFORM imported REPLACE "Symbol: " "")
list(SORT imported)
file(STRINGS ${DEF_FILE} exported REGEX "^[ \t]+_")
list(TRANSFORM exported STRIP)
list(SORT exported)
if(NOT imported STREQUAL exported)
    message(FATAL_ERROR "imports from Dornak.dll differ from the .def file:\n"
                        "imported: ${imported}\nexported: ${exported}\n${imports}")
endif()
list(LENGTH imported count)
message(STATUS "imports from Dornak.dll: ${count} names, as in the .def file")

runProgram(run ${host})
if(NOT run_STATUS EQUAL 0)
    message(FATAL_ERROR "the consumer linked with Dornak.lib failed")
endif()
expectLines("consumer linked with Dornak.lib" "${run_OUTPUT}" ${DORNAK_HOST_SESSION_LINES})
