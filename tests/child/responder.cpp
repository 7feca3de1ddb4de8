// Stands for the program an agent hands its messages to (owl listen --exec, owl ring's counterpart).
// Usage: kiv_test_responder upper          prints standard input in upper case
//        kiv_test_responder record FILE    writes "OWL_ID|OWL_FROM|OWL_VIA|<standard input>" to FILE
//        kiv_test_responder say TEXT       reads standard input, prints TEXT
//        kiv_test_responder exit CODE      reads standard input, exits with CODE
//        kiv_test_responder sleep SECONDS  sleeps, then exits 0
//        kiv_test_responder spawn FILE SECONDS   starts a sleeper child of its own, writes its own pid and
//                                                the child's to FILE (one line), then sleeps SECONDS
//                                                (0: exits at once, leaving the child running)
//        kiv_test_responder escape FILE SECONDS  the same as spawn, with a child that tries to get away:
//                                                in a session of its own (POSIX); detached, in a process
//                                                group of its own and out of the job if it may (Windows)
//        kiv_test_responder count FILE CODE      appends standard input and a line feed to FILE, exits
//                                                with CODE
//        kiv_test_responder flood                 writes to standard output without end
//        kiv_test_responder complain TEXT         reads standard input, writes TEXT to standard error
//        kiv_test_responder echo                  prints standard input as it is
//        kiv_test_responder size FILE [PID_FILE]  appends the number of bytes on standard input and a line
//                                                feed to FILE; first, with PID_FILE, ends at once the
//                                                process whose id that file holds

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <signal.h>
#include <spawn.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Starts this program again as "sleep SECONDS" and returns its pid; `get_away`: as a process that
// tries to leave what its parent is in (see "escape" above).
unsigned long start_sleeper(const char* self, const char* seconds, bool get_away) {
#ifdef _WIN32
    std::wstring line = L"\"";
    wchar_t path[MAX_PATH];
    ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    line += path;
    line += L"\" sleep ";
    for (const char* c = seconds; *c != '\0'; ++c) line += static_cast<wchar_t>(*c);
    (void)self;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    const DWORD away = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
    // Out of the job first; where the job refuses that, detached and in a group of its own only.
    const auto start = [&](DWORD flags) {
        return ::CreateProcessW(path, line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &startup, &info);
    };
    const bool started = get_away ? start(away | CREATE_BREAKAWAY_FROM_JOB) || start(away) : start(CREATE_NO_WINDOW);
    if (!started) return 0;
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    return info.dwProcessId;
#else
    char sleep_word[] = "sleep";
    std::string program = self;
    std::string duration = seconds;
    char* args[] = {program.data(), sleep_word, duration.data(), nullptr};
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (get_away) posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    // argv[0] may be a bare name: the running program's own file is the one to start.
    const int spawned = ::posix_spawn(&pid, "/proc/self/exe", nullptr, &attributes, args, environ);
    posix_spawnattr_destroy(&attributes);
    return spawned == 0 ? static_cast<unsigned long>(pid) : 0;
#endif
}

// Ends the process at once, without warning.
void end_process(unsigned long pid) {
#ifdef _WIN32
    HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return;
    ::TerminateProcess(process, 1);
    ::CloseHandle(process);
#else
    ::kill(static_cast<pid_t>(pid), SIGKILL);
#endif
}

unsigned long own_pid() {
#ifdef _WIN32
    return ::GetCurrentProcessId();
#else
    return static_cast<unsigned long>(::getpid());
#endif
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "sleep" && argc == 3) {
        std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[2])));
        return 0;
    }
    if ((mode == "spawn" || mode == "escape") && argc == 4) {
        const bool escape = mode == "escape";
        const unsigned long child = start_sleeper(argv[0], escape ? "600" : "60", escape);
        std::ofstream(argv[2], std::ios::binary) << own_pid() << " " << child << "\n";
        std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[3])));
        return 0;
    }
    if (mode == "size" && (argc == 3 || argc == 4)) {
        if (argc == 4) {
            unsigned long pid = 0;
            std::ifstream(argv[3]) >> pid;
            if (pid != 0) end_process(pid);
        }
        const std::string input(std::istreambuf_iterator<char>(std::cin), {});
        std::ofstream(argv[2], std::ios::binary | std::ios::app) << input.size() << "\n";
        return 0;
    }
    if (mode == "flood") {
        // Large writes: under wine each write costs a round trip to its server, and the flood must pass
        // the most a program may answer well within the time limit the test sets.
        const std::string line(std::size_t{1} << 20, 'y');
        while (std::cout.write(line.data(), static_cast<std::streamsize>(line.size()))) {
        }
        return 0;
    }
    const std::string input(std::istreambuf_iterator<char>(std::cin), {});
    if (mode == "upper") {
        std::string upper = input;
        for (char& c : upper) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        std::cout << upper;
        return 0;
    }
    if (mode == "record" && argc == 3) {
        std::ofstream(argv[2], std::ios::binary) << env("OWL_ID") << "|" << env("OWL_FROM") << "|" << env("OWL_VIA")
                                                 << "|" << input;
        return 0;
    }
    if (mode == "complain" && argc == 3) {
        std::cerr << argv[2];
        return 0;
    }
    if (mode == "echo") {
        std::cout << input;
        return 0;
    }
    if (mode == "say" && argc == 3) {
        std::cout << argv[2];
        return 0;
    }
    if (mode == "exit" && argc == 3) return std::atoi(argv[2]);
    if (mode == "count" && argc == 4) {
        std::ofstream(argv[2], std::ios::binary | std::ios::app) << input << "\n";
        return std::atoi(argv[3]);
    }
    std::cerr << "usage: kiv_test_responder upper | record FILE | say TEXT | exit CODE | sleep SECONDS\n";
    return 2;
}
