# Packages made by CPack from the install rules (scripts/package): on Linux a .tar.gz of everything
# and two .deb packages as Debian splits them, kiv (owl, its man page and completions, the
# verification program, the documentation) and libkiv-dev (the headers, the library, its CMake and
# pkg-config files); on Windows a .zip of owl.exe, result_variants.exe, the README, the license and
# the documentation.
set(CPACK_PACKAGE_NAME kiv)
set(CPACK_PACKAGE_VENDOR "The kiv authors")
set(CPACK_PACKAGE_CONTACT "The kiv authors <kiv@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Agents on one machine that find each other, exchange messages and are supervised")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_RESOURCE_FILE_README "${PROJECT_SOURCE_DIR}/README.md")
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")
set(CPACK_STRIP_FILES ON)
if(WIN32)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
    set(CPACK_COMPONENTS_ALL tool)
    set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
    set(CPACK_PACKAGE_FILE_NAME "kiv-${PROJECT_VERSION}-windows-x86_64")
else()
    set(CPACK_GENERATOR "TGZ;DEB")
    set(CPACK_PACKAGE_FILE_NAME "kiv-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR}")
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEB_COMPONENT_INSTALL ON)
    set(CPACK_COMPONENTS_ALL tool dev)
    set(CPACK_DEBIAN_TOOL_PACKAGE_NAME kiv)
    set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
    # The shared libraries owl uses (SQLite, the C++ runtime) become the package's dependencies.
    set(CPACK_DEBIAN_TOOL_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_DEV_PACKAGE_NAME libkiv-dev)
    set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
    # What a program built against the static library links with.
    set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libsqlite3-dev")
    set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS "kiv")
    set(CPACK_COMPONENT_TOOL_DESCRIPTION "owl, the command line tool of kiv: agents on one machine that find each other, exchange messages and are supervised")
    set(CPACK_COMPONENT_DEV_DESCRIPTION "The kiv library (C++23) with its headers, CMake package and pkg-config file")
endif()
include(CPack)
