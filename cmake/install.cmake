# Installation for host developers, and the CMake package Dornak.
#
# The library looks for the communication library, the converter and the data
# files in its own folder, and the CLI loads the library from its own folder,
# so all of them are installed side by side:
#
#   Linux   include/dornak.h
#           lib/libdornak.so lib/libhalven.so lib/libfrelmat.so lib/<data files>
#           lib/libhalven-recorder.so  the field recorder (tools/recorder/README.md)
#           lib/dornak            the CLI, beside the library it loads
#           bin/dornak            symbolic link to ../lib/dornak
#           lib/cmake/Dornak/     the package
#   Win32   include/dornak.h
#           bin/Dornak.dll bin/Halven.dll bin/Frelmat.dll bin/<data files> bin/dornak.exe
#           bin/HalvenRecorder.dll  the field recorder (tools/recorder/README.md)
#           lib/Dornak.dll.a      import library for mingw-w64
#           lib/Dornak.lib        import library for MSVC-compatible linkers
#           exports/Dornak.def    the module definition
#           lib/cmake/Dornak/     the package
#
# A host project then uses
#   find_package(Dornak 322 CONFIG REQUIRED)
#   target_link_libraries(host PRIVATE Dornak::dornak)
# and runs with the files of Dornak_RUNTIME_DIR beside the library it loads.
include(CMakePackageConfigHelpers)

set(DORNAK_INSTALL_INCLUDEDIR include)
set(DORNAK_INSTALL_LIBDIR lib)
set(DORNAK_INSTALL_BINDIR bin)
set(DORNAK_INSTALL_CMAKEDIR ${DORNAK_INSTALL_LIBDIR}/cmake/Dornak)
# The folder of the shared library, where its companions must lie.
if(WIN32)
    set(DORNAK_INSTALL_RUNTIMEDIR ${DORNAK_INSTALL_BINDIR})
else()
    set(DORNAK_INSTALL_RUNTIMEDIR ${DORNAK_INSTALL_LIBDIR})
endif()

# ---------------------------------------------------------------- MSVC import library
# MSVC's link.exe does not take mingw's Dornak.dll.a, so a short-format import
# library is made from the .def file. For i386 llvm-dlltool reads the names as
# C names: the symbol of _openSession becomes __openSession, which is what an
# MSVC compiler emits for a call of the __cdecl function _openSession, and its
# name type "noprefix" makes the loader strip that one added underscore again,
# so the executable imports _openSession, as Dornak.dll exports it.
set(DORNAK_MSVC_IMPORT_LIBRARY "")
if(WIN32)
    find_program(DORNAK_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-16 llvm-dlltool-15 llvm-dlltool-14
                 DOC "llvm-dlltool, which makes the MSVC import library Dornak.lib")
    if(DORNAK_LLVM_DLLTOOL)
        set(DORNAK_MSVC_IMPORT_LIBRARY ${DORNAK_OUT_DIR}/Dornak.lib)
        add_custom_command(OUTPUT ${DORNAK_MSVC_IMPORT_LIBRARY}
            COMMAND ${DORNAK_LLVM_DLLTOOL} -m i386 -D Dornak.dll -d ${CMAKE_SOURCE_DIR}/exports/Dornak.def
                    -l ${DORNAK_MSVC_IMPORT_LIBRARY}
            DEPENDS ${CMAKE_SOURCE_DIR}/exports/Dornak.def
            COMMENT "Making the MSVC import library Dornak.lib"
            VERBATIM)
        add_custom_target(dornak_msvc_import_library ALL DEPENDS ${DORNAK_MSVC_IMPORT_LIBRARY})
    else()
        message(WARNING "llvm-dlltool not found: no MSVC import library Dornak.lib (install the llvm package)")
    endif()
endif()

# ---------------------------------------------------------------- what is installed
install(FILES ${CMAKE_SOURCE_DIR}/include/dornak.h DESTINATION ${DORNAK_INSTALL_INCLUDEDIR})

install(TARGETS dornak EXPORT DornakTargets
    RUNTIME DESTINATION ${DORNAK_INSTALL_BINDIR}
    LIBRARY DESTINATION ${DORNAK_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${DORNAK_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${DORNAK_INSTALL_INCLUDEDIR})
if(WIN32)
    if(DORNAK_MSVC_IMPORT_LIBRARY)
        install(FILES ${DORNAK_MSVC_IMPORT_LIBRARY} DESTINATION ${DORNAK_INSTALL_LIBDIR})
    endif()
    install(FILES ${CMAKE_SOURCE_DIR}/exports/Dornak.def DESTINATION exports)
endif()

# The stand-ins go where the library loads the maker's libraries from. Hosts
# never link them, so their mingw import libraries stay out of a full install.
install(TARGETS halven frelmat
    RUNTIME DESTINATION ${DORNAK_INSTALL_RUNTIMEDIR}
    LIBRARY DESTINATION ${DORNAK_INSTALL_RUNTIMEDIR}
    ARCHIVE DESTINATION ${DORNAK_INSTALL_LIBDIR} COMPONENT stand_in_import_libraries EXCLUDE_FROM_ALL)
install(FILES ${DORNAK_DATA_FILES} DESTINATION ${DORNAK_INSTALL_RUNTIMEDIR})
# The field recorder, beside the library: a user puts it in the maker's
# library's place there.
if(TARGET halven_recorder)
    install(TARGETS halven_recorder
        RUNTIME DESTINATION ${DORNAK_INSTALL_RUNTIMEDIR}
        LIBRARY DESTINATION ${DORNAK_INSTALL_RUNTIMEDIR}
        ARCHIVE DESTINATION ${DORNAK_INSTALL_LIBDIR} COMPONENT stand_in_import_libraries EXCLUDE_FROM_ALL)
endif()

install(TARGETS dornak_cli RUNTIME DESTINATION ${DORNAK_INSTALL_RUNTIMEDIR})
if(NOT WIN32)
    # The CLI finds the library through its own resolved path, so a link in
    # bin/ still loads lib/libdornak.so.
    install(CODE "
        set(link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${DORNAK_INSTALL_BINDIR}/dornak\")
        file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${DORNAK_INSTALL_BINDIR}\")
        file(REMOVE \"\${link}\")
        message(STATUS \"Installing: \${link} -> ../${DORNAK_INSTALL_RUNTIMEDIR}/dornak\")
        file(CREATE_LINK ../${DORNAK_INSTALL_RUNTIMEDIR}/dornak \"\${link}\" SYMBOLIC)")
endif()

# ---------------------------------------------------------------- the package
install(EXPORT DornakTargets NAMESPACE Dornak:: FILE DornakTargets.cmake
        DESTINATION ${DORNAK_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/DornakConfig.cmake.in
    ${CMAKE_BINARY_DIR}/generated/DornakConfig.cmake
    INSTALL_DESTINATION ${DORNAK_INSTALL_CMAKEDIR}
    PATH_VARS DORNAK_INSTALL_INCLUDEDIR DORNAK_INSTALL_RUNTIMEDIR DORNAK_INSTALL_LIBDIR)
# A 64-bit host cannot load the 32-bit DLL: elsewhere the version file
# refuses the package to a build whose pointer size differs. On Windows a
# 64-bit host gets Dornak64.dll (installed by the win64 build into the same
# prefix), which the package config picks by the consumer's pointer size.
if(WIN32)
    set(DORNAK_VERSION_ARCH ARCH_INDEPENDENT)
else()
    set(DORNAK_VERSION_ARCH "")
endif()
write_basic_package_version_file(${CMAKE_BINARY_DIR}/generated/DornakConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion ${DORNAK_VERSION_ARCH})
install(FILES ${CMAKE_BINARY_DIR}/generated/DornakConfig.cmake
              ${CMAKE_BINARY_DIR}/generated/DornakConfigVersion.cmake
        DESTINATION ${DORNAK_INSTALL_CMAKEDIR})
