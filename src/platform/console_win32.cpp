#include "platform/console.h"

#include <windows.h>
// After windows.h, which they need.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>

#include "platform/win32_utf16.h"

namespace kiv {
namespace {

// The console as the program found it; a code page of 0 means there was none to change.
UINT saved_output_cp = 0;
UINT saved_input_cp = 0;
HANDLE saved_output_handle = INVALID_HANDLE_VALUE;
DWORD saved_output_mode = 0;
bool output_mode_changed = false;

void restore_console() {
    // Each call may fail when the console is already gone; there is nothing left to restore then.
    if (saved_output_cp != 0) ::SetConsoleOutputCP(saved_output_cp);
    if (saved_input_cp != 0) ::SetConsoleCP(saved_input_cp);
    if (output_mode_changed) ::SetConsoleMode(saved_output_handle, saved_output_mode);
}

// Called when nothing registered later (an InterruptWatch) took the event: Windows then ends the
// program without running its exit handlers, so the console is restored here first.
BOOL WINAPI restore_before_ending(DWORD) {
    restore_console();
    return FALSE;  // let the next handler, in the end the system's, end the program
}

}  // namespace

std::vector<std::string> utf8_arguments(int, char**) {
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> args;
    if (wide == nullptr) return args;
    for (int i = 1; i < count; ++i) args.push_back(narrow_lossy(wide[i]));
    ::LocalFree(wide);
    return args;
}

void use_utf8_console() {
    saved_output_cp = ::GetConsoleOutputCP();  // 0 without a console
    saved_input_cp = ::GetConsoleCP();
    saved_output_handle = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (::GetConsoleMode(saved_output_handle, &saved_output_mode) != 0) {
        // Colour sequences are interpreted rather than shown; older consoles refuse, and show them.
        output_mode_changed =
            ::SetConsoleMode(saved_output_handle, saved_output_mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
    }
    if (saved_output_cp != 0 || saved_input_cp != 0 || output_mode_changed) {
        std::atexit(restore_console);
        ::SetConsoleCtrlHandler(restore_before_ending, TRUE);
    }
    if (saved_output_cp != 0) ::SetConsoleOutputCP(CP_UTF8);
    if (saved_input_cp != 0) ::SetConsoleCP(CP_UTF8);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
}

bool stdout_is_terminal() {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

bool stderr_is_terminal() {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

bool stdin_is_terminal() {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

std::string_view end_of_input_keys() {
    return "Ctrl-Z then Enter";
}

}  // namespace kiv
