# Shared compile options.
if(DORNAK_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()
if(DORNAK_TSAN)
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
endif()
if(WIN32)
    # One runtime inside each binary: they import only Windows system DLLs.
    add_link_options(-static)
endif()

function(dornak_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-missing-field-initializers)
endfunction()

# Header-only libraries from Debian's packages, reachable by both toolchains
# without putting the host's /usr/include on the cross compiler's path.
set(DORNAK_THIRDPARTY_INCLUDE ${CMAKE_BINARY_DIR}/thirdparty/include)
file(MAKE_DIRECTORY ${DORNAK_THIRDPARTY_INCLUDE})
foreach(dir nlohmann CLI)
    if(EXISTS /usr/include/${dir} AND NOT EXISTS ${DORNAK_THIRDPARTY_INCLUDE}/${dir})
        file(CREATE_LINK /usr/include/${dir} ${DORNAK_THIRDPARTY_INCLUDE}/${dir} SYMBOLIC)
    endif()
endforeach()
add_library(dornak_thirdparty INTERFACE)
target_include_directories(dornak_thirdparty SYSTEM INTERFACE ${DORNAK_THIRDPARTY_INCLUDE})

# The exported names of one of our shared libraries: on Win32 its module
# definition file and its DLL name (no "lib" prefix, import library
# NAME.dll.a); elsewhere its version script, so that only those names leave
# the library, and its file name.
function(dornak_library_exports target)
    cmake_parse_arguments(arg "" "WIN32_NAME;DEF;NAME;MAP" "" ${ARGN})
    if(WIN32)
        target_sources(${target} PRIVATE ${arg_DEF})
        set_target_properties(${target} PROPERTIES OUTPUT_NAME ${arg_WIN32_NAME} PREFIX "" IMPORT_PREFIX ""
                              IMPORT_SUFFIX ".dll.a")
    else()
        set_target_properties(${target} PROPERTIES OUTPUT_NAME ${arg_NAME} LINK_DEPENDS ${arg_MAP})
        target_link_options(${target} PRIVATE -Wl,--version-script=${arg_MAP} -Wl,--no-undefined)
    endif()
endfunction()

# Sets out_var to a generator expression of the target's include folders
# without the compiler's own (/usr/include and the like), for commands that
# run the compiler as the build does: named with -I those would come before
# the C++ library's headers.
function(dornak_explicit_include_dirs target out_var)
    set(implicit "")
    foreach(dir ${CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES})
        string(REPLACE "." "\\." dir "${dir}")
        string(REPLACE "+" "\\+" dir "${dir}")
        list(APPEND implicit "${dir}")
    endforeach()
    list(JOIN implicit "|" implicit)
    set(${out_var} "$<FILTER:$<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>,EXCLUDE,^(${implicit})/?$>"
        PARENT_SCOPE)
endfunction()

# Each Win32 DLL of ours carries its own small threads runtime in place of
# the toolchain's static winpthread, which leaks handles and a TLS index on
# every unload (cmake/win32-runtime/dll_threads.cpp).
function(dornak_dll_runtime target)
    if(WIN32)
        target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/win32-runtime/dll_threads.cpp)
    endif()
endfunction()

# Gives the native tests of the calling directory a temporary folder of
# their own (TMPDIR, TMP, TEMP) in the build tree, made before the first of
# them runs and removed after the last, so that the files that tests and the
# libraries leave in the temporary folder (converted flash files, traces,
# recordings) do not pile up in the system's /tmp. Call it after the
# directory's add_test lines. Under Wine the tests' temporary folder is the
# prefix's, inside the build tree already.
function(dornak_test_temp_dir)
    if(WIN32)
        return()
    endif()
    get_property(tests DIRECTORY PROPERTY TESTS)
    if(NOT tests)
        return()
    endif()
    file(RELATIVE_PATH where ${CMAKE_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR})
    string(MAKE_C_IDENTIFIER "tmp_${where}" fixture)
    set(dir ${CMAKE_CURRENT_BINARY_DIR}/test-tmp)
    add_test(NAME ${fixture}_make COMMAND ${CMAKE_COMMAND} -E make_directory ${dir})
    add_test(NAME ${fixture}_remove COMMAND ${CMAKE_COMMAND} -E rm -rf ${dir})
    set_tests_properties(${fixture}_make PROPERTIES FIXTURES_SETUP ${fixture})
    set_tests_properties(${fixture}_remove PROPERTIES FIXTURES_CLEANUP ${fixture})
    foreach(test IN LISTS tests)
        set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED ${fixture})
        set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT_MODIFICATION
                     TMPDIR=set:${dir} TMP=set:${dir} TEMP=set:${dir})
    endforeach()
endfunction()
