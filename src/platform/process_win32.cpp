#include "platform/process.h"

#include <windows.h>

#include <climits>

namespace kiv {
namespace {

// Windows ids never exceed this, and POSIX would read larger ones as groups; both platforms agree.
bool addresses_one_process(std::uint32_t pid) {
    return pid != 0 && pid <= static_cast<std::uint32_t>(INT_MAX);
}

}  // namespace

bool process_alive(std::uint32_t pid) {
    if (!addresses_one_process(pid)) return false;
    // A process object outlives its process while anyone holds a handle to it, so opening it proves
    // nothing: the process runs only while the object is not yet signalled.
    const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;  // it exists, owned by another user
    const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    ::CloseHandle(process);
    return running;
}

void terminate_process(std::uint32_t pid) {
    if (!addresses_one_process(pid) || pid == current_process_id()) return;
    const HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, pid);
    if (process == nullptr) return;
    ::TerminateProcess(process, 1);  // the result is ignored: stop reports no failures
    ::CloseHandle(process);
}

std::uint32_t current_process_id() {
    return static_cast<std::uint32_t>(::GetCurrentProcessId());
}

}  // namespace kiv
