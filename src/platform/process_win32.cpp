#include "platform/process.h"

#include <windows.h>

#include <climits>
#include <string>

#include "platform/text.h"
#include "platform/win32_utf16.h"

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

std::optional<std::uint64_t> process_start_mark(std::uint32_t pid) {
    if (!addresses_one_process(pid)) return std::nullopt;
    const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return std::nullopt;
    FILETIME created{}, exited{}, kernel{}, user{};
    const bool known = ::GetProcessTimes(process, &created, &exited, &kernel, &user) != 0;
    ::CloseHandle(process);
    if (!known) return std::nullopt;
    return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

std::optional<std::chrono::system_clock::time_point> process_start_time(std::uint32_t pid) {
    // A creation time counts 100-nanosecond intervals from 1601-01-01.
    constexpr std::uint64_t kFrom1601To1970 = 116'444'736'000'000'000;
    const auto created = process_start_mark(pid);
    if (!created || *created < kFrom1601To1970) return std::nullopt;
    const auto since_epoch = std::chrono::microseconds((*created - kFrom1601To1970) / 10);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

bool terminate_process_if(std::uint32_t pid, const std::function<bool()>& still_the_one) {
    if (!addresses_one_process(pid) || pid == current_process_id()) return false;
    const HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, pid);
    if (process == nullptr) return false;
    // While the handle is open the id stays this process's, ended or not: the check asks about it.
    const bool meant = still_the_one();
    if (meant) ::TerminateProcess(process, 1);  // the result is ignored: stop reports no failures
    ::CloseHandle(process);
    return meant;
}

std::uint32_t current_process_id() {
    return static_cast<std::uint32_t>(::GetCurrentProcessId());
}

std::vector<std::string> process_names(std::uint32_t pid) {
    std::vector<std::string> names;
    if (!addresses_one_process(pid)) return names;
    const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return names;
    // Another process's command line is not to be had through the documented interface: its
    // program's name is what is compared.
    std::wstring path(32768, L'\0');
    DWORD length = static_cast<DWORD>(path.size());
    if (::QueryFullProcessImageNameW(process, 0, path.data(), &length) != 0) {
        path.resize(length);
        names.push_back(program_name(narrow_lossy(path)));
    }
    ::CloseHandle(process);
    return names;
}

std::optional<std::filesystem::path> own_program_path() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return std::nullopt;
        if (length < path.size()) {
            path.resize(length);
            return std::filesystem::path(path);
        }
        path.resize(path.size() * 2);  // cut short: a longer path
    }
}

}  // namespace kiv
