#include "platform/interrupt.h"

#include <windows.h>

#include <atomic>

namespace kiv {
namespace {

std::atomic<bool> interrupted{false};

// Set once the perch is released. Made once and never closed: the handler runs on a thread of the
// system's own and may be waiting on it as the watch ends, and a handle closed under a wait (or its
// value given to another object) leaves that wait undefined.
HANDLE released_event() {
    static const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}

// How long the handler of a closing console waits for the release: Windows ends the program after
// five seconds whatever the handler does.
constexpr DWORD kCloseGraceMs = 4500;

BOOL WINAPI note_interrupt(DWORD event) {
    interrupted.store(true);
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // The program ends as soon as this returns: give it the time to release first.
        if (released_event() != nullptr) ::WaitForSingleObject(released_event(), kCloseGraceMs);
    }
    return TRUE;
}

}  // namespace

InterruptWatch::InterruptWatch() {
    interrupted.store(false);
    if (released_event() != nullptr) ::ResetEvent(released_event());
    ::SetConsoleCtrlHandler(note_interrupt, TRUE);
}

InterruptWatch::~InterruptWatch() {
    ::SetConsoleCtrlHandler(note_interrupt, FALSE);
    released();  // a handler still waiting goes on at once
}

bool InterruptWatch::requested() const {
    return interrupted.load();
}

void InterruptWatch::released() {
    if (released_event() != nullptr) ::SetEvent(released_event());
}

}  // namespace kiv
