# Installation and packaging: headers, static libraries, the module, the host programs, the CMake
# package (find_package(korvo) -> korvo::core) and the pkg-config file korvo-core.pc. Included at
# the end of the top-level CMakeLists.txt, once every layer has defined its targets; targets that
# are not part of this build (a layer not yet present, apps switched off) are skipped.
#
# Installed tree:
#   include/korvo/korvo_version.h
#   include/korvo/core/{au_crc,super_frame_parser,audio_format_builder}.h    (core/detail stays out)
#   include/korvo/{platform,filter,input,pad,host}/*.h
#   lib/libkorvo_{core,platform,filter,input,input_gen,pad,host}.a
#   lib/libkorvo_splitter.so
#   lib/libkorvo_m4a.so           (fragmented M4A with libavformat, loaded by the host on demand)
#   lib/cmake/korvo/korvo{Config,ConfigVersion,Targets}.cmake
#   lib/pkgconfig/korvo-core.pc
#   bin/korvo-split, bin/korvo-regsvr, bin/korvo-gen

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KORVO_INSTALL_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}/korvo")
set(KORVO_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/korvo")
set(KORVO_INSTALL_PKGCONFIGDIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

# --- The version, from project() alone --------------------------------------------------------
# korvo_version.h for the host programs' --version and for library users (KORVO_VERSION).
configure_file(${CMAKE_CURRENT_LIST_DIR}/korvo_version.h.in
               ${PROJECT_BINARY_DIR}/generated/korvo_version.h @ONLY)
add_library(korvo_version INTERFACE)
target_include_directories(korvo_version INTERFACE
    $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/generated>
    $<INSTALL_INTERFACE:${KORVO_INSTALL_INCLUDEDIR}>)

# The layers publish the source root as their include directory, which an installed package must
# not point at. Keep it for the build tree and use include/korvo once installed, so that
# #include "core/super_frame_parser.h" means the same in both.
function(korvo_install_interface target)
    get_target_property(dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
    set(mapped "")
    foreach(dir IN LISTS dirs)
        if(dir STREQUAL PROJECT_SOURCE_DIR OR dir STREQUAL "${PROJECT_SOURCE_DIR}/")
            list(APPEND mapped "$<BUILD_INTERFACE:${dir}>")
        elseif(dir)
            list(APPEND mapped "${dir}")
        endif()
    endforeach()
    list(APPEND mapped "$<INSTALL_INTERFACE:${KORVO_INSTALL_INCLUDEDIR}>")
    set_property(TARGET ${target} PROPERTY INTERFACE_INCLUDE_DIRECTORIES "${mapped}")
endfunction()

if(TARGET korvo_core)
    korvo_install_interface(korvo_core)
    target_link_libraries(korvo_core INTERFACE $<BUILD_INTERFACE:korvo_version>)
    set_target_properties(korvo_core PROPERTIES EXPORT_NAME core)
    # The same name in a parent project's build as after find_package(korvo).
    add_library(korvo::core ALIAS korvo_core)
endif()

# A parent project that adds Korvo with add_subdirectory decides whether Korvo installs itself.
option(KORVO_INSTALL "Generate Korvo's install rules" ${PROJECT_IS_TOP_LEVEL})
if(NOT KORVO_INSTALL)
    return()
endif()

install(FILES ${PROJECT_BINARY_DIR}/generated/korvo_version.h
        DESTINATION ${KORVO_INSTALL_INCLUDEDIR})

# --- The core: the library users embed --------------------------------------------------------
if(TARGET korvo_core)
    install(TARGETS korvo_core EXPORT korvoTargets
            ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
    # Public headers only: core/detail holds the parser's and the CRC's internals.
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/core/ DESTINATION ${KORVO_INSTALL_INCLUDEDIR}/core
            FILES_MATCHING PATTERN "*.h"
            PATTERN "detail" EXCLUDE PATTERN "*_impl.h" EXCLUDE)

    install(EXPORT korvoTargets NAMESPACE korvo:: DESTINATION ${KORVO_INSTALL_CMAKEDIR})
    configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/korvoConfig.cmake.in
        ${PROJECT_BINARY_DIR}/package/korvoConfig.cmake
        INSTALL_DESTINATION ${KORVO_INSTALL_CMAKEDIR})
    write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/korvoConfigVersion.cmake
        VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
    install(FILES ${PROJECT_BINARY_DIR}/package/korvoConfig.cmake
                  ${PROJECT_BINARY_DIR}/package/korvoConfigVersion.cmake
            DESTINATION ${KORVO_INSTALL_CMAKEDIR})

    # pkg-config: paths relative to the .pc file, so that `cmake --install --prefix` anywhere
    # gives a working file.
    if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
        set(KORVO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
        set(KORVO_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
    else()
        file(RELATIVE_PATH up "/r/${KORVO_INSTALL_PKGCONFIGDIR}" "/r")
        string(REGEX REPLACE "/$" "" up "${up}")
        set(KORVO_PC_PREFIX "\${pcfiledir}/${up}")
        set(KORVO_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
    endif()
    if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
        set(KORVO_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}/korvo")
    else()
        set(KORVO_PC_INCLUDEDIR "\${prefix}/${KORVO_INSTALL_INCLUDEDIR}")
    endif()
    configure_file(${CMAKE_CURRENT_LIST_DIR}/korvo-core.pc.in
                   ${PROJECT_BINARY_DIR}/package/korvo-core.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/package/korvo-core.pc
            DESTINATION ${KORVO_INSTALL_PKGCONFIGDIR})
endif()

# --- The other layers' static libraries, with their headers -----------------------------------
# Not part of the CMake package: they are installed for hosts that build their own graph, and
# are linked by file name (their dependencies: Threads and libdl for the platform, libfec for
# input, FAAD2, Nettle, libsamplerate and libdl for the host).
foreach(layer platform filter input pad host)
    if(TARGET korvo_${layer})
        install(TARGETS korvo_${layer} ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
        if(layer STREQUAL "input" AND TARGET korvo_input_gen)
            # stream_generator.h's synthetic streams, as korvo-gen writes them.
            install(TARGETS korvo_input_gen ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
        endif()
        install(DIRECTORY ${PROJECT_SOURCE_DIR}/${layer}/
                DESTINATION ${KORVO_INSTALL_INCLUDEDIR}/${layer}
                FILES_MATCHING PATTERN "*.h"
                PATTERN "detail" EXCLUDE PATTERN "*_impl.h" EXCLUDE)
    endif()
endforeach()

# --- The module and the host programs ---------------------------------------------------------
if(TARGET korvo_splitter)
    install(TARGETS korvo_splitter LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
# Found by the host programs in ../lib beside bin/ (host/sinks/m4a/m4a_module_loader.h).
if(TARGET korvo_m4a)
    install(TARGETS korvo_m4a LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
foreach(program korvo-split korvo-regsvr korvo-gen)
    if(TARGET ${program})
        install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    endif()
endforeach()
