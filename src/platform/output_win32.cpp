#include "platform/output.h"

#include <windows.h>

#include <algorithm>
#include <mutex>

namespace kiv {
namespace {

// Pieces of this size let `give_up` be asked between them.
constexpr std::size_t kPiece = 64 * 1024;

// The thread writing now, for interrupt_standard_output to cancel its write: a handle with the
// access CancelSynchronousIo needs, or null between writes.
// Never destroyed: a thread may still abandon output while the process ends.
std::mutex& writer_mutex = *new std::mutex;
HANDLE writer = nullptr;

struct WriterRegistration {
    WriterRegistration() {
        std::lock_guard lock(writer_mutex);
        writer = ::OpenThread(THREAD_TERMINATE, FALSE, ::GetCurrentThreadId());
    }
    ~WriterRegistration() {
        std::lock_guard lock(writer_mutex);
        if (writer != nullptr) ::CloseHandle(writer);
        writer = nullptr;
    }
};

}  // namespace

OutputResult write_standard_output(std::string_view bytes, const std::function<bool()>& give_up) {
    const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (output == nullptr || output == INVALID_HANDLE_VALUE) return OutputResult::Failed;
    const WriterRegistration registration;
    while (!bytes.empty()) {
        if (give_up && give_up()) return OutputResult::GaveUp;
        DWORD written = 0;
        const DWORD piece = static_cast<DWORD>(std::min(bytes.size(), kPiece));
        if (!::WriteFile(output, bytes.data(), piece, &written, nullptr)) {
            // Cancelled by abandon_blocked_output: a write that got nothing through since the last
            // cancel gives up; one the reader is taking goes on.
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
