# Links the consumer as an MSVC toolchain would: compiled for
# i686-pc-windows-msvc and linked by lld-link against the installed Dornak.lib.
# Checks that the executable imports exactly the fifteen names of the .def
# file from Dornak.dll, then runs it from the prefix under Wine.
#
# -D variables: BUILD_DIR CONFIG WORK_DIR HOST_SOURCES SHIM_INCLUDE DEF_FILE
# CLANG LLD_LINK LLVM_READOBJ LLVM_DLLTOOL EMULATOR
include(${CMAKE_CURRENT_LIST_DIR}/package_steps.cmake)

set(prefix ${WORK_DIR}/prefix)
set(objects ${WORK_DIR}/objects)
file(REMOVE_RECURSE ${objects})
file(MAKE_DIRECTORY ${objects})
installBuild(${prefix})
if(NOT EXISTS ${prefix}/lib/Dornak.lib)
    message(FATAL_ERROR "lib/Dornak.lib is not installed")
endif()

# printf and exit from the system's C runtime DLL.
file(WRITE ${objects}/msvcrt.def "LIBRARY msvcrt.dll\nEXPORTS\n    printf\n    exit\n")
runStep("making msvcrt.lib" ${LLVM_DLLTOOL} -m i386 -d ${objects}/msvcrt.def -l ${objects}/msvcrt.lib)

set(objectFiles "")
foreach(source IN LISTS HOST_SOURCES)
    get_filename_component(name ${source} NAME_WE)
    runStep("compiling ${name}.c" ${CLANG} --target=i686-pc-windows-msvc -ffreestanding -O1
            -Wall -Wextra -Werror -isystem ${SHIM_INCLUDE} -I ${prefix}/include
            -c ${source} -o ${objects}/${name}.obj)
    list(APPEND objectFiles ${objects}/${name}.obj)
endforeach()
set(host ${prefix}/bin/dornak_msvc_host.exe)
runStep("linking with lld-link" ${LLD_LINK} /nologo /nodefaultlib /subsystem:console
        /entry:mainCRTStartup /out:${host} ${objectFiles} ${prefix}/lib/Dornak.lib ${objects}/msvcrt.lib)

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
    message(FATAL_ERROR "the host linked with Dornak.lib failed")
endif()
expectLines("host linked with Dornak.lib" "${run_OUTPUT}" ${DORNAK_HOST_SESSION_LINES})
