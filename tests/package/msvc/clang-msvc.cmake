# An MSVC-kind toolchain for the package test: clang for i686-pc-windows-msvc
# with lld-link, as cl and link.exe would build a host. There is no MSVC
# runtime here, so the test links its own entry point (start.c) and printf
# and exit from the system's msvcrt.dll, named in CMAKE_C_STANDARD_LIBRARIES.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR X86)
if(NOT CMAKE_C_COMPILER)
    set(CMAKE_C_COMPILER clang)
endif()
set(CMAKE_C_COMPILER_TARGET i686-pc-windows-msvc)
# Without a runtime the compiler check cannot link its test program.
set(CMAKE_C_COMPILER_WORKS TRUE)
set(CMAKE_C_FLAGS_INIT "-ffreestanding")
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-fuse-ld=lld -nostdlib -Wl,/nodefaultlib -Wl,/entry:mainCRTStartup -Wl,/subsystem:console")
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES ${CMAKE_CURRENT_LIST_DIR}/include)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
