# Run by the dornak_shared_boundary_* tests (see shared_boundary.cmake):
# preprocesses one-line files with the target's include paths and lists the
# files they pull in (-MG: a header that is not found is listed by its name,
# so a found header whose own includes fail still counts as found).
file(MAKE_DIRECTORY ${WORK})
set(flags "")
foreach(dir ${INCLUDES})
    list(APPEND flags "-I${dir}")
endforeach()

# Sets probe_found to the files of src/ outside src/shared that an include
# of `header` reaches (empty when none, or when it is not found at all).
function(probe header)
    file(WRITE ${WORK}/probe.cpp "#include \"${header}\"\n")
    execute_process(COMMAND ${CXX} -std=c++20 -M -MG ${flags} ${WORK}/probe.cpp
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    set(found "")
    if(rc EQUAL 0)
        string(REGEX MATCHALL "${SRC}/[^ \\\n]+" files "${out}")
        foreach(f ${files})
            if(NOT f MATCHES "^${SRC}/shared/")
                list(APPEND found ${f})
            endif()
        endforeach()
    endif()
    set(probe_rc ${rc} PARENT_SCOPE)
    set(probe_found "${found}" PARENT_SCOPE)
endfunction()

probe(wire.h)
if(NOT probe_rc EQUAL 0)
    message(FATAL_ERROR "the shared header wire.h is not found with this target's include paths")
endif()
set(reachable "")
foreach(header ${INTERNAL})
    # The header by its path under src/ and by its bare name (a folder of
    # src/ on the include path).
    get_filename_component(name ${header} NAME)
    foreach(spelling ${header} ${name})
        probe(${spelling})
        if(probe_found)
            list(APPEND reachable "${spelling} (${probe_found})")
        endif()
    endforeach()
endforeach()
if(reachable)
    list(JOIN reachable "\n  " reachable)
    message(FATAL_ERROR "library internals reachable from this target:\n  ${reachable}")
endif()
list(LENGTH INTERNAL count)
message(STATUS "${count} library headers probed: none reachable, the shared ones are")
