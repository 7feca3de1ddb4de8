# Third-party libraries, all from Debian's packages, for both targets.

# Header-only libraries (nlohmann/json, CLI11) from Debian's packages serve both targets. Their
# headers sit in /usr/include, which must not join the Windows include path (it would pull Linux libc
# headers into the mingw build), so each gets a folder holding nothing but a link to its own headers.
function(kiv_header_only_library target header folder)
    find_path(kiv_${target}_root "${folder}/${header}" PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
    set(include "${CMAKE_BINARY_DIR}/include-${target}")
    file(MAKE_DIRECTORY "${include}")
    file(CREATE_LINK "${kiv_${target}_root}/${folder}" "${include}/${folder}" SYMBOLIC)
    add_library(${target} INTERFACE)
    target_include_directories(${target} SYSTEM INTERFACE "${include}")
endfunction()
kiv_header_only_library(kiv_json json.hpp nlohmann)
kiv_header_only_library(kiv_cli11 CLI.hpp CLI)

# cpp-httplib, for the web page's server (src/web) and its tests: the single header from Debian's
# source package (scripts/fetch-httplib, which says why not the binary package), in a folder of its
# own that holds nothing else, so that the Windows build sees no other header of the system's.
# Built in as it is: no TLS, no compression; poll() rather than select(), which fails past the
# 1,024th descriptor.
set(kiv_httplib_dir "${KIV_DEPS_DIR}/httplib")
execute_process(
    COMMAND "${CMAKE_SOURCE_DIR}/scripts/fetch-httplib" "${kiv_httplib_dir}"
    RESULT_VARIABLE kiv_fetch_result)
if(NOT kiv_fetch_result EQUAL 0)
    message(FATAL_ERROR "Could not fetch cpp-httplib into ${kiv_httplib_dir}")
endif()
add_library(kiv_httplib INTERFACE)
target_include_directories(kiv_httplib SYSTEM INTERFACE "${kiv_httplib_dir}")
target_compile_definitions(kiv_httplib INTERFACE CPPHTTPLIB_USE_POLL)

if(WIN32)
    # SQLite: the amalgamation, fetched and checked by our script, compiled into a static library.
    set(kiv_sqlite_dir "${KIV_DEPS_DIR}/sqlite3")
    execute_process(
        COMMAND "${CMAKE_SOURCE_DIR}/scripts/fetch-sqlite" "${kiv_sqlite_dir}"
        RESULT_VARIABLE kiv_fetch_result)
    if(NOT kiv_fetch_result EQUAL 0)
        message(FATAL_ERROR "Could not fetch the SQLite amalgamation into ${kiv_sqlite_dir}")
    endif()
    add_library(kiv_sqlite3 STATIC "${kiv_sqlite_dir}/sqlite3.c")
    target_include_directories(kiv_sqlite3 SYSTEM PUBLIC "$<BUILD_INTERFACE:${kiv_sqlite_dir}>")
    target_compile_definitions(kiv_sqlite3 PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION)
    target_compile_options(kiv_sqlite3 PRIVATE -O2 -w)
    add_library(SQLite::SQLite3 ALIAS kiv_sqlite3)

    # GoogleTest: compiled from the sources Debian's googletest package ships.
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    # Its own build defines the GTest::gtest and GTest::gtest_main targets the tests link to.
    add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
else()
    # SQLite linked into the programs rather than loaded as they start: loading one more shared
    # library is a sixth of what owl costs to start. Debian's libsqlite3-dev ships the archive beside
    # the shared library; what the installed library asks of its users (kiv.pc, kivConfig.cmake) is
    # unchanged: they link their own.
    find_library(SQLite3_LIBRARY NAMES libsqlite3.a sqlite3)
    find_package(SQLite3 REQUIRED)
    if(SQLite3_LIBRARY MATCHES "\\.a$")
        set_property(TARGET SQLite::SQLite3 APPEND PROPERTY INTERFACE_LINK_LIBRARIES m)
    endif()
    find_package(GTest REQUIRED)
endif()

find_package(Threads REQUIRED)
