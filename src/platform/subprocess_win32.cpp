#include "platform/subprocess.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cwchar>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "platform/error_text.h"
#include "platform/win32_utf16.h"

namespace kiv {
namespace {

// How long the pipes are read after the child has exited.
constexpr std::chrono::milliseconds kDrainAfterExit{1000};

void close_handle(void*& handle) {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    handle = nullptr;
}

// The system's own message for the last error; `what` names the call only when the system gives no error.
std::string last_error_text(const char* what) {
    const DWORD code = ::GetLastError();
    if (code == 0) return std::string(what) + " failed";
    return error_text(std::error_code(static_cast<int>(code), std::system_category()));
}

// The program's full path from PATH. Only "<program>.exe" (or "<program>" when it ends in ".exe")
// in an absolute PATH directory qualifies:
// never the current directory (or a relative entry), nor this program's own folder, where a stray
// git.exe must not run in its place; and never a .bat or .cmd file, whose arguments cmd.exe would
// parse anew.
std::optional<std::wstring> find_on_path(const std::string& program) {
    if (program.find_first_of("\\/") != std::string::npos) return widen(program);  // a path already
    const std::wstring path = widen(env_var("PATH").value_or(""));
    // "tool" and "tool.exe" both name tool.exe: the extension is added only when it is not given.
    std::wstring file = widen(program);
    const bool has_exe = file.size() > 4 && ::CompareStringOrdinal(file.c_str() + file.size() - 4, 4, L".exe", 4, TRUE) == CSTR_EQUAL;
    if (!has_exe) file += L".exe";
    std::wstring_view rest = path;
    while (!rest.empty()) {
        const std::size_t semicolon = rest.find(L';');
        std::wstring dir(rest.substr(0, semicolon));
        rest.remove_prefix(semicolon == std::wstring_view::npos ? rest.size() : semicolon + 1);
        if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
        if (dir.empty() || !std::filesystem::path(dir).is_absolute()) continue;
        std::wstring candidate = dir;
        if (candidate.back() != L'\\' && candidate.back() != L'/') candidate += L'\\';
        candidate += file;
        const DWORD attributes = ::GetFileAttributesW(candidate.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return candidate;
    }
    return std::nullopt;
}

// One argument quoted so that the C runtime's (and CommandLineToArgvW's) splitting gives it back
// unchanged: spaces, tabs, quotes and backslashes before a quote or the end included.
void append_quoted(std::wstring& line, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

// A pipe for one of the child's outputs: its end (the writing one) is inheritable, ours is not.
bool make_output_pipe(HANDLE& ours, HANDLE& childs) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!::CreatePipe(&ours, &childs, &inheritable, 0)) return false;
    // Our end inherited by the child would keep its output open after it ended.
    if (::SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0)) return true;
    const DWORD failed = ::GetLastError();  // for the caller's message
    ::CloseHandle(ours);
    ::CloseHandle(childs);
    ours = childs = nullptr;
    ::SetLastError(failed);
    return false;
}

// A security descriptor whose list lets this process's user, and no one else, at what it is given to:
// the input of a message's program is private.
class OwnerOnly {
public:
    bool make() {
        HANDLE token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
        DWORD size = 0;
        ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        user_.resize(size / sizeof(DWORD) + 1);
        const bool have_user = size > 0 && ::GetTokenInformation(token, TokenUser, user_.data(), size, &size);
        ::CloseHandle(token);
        if (!have_user) return false;
        PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
        const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid);
        acl_.resize(acl_size / sizeof(DWORD) + 1);
        auto* acl = reinterpret_cast<ACL*>(acl_.data());
        // Protected, so that nothing the folder passes on to its files is added to the list.
        return ::InitializeAcl(acl, acl_size, ACL_REVISION) &&
               ::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) &&
               ::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
               ::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) &&
               ::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    }
    SECURITY_DESCRIPTOR* descriptor() { return &descriptor_; }

private:
    std::vector<DWORD> user_;  // TOKEN_USER and the SID after it, aligned as they must be
    std::vector<DWORD> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
};

// The child's standard input when it is given one: a file that holds all of it before the child
// starts, so that the child reads the whole input or, when this process ends before the start,
// never runs. (A pipe fed while the child runs ends early for it when this process dies midway.) The
// file is deleted when its last handle closes, ours or the child's, and only its owner may open it.
// The handle is inheritable, for the child's hStdInput, and placed at the file's start.
std::expected<HANDLE, std::string> input_file(std::string_view input) {
    static std::atomic<unsigned> files_made{0};
    wchar_t dir[MAX_PATH + 1];
    const DWORD dir_size = ::GetTempPathW(MAX_PATH + 1, dir);
    if (dir_size == 0 || dir_size > MAX_PATH) {
        return std::unexpected("cannot find the folder for temporary files: " + last_error_text("GetTempPathW"));
    }
    const std::string shown_dir = narrow_lossy(dir);
    OwnerOnly owner_only;
    if (!owner_only.make()) {
        return std::unexpected("cannot make permissions for the owner only: " + last_error_text("InitializeAcl"));
    }
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), owner_only.descriptor(), TRUE};
    HANDLE file = INVALID_HANDLE_VALUE;
    std::wstring path;
    // A name of its own: this process's id and a count, and another count should a file of a process
    // gone before still be there.
    for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
        path = std::wstring(dir) + L"kiv-input-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
               std::to_wstring(files_made++) + L".tmp";
        file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                             FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (file == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (file == INVALID_HANDLE_VALUE) {
        const std::string reason = last_error_text("CreateFileW");
        return std::unexpected("cannot create a file for the input in " + shown_dir + ": " + reason);
    }
    for (std::string_view rest = input; !rest.empty();) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1 << 20));
        if (!::WriteFile(file, rest.data(), chunk, &written, nullptr) || written == 0) {
            const std::string reason = last_error_text("WriteFile");
            ::CloseHandle(file);
            return std::unexpected("cannot write the input to " + narrow_lossy(path) + ": " + reason);
        }
        rest.remove_prefix(written);
    }
    if (!::SetFilePointerEx(file, LARGE_INTEGER{}, nullptr, FILE_BEGIN)) {
        const std::string reason = last_error_text("SetFilePointerEx");
        ::CloseHandle(file);
        return std::unexpected("cannot rewind " + narrow_lossy(path) + ": " + reason);
    }
    return file;
}

// Reads the pipe to its end, keeping at most `limit` bytes; `cut` says that more came.
void read_to_end(HANDLE pipe, std::string& into, std::size_t limit, bool& cut) {
    char buffer[16384];
    DWORD n = 0;
    while (::ReadFile(pipe, buffer, sizeof(buffer), &n, nullptr) && n > 0) {
        const std::size_t room = limit - std::min(limit, into.size());
        into.append(buffer, std::min<std::size_t>(room, n));
        if (n > room) cut = true;
    }
}

// This process's environment block with the given variables set: each "name=value" ends with a NUL
// and the block with one more. Names compare without regard to case, as Windows compares them.
std::wstring environment_with(const Subprocess::Environment& environment) {
    std::wstring block;
    if (environment.empty()) return block;
    std::vector<std::wstring> given;
    for (const auto& [name, value] : environment) given.push_back(widen(name));
    wchar_t* inherited = ::GetEnvironmentStringsW();
    for (const wchar_t* entry = inherited; entry != nullptr && *entry != L'\0'; entry += std::wcslen(entry) + 1) {
        const std::wstring_view variable(entry);
        // Entries such as "=C:=C:\\dir" start with "=": their name is not empty.
        const std::size_t equals = variable.find(L'=', 1);
        const std::wstring_view name = variable.substr(0, equals);
        const bool replaced = std::any_of(given.begin(), given.end(), [&](const std::wstring& other) {
            return ::CompareStringOrdinal(name.data(), static_cast<int>(name.size()), other.data(),
                                          static_cast<int>(other.size()), TRUE) == CSTR_EQUAL;
        });
        if (!replaced) block.append(variable).push_back(L'\0');
    }
    if (inherited != nullptr) ::FreeEnvironmentStringsW(inherited);
    for (const auto& [name, value] : environment) block.append(widen(name + "=" + value)).push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

// The program and its arguments as one command line, each quoted so that the child reads it back
// unchanged.
std::wstring command_line_of(const std::string& program, const std::vector<std::string>& args) {
    std::wstring command_line;
    append_quoted(command_line, widen(program));
    for (const std::string& arg : args) {
        command_line += L' ';
        append_quoted(command_line, widen(arg));
    }
    return command_line;
}

// The child's three standard handles (inheritable) and our ends of its two outputs' pipes.
struct StandardHandles {
    HANDLE in_child = nullptr;
    HANDLE out_ours = nullptr;
    HANDLE out_child = nullptr;
    HANDLE err_ours = nullptr;
    HANDLE err_child = nullptr;

    // Once the child has them (or could not start): ours would keep its outputs open after it ended.
    void close_the_childs() {
        close_handle(out_child);
        close_handle(err_child);
        close_handle(in_child);
    }
    void close_all() {
        for (void** handle : {&out_ours, &out_child, &err_ours, &err_child, &in_child}) close_handle(*handle);
    }
};

// The child's standard input (a file that holds `input`, or NUL) and the pipes of its outputs.
std::expected<StandardHandles, std::string> standard_handles(const std::optional<std::string>& input) {
    StandardHandles handles;
    if (input) {
        auto file = input_file(*input);
        if (!file) return std::unexpected(file.error());
        handles.in_child = *file;
    } else {
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        handles.in_child = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                         OPEN_EXISTING, 0, nullptr);
        if (handles.in_child == INVALID_HANDLE_VALUE) {
            return std::unexpected("cannot open NUL: " + last_error_text("CreateFileW"));
        }
    }
    if (!make_output_pipe(handles.out_ours, handles.out_child) || !make_output_pipe(handles.err_ours, handles.err_child)) {
        const std::string reason = last_error_text("creating pipes");
        handles.close_all();
        return std::unexpected(reason);
    }
    return handles;
}

// The child created suspended, with its standard handles and the environment asked for; the
// system's reason when it cannot be.
std::expected<PROCESS_INFORMATION, std::string> create_suspended(const std::wstring& executable,
                                                                 std::wstring command_line,
                                                                 const Subprocess::Environment& environment,
                                                                 const StandardHandles& handles) {
    // Only the three standard handles are inherited, even while other threads create inheritable
    // handles of their own.
    HANDLE inherited[] = {handles.in_child, handles.out_child, handles.err_child};
    SIZE_T attribute_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attribute_size);
    std::vector<char> attribute_storage(attribute_size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_storage.data());
    const bool have_list = ::InitializeProcThreadAttributeList(attributes, 1, 0, &attribute_size) &&
                           ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                                       sizeof(inherited), nullptr, nullptr);

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = handles.in_child;
    startup.StartupInfo.hStdOutput = handles.out_child;
    startup.StartupInfo.hStdError = handles.err_child;
    startup.lpAttributeList = have_list ? attributes : nullptr;

    const std::wstring environment_block = environment_with(environment);

    PROCESS_INFORMATION info{};
    const DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                        (have_list ? EXTENDED_STARTUPINFO_PRESENT : 0);
    const BOOL created = ::CreateProcessW(executable.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                                          environment.empty() ? nullptr : const_cast<wchar_t*>(environment_block.data()),
                                          nullptr, &startup.StartupInfo, &info);
    const std::string reason = created ? std::string() : last_error_text("CreateProcessW");
    if (have_list) ::DeleteProcThreadAttributeList(attributes);
    if (!created) return std::unexpected(reason);
    return info;
}

// A job holds everything the child starts, so that a timeout ends all of it; it kills what it
// holds when its last handle closes, which the system does for this process when it ends, however
// it ends. Nothing may leave it: without JOB_OBJECT_LIMIT_BREAKAWAY_OK a process started with
// CREATE_BREAKAWAY_FROM_JOB is refused, and a detached process or a new process group is still in
// the job. The child joins it before it runs (it starts suspended), so that nothing it starts is
// made outside. Without one (a system that refuses the assignment: null) only the child itself can
// be ended.
HANDLE job_holding(HANDLE process) {
    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    // A job that would not end what it holds is no job of ours: without it, as without any.
    if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits)) ||
        !::AssignProcessToJobObject(job, process)) {
        ::CloseHandle(job);
        return nullptr;
    }
    return job;
}

}  // namespace

void prepare_to_start_programs() {
    // A job object per child needs nothing made beforehand.
}

bool program_found(const std::string& program) {
    const auto path = find_on_path(program);
    if (!path) return false;
    const DWORD attributes = ::GetFileAttributesW(path->c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::expected<Subprocess, std::string> Subprocess::start(const std::string& program,
                                                         const std::vector<std::string>& args,
                                                         const std::optional<std::string>& input,
                                                         const Environment& environment) {
    if (auto refused = refused_environment(environment)) return std::unexpected(program + ": " + *refused);
    const auto executable = find_on_path(program);
    if (!executable) return std::unexpected(program + ": not found on PATH");
    auto handles = standard_handles(input);
    if (!handles) return std::unexpected(handles.error());
    const auto info = create_suspended(*executable, command_line_of(program, args), environment, *handles);
    handles->close_the_childs();
    if (!info) {
        handles->close_all();
        return std::unexpected(narrow_lossy(*executable) + ": " + info.error());
    }
    HANDLE job = job_holding(info->hProcess);
    ::ResumeThread(info->hThread);
    ::CloseHandle(info->hThread);

    Subprocess process;
    process.pid_ = info->dwProcessId;
    process.process_ = info->hProcess;
    process.job_ = job;
    process.stdout_ = handles->out_ours;
    process.stderr_ = handles->err_ours;
    return process;
}

Subprocess::Subprocess(Subprocess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      process_(std::exchange(other.process_, nullptr)),
      job_(std::exchange(other.job_, nullptr)),
      stdout_(std::exchange(other.stdout_, nullptr)),
      stderr_(std::exchange(other.stderr_, nullptr)),
      waited_(other.waited_) {}

Subprocess::~Subprocess() {
    close_handle(stdout_);
    close_handle(stderr_);
    if (process_ != nullptr && !waited_) {
        terminate_tree();
        ::WaitForSingleObject(process_, INFINITE);
    }
    close_handle(process_);
    close_handle(job_);
}

void Subprocess::terminate_tree() {
    if (job_ != nullptr) {
        ::TerminateJobObject(job_, 1);
    } else if (process_ != nullptr) {
        ::TerminateProcess(process_, 1);
    }
}

std::expected<ProcessExit, std::string> Subprocess::collect(std::size_t output_limit) {
    ProcessExit result{0, {}, {}};
    // Each stream on its own thread, so that neither pipe can fill up while the other is read.
    std::mutex mutex;
    std::condition_variable changed;
    int streams_open = 2;
    auto stream_done = [&] {
        std::lock_guard lock(mutex);
        --streams_open;
        changed.notify_all();
    };
    auto reader = [&](void* pipe, std::string& into, bool& cut) {
        return [&, pipe] {
            read_to_end(pipe, into, output_limit, cut);
            stream_done();
        };
    };
    std::thread output_reader(reader(stdout_, result.out, result.out_cut));
    std::thread error_reader;
    try {
        error_reader = std::thread(reader(stderr_, result.err, result.err_cut));
    } catch (...) {
        // Without a reader the child could block on a full pipe for ever: end it, so the other ends too.
        terminate_tree();
        for (std::thread* thread : {&output_reader, &error_reader}) {
            if (thread->joinable()) thread->join();
        }
        throw;
    }
    const DWORD exited = ::WaitForSingleObject(process_, INFINITE);
    const std::string wait_failure = exited == WAIT_OBJECT_0 ? std::string() : last_error_text("WaitForSingleObject");
    {
        // What the child started can hold the pipes open after it has gone. Once the child has exited,
        // what is already in the pipes is read for a little while; then whatever the child left
        // running in its job is ended, which closes the pipes and lets the readers finish.
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, kDrainAfterExit, [&] { return streams_open == 0; })) {
            lock.unlock();
            terminate_tree();
            lock.lock();
            // Without a job (the system refused one), what the child started outlives it and may
            // hold the pipes open for ever: the reads are cancelled, and what they got is the output.
            while (!changed.wait_for(lock, kDrainAfterExit, [&] { return streams_open == 0; })) {
                ::CancelIoEx(stdout_, nullptr);
                ::CancelIoEx(stderr_, nullptr);
            }
        }
    }
    output_reader.join();
    error_reader.join();

    if (exited != WAIT_OBJECT_0) return std::unexpected(wait_failure);
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_, &code)) return std::unexpected(last_error_text("GetExitCodeProcess"));
    waited_ = true;
    terminate_tree();  // what the child started and left running ends with its turn
    result.exit_code = static_cast<int>(code);
    return result;
}

}  // namespace kiv
