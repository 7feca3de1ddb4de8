# Our own targets build with warnings as errors; third-party code (GoogleTest, SQLite) keeps its own flags.
function(kiv_strict_warnings target)
    target_compile_options(${target} PRIVATE
        -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wnon-virtual-dtor
        -Wold-style-cast -Woverloaded-virtual -Werror)
endfunction()
