#pragma once

// A plain NATS client for the bridge's tests, doing what any process with rights on the server may
// do: a connection and its JetStream context, both ended with the object. It keeps what the server
// refused it (its permission violations), which the server tells a client after the fact.

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace kiv::testing {

class NatsClient {
public:
    // `wait_ms`: how long JetStream calls wait for the server's answer.
    explicit NatsClient(const std::string& url, std::int64_t wait_ms = 5000) {
        natsOptions* settings = nullptr;
        natsStatus status = natsOptions_Create(&settings);
        if (status == NATS_OK) status = natsOptions_SetURL(settings, url.c_str());
        if (status == NATS_OK) status = natsOptions_SetErrorHandler(settings, &NatsClient::on_error, this);
        if (status == NATS_OK) status = natsConnection_Connect(&connection_, settings);
        natsOptions_Destroy(settings);
        if (status != NATS_OK) throw std::runtime_error("cannot connect to " + url);
        jsOptions options;
        jsOptions_Init(&options);
        options.Wait = wait_ms;
        if (natsConnection_JetStream(&js_, connection_, &options) != NATS_OK) {
            natsConnection_Destroy(connection_);
            throw std::runtime_error("no JetStream at " + url);
        }
    }
    ~NatsClient() {
        jsCtx_Destroy(js_);
        natsConnection_Destroy(connection_);
    }
    NatsClient(const NatsClient&) = delete;
    NatsClient& operator=(const NatsClient&) = delete;

    natsConnection* connection() const { return connection_; }
    jsCtx* js() const { return js_; }

    // Waits until the server has said it refused something naming `text` ("Permissions Violation
    // for Publish to ..."), at most `limit`.
    bool wait_refused(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        (void)natsConnection_FlushTimeout(connection_, 1000);
        std::unique_lock lock(mutex_);
        return refused_changed_.wait_for(lock, limit, [&] {
            for (const std::string& refusal : refused_) {
                if (refusal.find(text) != std::string::npos) return true;
            }
            return false;
        });
    }

private:
    static void on_error(natsConnection* connection, natsSubscription*, natsStatus, void* closure) {
        auto* self = static_cast<NatsClient*>(closure);
        const char* text = nullptr;
        (void)natsConnection_GetLastError(connection, &text);
        const std::lock_guard lock(self->mutex_);
        self->refused_.emplace_back(text == nullptr ? "" : text);
        self->refused_changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable refused_changed_;
    std::vector<std::string> refused_;
    natsConnection* connection_ = nullptr;
    jsCtx* js_ = nullptr;
};

// How many messages `stream` holds now, as an admin on the server at `url` sees it.
inline std::uint64_t stream_messages(const std::string& url, const char* stream) {
    const NatsClient client(url);
    jsStreamInfo* info = nullptr;
    EXPECT_EQ(js_GetStreamInfo(&info, client.js(), stream, nullptr, nullptr), NATS_OK);
    const std::uint64_t count = info == nullptr ? 0 : info->State.Msgs;
    jsStreamInfo_Destroy(info);
    return count;
}

}  // namespace kiv::testing
