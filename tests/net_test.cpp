/*
 * Connects over real sockets to a recording, a refusing, a silent and a departed peer, and checks
 * what connect_tcp and write_all report. Failures come back as values with a text, so each result
 * is asserted before its connection is used. write_all takes an absolute deadline, connect_tcp a
 * duration.
 */
#include "platform/net.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/tcp_server.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using testing::TcpServer;

SocketAddress address_of(const std::string& text) {
    return parse_socket_address(text).value();
}

TEST(TcpClient, WritesAllBytesToAListeningPeer) {
    TcpServer server(TcpServer::Mode::Recording);
    const std::string payload(1 << 20, 'x');  // large enough for several partial writes
    {
        auto connection = connect_tcp(address_of(server.address()), 2s);
        ASSERT_TRUE(connection) << connection.error();
        ASSERT_TRUE(connection->write_all(payload, std::chrono::steady_clock::now() + 5s));
    }
    const auto received = server.received(1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], payload);
}

TEST(TcpClient, RefusedConnectionIsAnError) {
    const auto connection = connect_tcp(address_of(testing::refusing_address()), 2s);
    ASSERT_FALSE(connection);
    EXPECT_FALSE(connection.error().empty());
}

TEST(TcpClient, WritesToAPeerThatNeverReadsStopAtTheDeadline) {
    TcpServer server(TcpServer::Mode::Silent);
    auto connection = connect_tcp(address_of(server.address()), 2s);
    ASSERT_TRUE(connection) << connection.error();
    // 64 MiB is meant to be more than the socket buffers take, so with nobody reading the write
    // must block until its deadline.
    const auto written = connection->write_all(std::string(64 << 20, 'x'), std::chrono::steady_clock::now() + 1s);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "write timed out");
}

TEST(TcpClient, WriteToAPeerThatHasGoneIsAnErrorNotASignal) {
    // Declared outside the block so that the connection outlives the server.
    std::optional<TcpConnection> connection;
    {
        TcpServer server(TcpServer::Mode::Silent);
        auto connected = connect_tcp(address_of(server.address()), 2s);
        ASSERT_TRUE(connected) << connected.error();
        connection.emplace(std::move(*connected));
    }  // the server closes its end
    bool failed = false;
    // One write may still succeed, as the kernel can accept bytes before it learns the peer is
    // gone; hence up to 100 tries.
    for (int attempt = 0; attempt < 100 && !failed; ++attempt) {
        failed = !connection->write_all(std::string(64 << 10, 'x'), std::chrono::steady_clock::now() + 1s);
    }
    EXPECT_TRUE(failed);  // and the test process is still here: no SIGPIPE
}

}  // namespace
}  // namespace kiv
