#pragma once

// The requests to end a long-running command (Ctrl+C, SIGINT, SIGTERM, SIGHUP; on Windows Ctrl+C,
// Ctrl+Break and closing the console window) turned into a flag that the command polls, so that it
// releases what it holds before it exits. SIGKILL and TerminateProcess cannot be caught. While
// the watch lasts, writing to a closed pipe or connection fails with an error instead of ending the
// program (SIGPIPE is ignored on POSIX), so that this way out releases too.

namespace kiv {

class InterruptWatch {
public:
    // Starts watching; only one watch may exist in a process at a time.
    InterruptWatch();
    // Gives the requests their default effect again.
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    // True once a request to end has arrived.
    bool requested() const;

    // Says that everything has been released. Windows ends a program whose console is closed as soon
    // as its handler returns; the handler waits for this (a few seconds at most).
    void released();
};

}  // namespace kiv
