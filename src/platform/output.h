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

// Writes `bytes` to standard output, unbuffered, giving up when `give_up` says so while the reader
// takes nothing: on POSIX it waits for room in pieces, looking at `give_up` at least every few
// hundred milliseconds; on Windows, where a write blocks in the system, a thread of the process's
// own asks `give_up` every 100 ms for the write blocked then and cancels it. So `give_up` must be
// safe to call from any thread.
OutputResult write_standard_output(std::string_view bytes, const std::function<bool()>& give_up);

// For a program whose reader has gone (its host closed standard input and may never read again):
// from now on a write that makes no progress for a few hundred milliseconds gives up (GaveUp),
// whatever `give_up` says, also one blocked in another thread now. Writes the reader takes go on.
// Called again and again while the program ends: on Windows each call cancels the write blocked
// at that moment, which then gives up if nothing of it got through.
void abandon_blocked_output();

}  // namespace kiv
