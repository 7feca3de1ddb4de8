// A stand-in for git in tests, on both platforms (no git runs under wine). What it does is set by
// its arguments, after any leading "-C DIR":
//   --version            prints "git version 0.0.0 (stand-in)"
//   print TEXT           prints TEXT as given, exits 0
//   fail TEXT            prints "out" on standard output and TEXT on standard error, exits 1
//   args ...             prints each argument between < and >, one per line
//   bytes                prints bytes that are not valid UTF-8
//   cat                  copies standard input to standard output
//   sleep SECONDS        sleeps
//   spawn-sleep SECONDS FILE  starts a copy of itself that sleeps, writes that copy's pid to FILE,
//                        then sleeps itself
//   leave-sleeping SECONDS FILE  the same, but the copy is in a session of its own (POSIX), and this
//                        program prints "left" and exits at once, the copy still holding its output
//   worktree list --porcelain              prints $FAKE_GIT_WORKTREES
//   worktree prune --dry-run --verbose     prints $FAKE_GIT_PRUNE_PREVIEW on standard error
//   worktree prune --expire=now            exits 0, or with $FAKE_GIT_PRUNE_FAILS set prints it on
//                                          standard error and exits 128
//   status --porcelain                     prints $FAKE_GIT_STATUS
//   rev-list --count HEAD                  prints $FAKE_GIT_COUNT
//   (no arguments)                         installed as "hostname": prints the bytes $FAKE_HOSTNAME_HEX
//                                          spells in hexadecimal, exits 0; exits 2 when it is unset
// Anything else exits 2.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#else
#include <spawn.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

void sleep_seconds(const std::string& seconds) {
    std::this_thread::sleep_for(std::chrono::seconds(std::strtol(seconds.c_str(), nullptr, 10)));
}

// Starts a copy of this program that sleeps, holding the same standard handles. `own_session` puts
// it out of reach of the process group that a runner ends (POSIX; on Windows the job holds it still).
long start_sleeping_copy(const char* self, const std::string& seconds, bool own_session) {
#ifdef _WIN32
    (void)self;
    (void)own_session;
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(path) + L"\" sleep " + std::wstring(seconds.begin(), seconds.end());
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(path, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) return -1;
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return static_cast<long>(info.dwProcessId);
#else
    std::string sleep_arg = "sleep";
    std::string seconds_arg = seconds;
    std::string self_arg = self;
    char* argv[] = {self_arg.data(), sleep_arg.data(), seconds_arg.data(), nullptr};
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (own_session) posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, "/proc/self/exe", nullptr, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    return spawned == 0 ? static_cast<long>(pid) : -1;
#endif
}

// The arguments as UTF-8. On Windows they are taken from the UTF-16 command line, split by the same
// rules the C runtime uses, so that the test sees exactly what the runner's quoting produced.
std::vector<std::string> arguments(int argc, char** argv) {
#ifdef _WIN32
    (void)argc;
    (void)argv;
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 1; i < count; ++i) {
        const int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        std::string arg(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
        if (size > 1) WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, arg.data(), size, nullptr, nullptr);
        args.push_back(arg);
    }
    LocalFree(wide);
    _setmode(_fileno(stdout), _O_BINARY);  // bytes as written, no CR added before LF
    _setmode(_fileno(stderr), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
    return args;
#else
    return std::vector<std::string>(argv + 1, argv + argc);
#endif
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args = arguments(argc, argv);
    if (args.size() >= 2 && args[0] == "-C") args.erase(args.begin(), args.begin() + 2);
    if (args.empty()) {
        const char* hex = std::getenv("FAKE_HOSTNAME_HEX");
        if (hex == nullptr) return 2;
        std::string bytes;
        for (const char* at = hex; at[0] != '\0' && at[1] != '\0'; at += 2) {
            bytes.push_back(static_cast<char>(std::stoi(std::string(at, 2), nullptr, 16)));
        }
        std::fwrite(bytes.data(), 1, bytes.size(), stdout);
        return 0;
    }
    const std::string& command = args[0];
    std::ios::sync_with_stdio(true);
    const auto joined = [&] {
        std::string text;
        for (const std::string& arg : args) text += (text.empty() ? "" : " ") + arg;
        return text;
    }();
    const auto env = [](const char* name) {
        const char* value = std::getenv(name);
        return std::string(value != nullptr ? value : "");
    };
    if (joined == "worktree list --porcelain") {
        std::cout << env("FAKE_GIT_WORKTREES");
    } else if (joined == "worktree prune --dry-run --verbose") {
        std::cerr << env("FAKE_GIT_PRUNE_PREVIEW");  // as git does: what it would prune goes to standard error
    } else if (joined == "worktree prune --expire=now") {
        if (!env("FAKE_GIT_PRUNE_FAILS").empty()) {
            std::cerr << env("FAKE_GIT_PRUNE_FAILS") << "\n";
            return 128;
        }
    } else if (joined == "status --porcelain") {
        std::cout << env("FAKE_GIT_STATUS");
    } else if (joined == "rev-list --count HEAD") {
        std::cout << env("FAKE_GIT_COUNT");
    } else if (command == "--version") {
        std::cout << "git version 0.0.0 (stand-in)\n";
    } else if (command == "print" && args.size() == 2) {
        std::cout << args[1];
    } else if (command == "fail" && args.size() == 2) {
        std::cout << "out";
        std::cerr << args[1];
        return 1;
    } else if (command == "args") {
        for (std::size_t i = 1; i < args.size(); ++i) std::cout << "<" << args[i] << ">\n";
    } else if (command == "bytes") {
        std::cout << "ok \xFF\xFE end\n";
    } else if (command == "cat") {
        std::cout << std::cin.rdbuf();
    } else if (command == "sleep" && args.size() == 2) {
        sleep_seconds(args[1]);
    } else if ((command == "spawn-sleep" || command == "leave-sleeping") && args.size() == 3) {
        const bool leave = command == "leave-sleeping";
        const long pid = start_sleeping_copy(argv[0], args[1], leave);
        if (FILE* file = std::fopen(args[2].c_str(), "w")) {
            std::fprintf(file, "%ld\n", pid);
            std::fclose(file);
        }
        if (leave) {
            std::cout << "left";
        } else {
            sleep_seconds(args[1]);
        }
    } else {
        return 2;
    }
    return 0;
}
