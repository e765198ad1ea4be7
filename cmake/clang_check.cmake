# The CLI's sources checked by clang 14 as well as built by GCC, so that they
# stay C++ that both compilers take (clang before 16 refuses, for one, a
# lambda that captures a structured binding). One ctest test runs clang with
# -fsyntax-only over tools/dornak/*.cpp, with the include paths, definitions
# and options of the CLI's own build: it builds nothing.
if(NOT DORNAK_BUILD_TESTS OR CMAKE_CROSSCOMPILING OR DORNAK_TSAN OR NOT TARGET dornak_cli_core)
    return()
endif()
file(GLOB DORNAK_CLANG_CHECK_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/dornak/*.cpp)
find_program(DORNAK_CLANG14 clang++-14)
if(NOT DORNAK_CLANG14)
    message(WARNING "clang++-14 not found (scripts/install-deps.sh installs it): dornak_cli_clang14 fails")
    add_test(NAME dornak_cli_clang14 COMMAND ${CMAKE_COMMAND} -E false)
    return()
endif()
# The compiler's own folders (/usr/include, where editline is found) stay off
# the command line, as in the build.
set(cli dornak_cli_core)
dornak_explicit_include_dirs(${cli} includes)
add_test(NAME dornak_cli_clang14
    COMMAND ${DORNAK_CLANG14} -std=c++20 -fsyntax-only
            "$<$<BOOL:${includes}>:-I$<JOIN:${includes},;-I>>"
            "$<$<BOOL:$<TARGET_PROPERTY:${cli},COMPILE_DEFINITIONS>>:-D$<JOIN:$<TARGET_PROPERTY:${cli},COMPILE_DEFINITIONS>,;-D>>"
            "$<TARGET_PROPERTY:${cli},COMPILE_OPTIONS>"
            ${DORNAK_CLANG_CHECK_SOURCES}
    COMMAND_EXPAND_LISTS)
