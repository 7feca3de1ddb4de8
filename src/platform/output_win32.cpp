#include "platform/output.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

namespace kiv {
namespace {

// Pieces of this size let `give_up` be asked between them.
constexpr std::size_t kPiece = 64 * 1024;

// How often a write that blocks is asked whether to give up.
constexpr std::chrono::milliseconds kGiveUpLook{100};

// The thread writing now, for abandon_blocked_output to cancel its write: a handle with the
// access CancelSynchronousIo needs, or null between writes; and what it gives up on.
// Never destroyed: a thread may still abandon output while the process ends.
std::mutex& writer_mutex = *new std::mutex;
HANDLE writer = nullptr;
const std::function<bool()>* writer_gives_up = nullptr;

// A write to a reader that takes nothing blocks in WriteFile, where the writer cannot ask `give_up`
// itself: this thread asks it for the writer and cancels the write once it says so, so that a
// listener told to stop is not held by its output. Started with the first write, for the process's
// life.
void watch_blocked_writes() {
    static const bool started = [] {
        std::thread([] {
            for (;;) {
                std::this_thread::sleep_for(kGiveUpLook);
                std::lock_guard lock(writer_mutex);
                if (writer != nullptr && writer_gives_up != nullptr && (*writer_gives_up)()) ::CancelSynchronousIo(writer);
            }
        }).detach();
        return true;
    }();
    (void)started;
}

struct WriterRegistration {
    explicit WriterRegistration(const std::function<bool()>& give_up) {
        std::lock_guard lock(writer_mutex);
        writer = ::OpenThread(THREAD_TERMINATE, FALSE, ::GetCurrentThreadId());
        writer_gives_up = give_up ? &give_up : nullptr;
    }
    ~WriterRegistration() {
        std::lock_guard lock(writer_mutex);
        if (writer != nullptr) ::CloseHandle(writer);
        writer = nullptr;
        writer_gives_up = nullptr;
    }
};

}  // namespace

OutputResult write_standard_output(std::string_view bytes, const std::function<bool()>& give_up) {
    const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (output == nullptr || output == INVALID_HANDLE_VALUE) return OutputResult::Failed;
    if (give_up) watch_blocked_writes();
    const WriterRegistration registration(give_up);
    while (!bytes.empty()) {
        if (give_up && give_up()) return OutputResult::GaveUp;
        DWORD written = 0;
        const DWORD piece = static_cast<DWORD>(std::min(bytes.size(), kPiece));
        if (!::WriteFile(output, bytes.data(), piece, &written, nullptr)) {
            // Cancelled by abandon_blocked_output, or because `give_up` said so: a write that got
            // nothing through since the last cancel gives up; one the reader is taking goes on (and
            // asks `give_up` before its next piece).
            if (::GetLastError() != ERROR_OPERATION_ABORTED) return OutputResult::Failed;
            if (written == 0) return OutputResult::GaveUp;
            bytes.remove_prefix(written);
            continue;
        }
        bytes.remove_prefix(written);
    }
    return OutputResult::Written;
}

void abandon_blocked_output() {
    std::lock_guard lock(writer_mutex);
    if (writer != nullptr) ::CancelSynchronousIo(writer);
}

}  // namespace kiv
