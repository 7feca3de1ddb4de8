#include "platform/interrupt.h"

#include <windows.h>

#include <atomic>

namespace kiv {
namespace {

std::atomic<bool> interrupted{false};
HANDLE released_event = nullptr;

// How long the handler of a closing console waits for the release: Windows ends the program after
// five seconds whatever the handler does.
constexpr DWORD kCloseGraceMs = 4500;

BOOL WINAPI note_interrupt(DWORD event) {
    interrupted.store(true);
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // The program ends as soon as this returns: give it the time to release first.
        ::WaitForSingleObject(released_event, kCloseGraceMs);
    }
    return TRUE;
}

}  // namespace

InterruptWatch::InterruptWatch() {
    interrupted.store(false);
    released_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ::SetConsoleCtrlHandler(note_interrupt, TRUE);
}

InterruptWatch::~InterruptWatch() {
    ::SetConsoleCtrlHandler(note_interrupt, FALSE);
    if (released_event != nullptr) ::CloseHandle(released_event);
    released_event = nullptr;
}

bool InterruptWatch::requested() const {
    return interrupted.load();
}

void InterruptWatch::released() {
    if (released_event != nullptr) ::SetEvent(released_event);
}

}  // namespace kiv
