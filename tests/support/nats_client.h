#pragma once

// A plain NATS client for the bridge's tests, doing what any process with rights on the server may
// do: a connection and its JetStream context, both ended with the object.

#include <nats/nats.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace kiv::testing {

class NatsClient {
public:
    // `wait_ms`: how long JetStream calls wait for the server's answer.
    explicit NatsClient(const std::string& url, std::int64_t wait_ms = 5000) {
        if (natsConnection_ConnectTo(&connection_, url.c_str()) != NATS_OK) throw std::runtime_error("cannot connect to " + url);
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

private:
    natsConnection* connection_ = nullptr;
    jsCtx* js_ = nullptr;
};

}  // namespace kiv::testing
