#pragma once

// How a long-running program's memory allocator treats large blocks.

namespace kiv {

// Large blocks (a listener's messages of up to 16 MiB) go back to the system as soon as they are
// freed, instead of staying with the process, spread over the allocator's per-thread pools, for
// later allocations: the program's size then follows what it holds. Process-wide; for programs, not
// for a library to call.
void return_large_blocks_to_the_system();

}  // namespace kiv
