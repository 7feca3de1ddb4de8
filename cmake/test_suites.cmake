# One ctest entry per GoogleTest suite of a test program, so that ctest runs the suites side by side
# (each in a process of its own, with a home of its own) and gives each its own time limit.
#
# The suites are listed from the program itself once it is linked (--gtest_list_tests, through the
# cross-compiling emulator when there is one), so a new suite needs no line here. A suite is the unit
# rather than a single test: under wine every process start costs seconds, and a suite's tests share
# the processes their fixtures start once.
#
#   kiv_add_test_suites(TARGET TIMEOUT SECONDS TESTS_PER_ENTRY COUNT)
#
# adds the entries TARGET.SUITE, each running TARGET --gtest_filter=SUITE.* with that timeout; a
# suite of more than COUNT tests is run in parts, TARGET.SUITE.part1, .part2..., of COUNT tests each
# at most, so that a suite of many slow tests does not hold up the end of the run.
function(kiv_add_test_suites target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT;TESTS_PER_ENTRY" "")
    if(NOT arg_TIMEOUT OR NOT arg_TESTS_PER_ENTRY)
        message(FATAL_ERROR "kiv_add_test_suites(${target}): TIMEOUT and TESTS_PER_ENTRY are required")
    endif()
    set(listing "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND "${CMAKE_COMMAND}"
                "-DPROGRAM=$<TARGET_FILE:${target}>"
                "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}"
                "-DPREFIX=${target}"
                "-DTIMEOUT=${arg_TIMEOUT}"
                "-DTESTS_PER_ENTRY=${arg_TESTS_PER_ENTRY}"
                "-DWORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}"
                "-DOUTPUT=${listing}"
                -P "${PROJECT_SOURCE_DIR}/cmake/write_test_suites.cmake"
        COMMENT "Listing the test suites of ${target}"
        VERBATIM)
    # ctest reads the listing when it starts. Until the program is built there is none, and an entry
    # that fails says so instead of the suites silently missing from the run.
    set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
    file(WRITE "${include_file}"
        "if(EXISTS [==[${listing}]==])\n"
        "    include([==[${listing}]==])\n"
        "else()\n"
        "    add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])\n"
        "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
