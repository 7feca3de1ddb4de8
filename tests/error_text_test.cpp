#include "platform/error_text.h"

#include <gtest/gtest.h>

#include <system_error>

#include "platform/env.h"
#include "platform/text.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace kiv {
namespace {

TEST(ErrorText, IsTheSystemsMessageWithoutALineEnd) {
    const std::string text = error_text(std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_FALSE(text.empty());
    EXPECT_FALSE(text.ends_with('\n'));
    EXPECT_TRUE(is_valid_utf8(text));
}

#ifdef _WIN32
// Messages in a language with letters outside ASCII must still come out as UTF-8: the system
// category's own message() hands out the bytes of the ANSI code page. Wine speaks the language of
// the Unix locale, so the build runs this test once more under a French one, which sets
// KIV_TEST_LOCALIZED_MESSAGES to require such letters.
TEST(ErrorText, WindowsMessagesAreUtf8InEveryLanguage) {
    bool saw_non_ascii = false;
    for (const int code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_DIR_NOT_EMPTY, ERROR_SHARING_VIOLATION}) {
        const std::string text = error_text(std::error_code(code, std::system_category()));
        EXPECT_TRUE(is_valid_utf8(text)) << code;
        EXPECT_FALSE(text.empty() || text.ends_with('\n')) << code;
        for (const char c : text) saw_non_ascii |= static_cast<unsigned char>(c) >= 0x80;
    }
    if (env_var("KIV_TEST_LOCALIZED_MESSAGES")) {
        EXPECT_TRUE(saw_non_ascii) << "the messages were not localized";
    }
}
#endif

}  // namespace
}  // namespace kiv
