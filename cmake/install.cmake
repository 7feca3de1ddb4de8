# What `cmake --install` puts in place: the library with its public headers, a CMake package
# (find_package(kiv CONFIG)) and a pkg-config file for C++ projects; owl and result_variants; the
# README and the license. Components: "dev" for building against kiv, "tool" for running it.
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
# The prefix is the one given at configure time; `pkg-config --define-prefix` relocates it.
configure_file("${PROJECT_SOURCE_DIR}/cmake/kiv.pc.in" "${PROJECT_BINARY_DIR}/kiv.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/kiv.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig" COMPONENT dev)

install(TARGETS owl result_variants RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT tool)
if(WIN32)
    install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION . COMPONENT tool)
else()
    install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/LICENSE"
            DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT tool)
endif()
