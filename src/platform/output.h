#pragma once

// Standard output for a long-running program that must be able to stop while a slow reader (a pipe
// nobody empties) keeps it from writing: the write gives up when asked to, instead of blocking the
// program's end for ever.

#include <functional>
#include <string_view>

namespace kiv {

enum class OutputResult {
    Written,   // every byte
    GaveUp,    // `give_up` said so while the reader took nothing; part may have been written
    Failed,    // the output is closed or broken
};

// Writes `bytes` to standard output, unbuffered. On POSIX it waits for room in pieces, looking at
// `give_up` at least every few hundred milliseconds; on Windows the write itself cannot be cut
// short, and `give_up` is asked only between pieces.
OutputResult write_standard_output(std::string_view bytes, const std::function<bool()>& give_up);

}  // namespace kiv
