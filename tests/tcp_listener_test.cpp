#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/net.h"
#include "platform/socket_address.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

SocketAddress loopback(std::uint16_t port = 0) {
    SocketAddress address = loopback_port_zero();
    address.port = port;
    return address;
}

// Reads until the peer closes, or the deadline passes.
std::string read_all(TcpConnection& connection, Clock::time_point deadline) {
    std::string bytes;
    char buffer[4096];
    for (;;) {
        auto got = connection.read_some(buffer, deadline);
        if (!got || !*got || **got == 0) return bytes;
        bytes.append(buffer, **got);
    }
}

TEST(TcpListener, AcceptsAConnectionAndReadsWhatWasWritten) {
    auto listener = TcpListener::open(loopback());
    ASSERT_TRUE(listener) << listener.error();
    ASSERT_NE(listener->address().port, 0);
    {
        auto client = connect_tcp(listener->address(), 2s);
        ASSERT_TRUE(client) << client.error();
        ASSERT_TRUE(client->write_all("hello", Clock::now() + 2s));
    }
    auto accepted = listener->accept(Clock::now() + 5s);
    ASSERT_TRUE(accepted && *accepted);
    EXPECT_EQ(read_all(**accepted, Clock::now() + 5s), "hello");
}

TEST(TcpListener, NoConnectionBeforeTheDeadlineIsAbsentAndNoReadIsTooLong) {
    auto listener = TcpListener::open(loopback());
    ASSERT_TRUE(listener) << listener.error();
    auto none = listener->accept(Clock::now() + 50ms);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    auto client = connect_tcp(listener->address(), 2s);
    ASSERT_TRUE(client) << client.error();
    auto accepted = listener->accept(Clock::now() + 5s);
    ASSERT_TRUE(accepted && *accepted);
    char buffer[16];
    auto nothing = (*accepted)->read_some(buffer, Clock::now() + 50ms);
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(*nothing);  // the client sent nothing
}

TEST(TcpListener, PortInUseIsAnError) {
    auto first = TcpListener::open(loopback());
    ASSERT_TRUE(first) << first.error();
    auto second = TcpListener::open(first->address());
    ASSERT_FALSE(second);
    EXPECT_FALSE(second.error().empty());
}

// A reset, unlike an orderly close, makes a writer that is still sending fail: its bytes were not
// taken.
TEST(TcpListener, ResetMakesTheWriterFail) {
    auto listener = TcpListener::open(loopback());
    ASSERT_TRUE(listener) << listener.error();
    auto client = connect_tcp(listener->address(), 2s);
    ASSERT_TRUE(client) << client.error();
    auto accepted = listener->accept(Clock::now() + 5s);
    ASSERT_TRUE(accepted && *accepted);
    (*accepted)->reset();
    bool failed = false;
    for (int attempt = 0; attempt < 100 && !failed; ++attempt) {
        failed = !client->write_all(std::string(64 << 10, 'x'), Clock::now() + 1s);
    }
    EXPECT_TRUE(failed);
}

TEST(SocketAddressText, FormsReadBackAsTheSameAddress) {
    for (const char* text : {"127.0.0.1:0", "10.0.0.255:65535", "[::1]:7000", "[::]:1", "[fe80::1:0:0:2]:9",
                             "[2001:db8::1]:80", "[1:0:0:2::3]:5", "[1:2:3:4:5:6:7:8]:1"}) {
        const auto address = parse_socket_address(text);
        ASSERT_TRUE(address) << text;
        EXPECT_EQ(format_socket_address(*address), text);
    }
    EXPECT_EQ(format_socket_address(*parse_socket_address("[0:0:0:0:0:0:0:1]:7")), "[::1]:7");
    EXPECT_EQ(format_socket_address(*parse_socket_address("[1:0:0:2:0:0:0:3]:7")), "[1:0:0:2::3]:7");  // the longest run
    EXPECT_EQ(format_socket_address(*parse_socket_address("[1:0:0:2:0:0:3:4]:7")), "[1::2:0:0:3:4]:7");  // the first of two
}

}  // namespace
}  // namespace kiv
