#include "support/background_process.h"

#include <windows.h>

#include <algorithm>

#include <stdexcept>

#include "platform/path_text.h"

namespace kiv::testing {
namespace {

HANDLE inheritable_file(const std::filesystem::path& path, DWORD access, DWORD disposition) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inheritable,
                         disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

BackgroundProcess::BackgroundProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                                     Output output, const std::optional<std::filesystem::path>& input) {
    // Quoted as the C runtime reads a command line: backslashes only matter before a quote.
    auto quoted = [](const std::wstring& arg) {
        std::wstring text = L"\"";
        std::size_t backslashes = 0;
        for (const wchar_t c : arg) {
            if (c == L'\\') {
                ++backslashes;
                continue;
            }
            text.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
            backslashes = 0;
            text.push_back(c);
        }
        text.append(2 * backslashes, L'\\');
        return text + L"\"";
    };
    std::wstring command_line = quoted(program.wstring());
    for (const std::string& arg : args) command_line += L" " + quoted(path_from_utf8(arg).wstring());

    HANDLE in = inheritable_file(input.value_or(L"NUL"), GENERIC_READ, OPEN_EXISTING);
    HANDLE out = INVALID_HANDLE_VALUE;
    if (output == Output::StalledPipe) {
        // The write end goes to the child; the read end stays here, unread and not inherited.
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE read_end = nullptr;
        if (!::CreatePipe(&read_end, &out, &inheritable, 0)) throw std::runtime_error("cannot create a pipe");
        ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
        stalled_pipe_ = read_end;
    } else {
        out = inheritable_file(streams_.path() / "out", GENERIC_WRITE, CREATE_ALWAYS);
    }
    HANDLE err = inheritable_file(streams_.path() / "err", GENERIC_WRITE, CREATE_ALWAYS);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION info{};
    const BOOL created = ::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                          CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info);
    for (HANDLE handle : {in, out, err}) {
        if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    }
    if (!created) throw std::runtime_error("cannot start " + program.string());
    ::CloseHandle(info.hThread);
    handle_ = info.hProcess;
    pid_ = info.dwProcessId;
}

BackgroundProcess::~BackgroundProcess() {
    if (!exit_code_) {
        kill();
        ::WaitForSingleObject(static_cast<HANDLE>(handle_), 30000);
    }
    ::CloseHandle(static_cast<HANDLE>(handle_));
    if (stalled_pipe_ != nullptr) ::CloseHandle(static_cast<HANDLE>(stalled_pipe_));
}

std::string BackgroundProcess::take_stalled_output() {
    std::string taken;
    char buffer[65536];
    const HANDLE pipe = static_cast<HANDLE>(stalled_pipe_);
    for (;;) {
        DWORD available = 0;
        if (pipe == nullptr || !::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) || available == 0) {
            return taken;
        }
        DWORD got = 0;
        if (!::ReadFile(pipe, buffer, std::min<DWORD>(available, sizeof(buffer)), &got, nullptr) || got == 0) return taken;
        taken.append(buffer, got);
    }
}

void BackgroundProcess::kill() {
    if (!exit_code_) ::TerminateProcess(static_cast<HANDLE>(handle_), 1);
}

std::optional<int> BackgroundProcess::wait_for_exit(std::chrono::milliseconds limit) {
    if (exit_code_) return exit_code_;
    if (::WaitForSingleObject(static_cast<HANDLE>(handle_), static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
        return std::nullopt;
    }
    DWORD code = 0;
    ::GetExitCodeProcess(static_cast<HANDLE>(handle_), &code);
    exit_code_ = static_cast<int>(code);
    return exit_code_;
}

}  // namespace kiv::testing
