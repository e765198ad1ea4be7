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
foreach(target halven_sim_core frelmat_sim_core dornak_cli_core halven_recorder_core)
    if(NOT TARGET ${target})
        continue()
    endif()
    dornak_explicit_include_dirs(${target} includes)
    add_test(NAME dornak_shared_boundary_${target}
        COMMAND ${CMAKE_COMMAND} -DCXX=${CMAKE_CXX_COMPILER} "-DINCLUDES=${includes}"
                "-DINTERNAL=${internal}" -DSRC=${CMAKE_SOURCE_DIR}/src -DWORK=${CMAKE_BINARY_DIR}/boundary/${target}
                -P ${CMAKE_SOURCE_DIR}/cmake/shared_boundary_probe.cmake)
endforeach()
