// The machine's name on Windows, as the "hostname" program prints it: in the console's OEM code
// page, which is not UTF-8 beyond ASCII.

#include "platform/host_name.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/path_text.h"
#include "support/case_name.h"
#include "support/child_process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kiv {
namespace {

struct HostnameCase {
    const char* name;
    const char* printed_hex;  // what "hostname" prints
    std::optional<std::string> found;
};

class HostNameFromItsProgram : public ::testing::TestWithParam<HostnameCase> {};

TEST_P(HostNameFromItsProgram, IsReadInTheCodePageItIsWrittenIn) {
    // 0x82 is "é" in the OEM code pages of western Windows (437, 850).
    if (::GetOEMCP() != 437 && ::GetOEMCP() != 850) GTEST_SKIP() << "OEM code page " << ::GetOEMCP();
    testing::TempDir bin;
    std::filesystem::copy_file(testing::helper_program("kiv_test_fake_git"), bin.path() / "hostname.exe");
    const testing::ScopedEnv env{{"PATH", path_to_utf8(bin.path())}, {"FAKE_HOSTNAME_HEX", GetParam().printed_hex}};
    EXPECT_EQ(host_name(), GetParam().found);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostNameFromItsProgram,
    ::testing::Values(HostnameCase{"Ascii", "6275696c642d30310d0a", "build-01"},
                      HostnameCase{"OemAccent", "636166820d0a", "caf\xC3\xA9"},
                      HostnameCase{"Utf8AsItIs", "636166c3a90d0a", "caf\xC3\xA9"},
                      HostnameCase{"Blank", "20200d0a", std::nullopt}),
    testing::CaseName());

}  // namespace
}  // namespace kiv
