# Third-party libraries, all from Debian's packages, for both targets.

# nlohmann/json is header-only. Its headers sit in /usr/include, and on the Windows target that folder
# must not join the include path (it would pull Linux libc headers into the mingw build), so the
# build points at a folder that holds nothing but a link to nlohmann's own header folder.
find_path(KIV_NLOHMANN_INCLUDE nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(kiv_json_include "${CMAKE_BINARY_DIR}/include-json")
file(MAKE_DIRECTORY "${kiv_json_include}")
file(CREATE_LINK "${KIV_NLOHMANN_INCLUDE}/nlohmann" "${kiv_json_include}/nlohmann" SYMBOLIC)
add_library(kiv_json INTERFACE)
target_include_directories(kiv_json SYSTEM INTERFACE "${kiv_json_include}")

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
    target_include_directories(kiv_sqlite3 SYSTEM PUBLIC "${kiv_sqlite_dir}")
    target_compile_definitions(kiv_sqlite3 PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION)
    target_compile_options(kiv_sqlite3 PRIVATE -O2 -w)
    add_library(SQLite::SQLite3 ALIAS kiv_sqlite3)

    # GoogleTest: compiled from the sources Debian's googletest package ships.
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    # Its own build defines the GTest::gtest and GTest::gtest_main targets the tests link to.
    add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
else()
    find_package(SQLite3 REQUIRED)
    find_package(GTest REQUIRED)
endif()

find_package(Threads REQUIRED)
