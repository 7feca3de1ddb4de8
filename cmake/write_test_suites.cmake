# Writes the ctest entries of a test program's suites (see test_suites.cmake): runs the program with
# --gtest_list_tests and adds an entry for every suite it names, or for every part of one with more
# than TESTS_PER_ENTRY tests, so that no entry holds much more of the run than the others.
# Run: cmake -DPROGRAM=... [-DEMULATOR=...] -DPREFIX=... -DTIMEOUT=... -DTESTS_PER_ENTRY=...
#            -DWORKING_DIR=... -DOUTPUT=... -P
cmake_minimum_required(VERSION 3.25)

foreach(required PROGRAM PREFIX TIMEOUT TESTS_PER_ENTRY WORKING_DIR OUTPUT)
    if(NOT ${required})
        message(FATAL_ERROR "write_test_suites.cmake: -D${required}=... is required")
    endif()
endforeach()

execute_process(COMMAND ${EMULATOR} "${PROGRAM}" --gtest_list_tests
    OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status TIMEOUT 120)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${status}):\n${listing}${errors}")
endif()

set(launcher "")
if(EMULATOR)
    set(launcher "[==[${EMULATOR}]==] ")
endif()
set(entries "")
set(entry_count 0)
set(suite_count 0)

# Adds the entry NAME running the tests that FILTER selects.
macro(add_entry name filter)
    string(APPEND entries
        "add_test([==[${name}]==] ${launcher}[==[${PROGRAM}]==] [==[--gtest_filter=${filter}]==])\n"
        "set_tests_properties([==[${name}]==] PROPERTIES TIMEOUT ${TIMEOUT} "
        "WORKING_DIRECTORY [==[${WORKING_DIR}]==])\n")
    math(EXPR entry_count "${entry_count} + 1")
endmacro()

# Adds the entries of the suite just read: the whole suite, or its tests a part at a time, each
# part named by its test names so that none runs twice or not at all.
macro(add_suite_entries)
    if(suite)
        list(LENGTH tests test_count)
        if(test_count LESS_EQUAL TESTS_PER_ENTRY)
            add_entry("${PREFIX}.${suite}" "${suite}.*")
        else()
            math(EXPR parts "(${test_count} + ${TESTS_PER_ENTRY} - 1) / ${TESTS_PER_ENTRY}")
            math(EXPR last "${parts} - 1")
            foreach(part RANGE ${last})
                math(EXPR first "${part} * ${TESTS_PER_ENTRY}")
                list(SUBLIST tests ${first} ${TESTS_PER_ENTRY} chosen)
                list(TRANSFORM chosen PREPEND "${suite}.")
                list(JOIN chosen ":" filter)
                math(EXPR number "${part} + 1")
                add_entry("${PREFIX}.${suite}.part${number}" "${filter}")
            endforeach()
        endif()
        math(EXPR suite_count "${suite_count} + 1")
    endif()
endmacro()

# A suite's line starts at the left edge and ends in a dot, maybe followed by a comment naming the
# type of a typed suite; its tests follow, indented, maybe with a comment naming their parameter.
# Other lines (gtest_main's greeting) are neither.
string(REPLACE "\r" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suite "")
set(tests "")
foreach(line IN LISTS lines)
    string(REGEX REPLACE "[ \t]*#.*$" "" line "${line}")
    if(line MATCHES "^([A-Za-z0-9_/]+)\\.$")
        add_suite_entries()
        set(suite "${CMAKE_MATCH_1}")
        set(tests "")
    elseif(suite AND line MATCHES "^[ \t]+([A-Za-z0-9_/]+)$")
        list(APPEND tests "${CMAKE_MATCH_1}")
    endif()
endforeach()
add_suite_entries()
if(entry_count EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} --gtest_list_tests named no suite:\n${listing}")
endif()

# Written only when changed, so that an unchanged listing leaves ctest's view as it was.
set(text "# Written by write_test_suites.cmake from ${PROGRAM} --gtest_list_tests: "
         "${suite_count} suites in ${entry_count} entries.\n${entries}")
string(JOIN "" text ${text})
if(EXISTS "${OUTPUT}")
    file(READ "${OUTPUT}" previous)
    if(previous STREQUAL text)
        return()
    endif()
endif()
file(WRITE "${OUTPUT}" "${text}")
