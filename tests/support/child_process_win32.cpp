#include "support/child_process.h"

#include <windows.h>

#include <stdexcept>

namespace kiv::testing {

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args) {
    // The test arguments are plain words; quoting them is all the command line needs.
    std::wstring command_line = L"\"" + program.wstring() + L"\"";
    for (const std::string& arg : args) command_line += L" \"" + std::filesystem::path(arg).wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                          nullptr, &startup, &info)) {
        throw std::runtime_error("cannot start " + program.string());
    }
    ::CloseHandle(info.hThread);
    handle_ = info.hProcess;
    pid_ = info.dwProcessId;
}

ChildProcess::~ChildProcess() {
    if (!reaped_) {
        ::TerminateProcess(static_cast<HANDLE>(handle_), 1);
        wait();
    }
}

int ChildProcess::wait() {
    if (reaped_) return exit_code_;
    ::WaitForSingleObject(static_cast<HANDLE>(handle_), INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(static_cast<HANDLE>(handle_), &code);
    // Closing our handle releases the process object, so its id no longer opens. Wine lets the
    // object linger for a few hundred milliseconds after that; wait until it has gone.
    ::CloseHandle(static_cast<HANDLE>(handle_));
    for (int attempt = 0; attempt < 100; ++attempt) {
        const HANDLE lingering = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid_);
        if (lingering == nullptr) break;
        ::CloseHandle(lingering);
        ::Sleep(50);
    }
    reaped_ = true;
    exit_code_ = static_cast<int>(code);
    return exit_code_;
}

bool process_ends(std::uint32_t pid, std::chrono::milliseconds limit) {
    const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) return true;  // no process has this id any more
    // Signalled when the process ends, whoever still holds its object.
    const bool ended = ::WaitForSingleObject(process, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
    ::CloseHandle(process);
    return ended;
}

std::filesystem::path test_binary_dir() {
    wchar_t buffer[MAX_PATH * 4];
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(std::size(buffer)));
    return std::filesystem::path(std::wstring(buffer, length)).parent_path();
}

}  // namespace kiv::testing
