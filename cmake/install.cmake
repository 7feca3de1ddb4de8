# What `cmake --install` puts in place: the library with its public headers, a CMake package
# (find_package(kiv CONFIG)) and a pkg-config file for C++ projects; owl; the verification program
# result_variants out of PATH (libexec/kiv: it runs its cases against the real home, no user command)
# and, where the bridge is built, its program owl-bridge beside it (`owl bridge` runs it);
# the README, the license and the documentation. Components: "dev" for building against kiv, "tool"
# for running it.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(kiv_installed_targets kiv)
if(WIN32)
    list(APPEND kiv_installed_targets kiv_sqlite3)  # SQLite is compiled in on Windows
    set(KIV_PC_LIBS "-lkiv_sqlite3 -lws2_32 -lshell32")
else()
    set(KIV_PC_LIBS "-lsqlite3 -pthread")
endif()
install(TARGETS ${kiv_installed_targets} EXPORT kivTargets ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT dev)
# The library is built with debug information (RelWithDebInfo); what is installed has none, as a
# distribution's -dev package has (75 MB against 6).
if(CMAKE_STRIP AND NOT WIN32)
    install(CODE "execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug
                      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:kiv>\"
                      COMMAND_ERROR_IS_FATAL ANY)"
            COMPONENT dev)
endif()
install(DIRECTORY "${PROJECT_SOURCE_DIR}/include/kiv" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}" COMPONENT dev
        FILES_MATCHING PATTERN "*.h")
install(FILES "${PROJECT_BINARY_DIR}/include/kiv/version.h" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/kiv" COMPONENT dev)

set(kiv_cmake_dir "${CMAKE_INSTALL_LIBDIR}/cmake/kiv")
install(EXPORT kivTargets NAMESPACE kiv:: DESTINATION "${kiv_cmake_dir}" COMPONENT dev)
configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/kivConfig.cmake.in" "${PROJECT_BINARY_DIR}/kivConfig.cmake"
                              INSTALL_DESTINATION "${kiv_cmake_dir}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/kivConfigVersion.cmake" VERSION "${PROJECT_VERSION}"
                                 COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/kivConfig.cmake" "${PROJECT_BINARY_DIR}/kivConfigVersion.cmake"
        DESTINATION "${kiv_cmake_dir}" COMPONENT dev)
# Relocatable: the prefix is found from the file's own place (pkg-config's ${pcfiledir}), so an
# unpacked archive works wherever it is.
file(RELATIVE_PATH KIV_PC_PREFIX_FROM_PCFILEDIR "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" KIV_PC_PREFIX_FROM_PCFILEDIR "${KIV_PC_PREFIX_FROM_PCFILEDIR}")
configure_file("${PROJECT_SOURCE_DIR}/cmake/kiv.pc.in" "${PROJECT_BINARY_DIR}/kiv.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/kiv.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig" COMPONENT dev)

install(TARGETS owl RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT tool)
install(TARGETS result_variants RUNTIME DESTINATION "${CMAKE_INSTALL_LIBEXECDIR}/kiv" COMPONENT tool)
if(TARGET owl-bridge)
    # `owl bridge` becomes it, finding it in libexec/kiv beside bin/.
    install(TARGETS owl-bridge RUNTIME DESTINATION "${CMAKE_INSTALL_LIBEXECDIR}/kiv" COMPONENT tool)
endif()
if(WIN32)
    set(kiv_doc_dir .)
else()
    set(kiv_doc_dir "${CMAKE_INSTALL_DOCDIR}")
endif()
install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION "${kiv_doc_dir}" COMPONENT tool)
# The README links to these.
# The pages, and the screenshot docs/web.md shows.
install(DIRECTORY "${PROJECT_SOURCE_DIR}/docs" DESTINATION "${kiv_doc_dir}" COMPONENT tool FILES_MATCHING PATTERN "*.md"
        PATTERN "*.png")
