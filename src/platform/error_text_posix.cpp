#include "platform/error_text.h"

#include <string.h>

namespace kiv {
namespace {

// strerror() may share one buffer among threads, and std::error_code::message() calls it in some
// standard libraries; strerror_r() writes into the caller's. GNU's returns the text (in the buffer or
// not), the XSI one 0 and the text in the buffer: whichever the C library declares is taken.
[[maybe_unused]] std::string strerror_r_text(const char* text, const char*, int) {
    return text;
}
[[maybe_unused]] std::string strerror_r_text(int failed, const char* buffer, int value) {
    return failed == 0 ? std::string(buffer) : "Unknown error " + std::to_string(value);
}

}  // namespace

std::string error_text(const std::error_code& error) {
    if (error.category() != std::generic_category() && error.category() != std::system_category()) {
        return error.message();
    }
    char buffer[256] = {};
    return strerror_r_text(::strerror_r(error.value(), buffer, sizeof buffer), buffer, error.value());
}

}  // namespace kiv
