#include "platform/output.h"

#include <windows.h>

#include <algorithm>

namespace kiv {
namespace {

// Pieces of this size let `give_up` be asked between them.
constexpr std::size_t kPiece = 64 * 1024;

}  // namespace

OutputResult write_standard_output(std::string_view bytes, const std::function<bool()>& give_up) {
    const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (output == nullptr || output == INVALID_HANDLE_VALUE) return OutputResult::Failed;
    while (!bytes.empty()) {
        if (give_up && give_up()) return OutputResult::GaveUp;
        DWORD written = 0;
        const DWORD piece = static_cast<DWORD>(std::min(bytes.size(), kPiece));
        if (!::WriteFile(output, bytes.data(), piece, &written, nullptr)) return OutputResult::Failed;
        bytes.remove_prefix(written);
    }
    return OutputResult::Written;
}

}  // namespace kiv
