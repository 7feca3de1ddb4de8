// What owl loads as it starts: the NATS client, and the TLS and protobuf libraries it brings, only in
// the bridge, which `owl bridge` becomes in place (the same process, so that whoever started it still
// holds it). Linux only: Windows builds no NATS client.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>

#include "support/background_process.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/home_fixture.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;

std::string mapped_files(std::uint32_t pid) {
    return testing::read_file_text("/proc/" + std::to_string(pid) + "/maps");
}

using OwlStart = testing::HomeTest;

TEST_F(OwlStart, OnlyTheBridgeLoadsTheNatsClient) {
    {
        testing::BackgroundProcess listener(testing::owl_program(), {"listen", "scout"});
        ASSERT_TRUE(listener.wait_for_err("listening as scout on ")) << listener.err();
        const std::string maps = mapped_files(listener.pid());
        ASSERT_NE(maps.find("libc"), std::string::npos) << maps;
        for (const char* library : {"libnats", "libssl", "libcrypto", "libprotobuf"}) {
            EXPECT_EQ(maps.find(library), std::string::npos) << library << " in\n" << maps;
        }
    }
    // A server nobody serves: the bridge waits for it, loaded and running in owl's own process.
    testing::BackgroundProcess bridge(testing::owl_program(), {"bridge", "--nats", "nats://127.0.0.1:1", "--host", "box"});
    ASSERT_TRUE(bridge.wait_for_err("not reachable at nats://127.0.0.1:1 yet; trying again")) << bridge.err();
    EXPECT_NE(mapped_files(bridge.pid()).find("libnats"), std::string::npos) << bridge.err();
    bridge.signal(SIGINT);
    EXPECT_EQ(bridge.wait_for_exit(60s), 0) << bridge.err();
}

}  // namespace
}  // namespace kiv
