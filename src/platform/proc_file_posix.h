#pragma once

// Reading the kernel's text files under /proc (a process's stat and command line, the tables of
// sockets) from threads that run beside program starts.

#include <cstddef>
#include <expected>
#include <string>

namespace kiv {

// The whole text of the file, read to its end: the kernel gives such a file a page at a time whatever
// is asked, and its size says nothing. Opened close-on-exec, so that a program another thread starts
// meanwhile holds nothing of ours. The error says why it could not be read (no such process), or
// that it holds more than `limit` bytes.
std::expected<std::string, std::string> read_proc_file(const std::string& path,
                                                       std::size_t limit = std::size_t{1} << 20);

}  // namespace kiv
