# Copies everything in OUT but the library itself (SKIP) into BED, the folder
# from which the test programs load fresh copies of the library. It runs at
# build time, before any test: test programs run side by side and load the
# bed's libraries, so none of them may replace a file there while another has
# it loaded (Wine would then load the replaced file as a second module).
file(MAKE_DIRECTORY ${BED})
file(GLOB entries LIST_DIRECTORIES false ${OUT}/*)
foreach(f ${entries})
    get_filename_component(name ${f} NAME)
    if(NOT name STREQUAL SKIP)
        execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${f} ${BED}/${name})
    endif()
endforeach()
