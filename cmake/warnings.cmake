# Our own targets build with warnings as errors; third-party code (GoogleTest, SQLite) keeps its own flags.
function(kiv_strict_warnings target)
    target_compile_options(${target} PRIVATE
        -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wnon-virtual-dtor
        -Wold-style-cast -Woverloaded-virtual -Werror)
    # GCC 12 at -O3 reports std::string concatenation as an overlapping memcpy (GCC bug 105651).
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
        target_compile_options(${target} PRIVATE -Wno-restrict)
    endif()
    # Clang flags libstdc++ 12's own use of get_temporary_buffer (deprecated in C++23) inside
    # std::stable_sort as if it were ours.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        target_compile_options(${target} PRIVATE -Wno-deprecated-declarations)
    endif()
endfunction()
