// owl mcp ends with its host: a host that closes the server's input and no longer reads its output
// leaves writes that can never finish, and the server must end all the same.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>

#include "store/spool.h"
#include "support/background_process.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/home_fixture.h"
#include "support/temp_dir.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

std::string json_rpc_request(int id, const std::string& method, const Json& params = Json::object()) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
}

class OwlMcpEnd : public testing::HomeTest {};

// The host wrote its requests and closed the input, and reads nothing: the answers fill the pipe.
// The server ends (its writes abandoned), and the message it was to push waits in the spool.
TEST_F(OwlMcpEnd, ClosedInputEndsTheServerWhileItsOutputIsBlocked) {
    fs::create_directories(owlery() / "me");
    ASSERT_TRUE(insert_message(owlery() / "me", "boss", "pushed into a pipe nobody reads"));
    std::string input = json_rpc_request(1, "initialize", {{"protocolVersion", "2025-06-18"}, {"capabilities", Json::object()},
                                                  {"clientInfo", {{"name", "test"}, {"version", "1"}}}});
    for (int id = 2; id < 300; ++id) input += json_rpc_request(id, "tools/list");  // far more than a pipe holds
    input += R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n";
    testing::TempDir files;
    testing::write_file(files.path() / "input", input);

    testing::BackgroundProcess server(testing::owl_program(), {"mcp", "--id", "me", "--channel"},
                                      testing::BackgroundProcess::Output::StalledPipe, files.path() / "input");
    EXPECT_TRUE(server.wait_for_exit(60s)) << "the server still runs: " << server.err();
    EXPECT_EQ(pending_count(owlery() / "me"), 1) << "a push that was not written is not delivered";
    EXPECT_FALSE(fs::exists(owlery() / "me" / "ready")) << "the perch was let go";
}

}  // namespace
}  // namespace kiv
