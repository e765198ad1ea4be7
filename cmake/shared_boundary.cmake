# The simulated interface, the converter and the tools see the library's
# facts only through the shared headers (src/shared): one ctest test per
# such target compiles a one-line file with the target's include paths,
# once with a shared header (must build) and once with each header of the
# library's own folders (must not be found), so that putting src/ back on
# a tool's include path fails the test.
if(NOT DORNAK_BUILD_TESTS OR CMAKE_CROSSCOMPILING OR DORNAK_TSAN)
    return()
endif()
file(GLOB_RECURSE internal RELATIVE ${CMAKE_SOURCE_DIR}/src CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.h)
list(FILTER internal EXCLUDE REGEX "^shared/")
# The compiler's own folders stay off the command line, as in the build.
set(implicit "")
foreach(dir ${CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES})
    string(REPLACE "." "\\." dir "${dir}")
    string(REPLACE "+" "\\+" dir "${dir}")
    list(APPEND implicit "${dir}")
endforeach()
list(JOIN implicit "|" implicit)
foreach(target halven_sim_core frelmat_sim_core dornak_cli_core halven_recorder_core)
    if(NOT TARGET ${target})
        continue()
    endif()
    set(includes "$<FILTER:$<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>,EXCLUDE,^(${implicit})/?$>")
    add_test(NAME dornak_shared_boundary_${target}
        COMMAND ${CMAKE_COMMAND} -DCXX=${CMAKE_CXX_COMPILER} "-DINCLUDES=${includes}"
                "-DINTERNAL=${internal}" -DSRC=${CMAKE_SOURCE_DIR}/src -DWORK=${CMAKE_BINARY_DIR}/boundary/${target}
                -P ${CMAKE_SOURCE_DIR}/cmake/shared_boundary_probe.cmake)
endforeach()
