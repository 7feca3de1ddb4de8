// The floor under the bridges' throughput: JetStream alone on the stream and consumer the bridges use,
// made with their settings (bridge/bridge_settings.h), on a nats-server of its own. SENDERS threads each
// publish one message after the other, each waiting for the server's confirmation, with an id and a
// receipt header as a bridge publishes them; one consumer fetches them as a bridge does (what waits,
// at most 32 and 34 MiB at a time) and acknowledges each, waiting for the server's answer. Nothing is
// delivered to an agent and no receipt is sent: what is left is what any bridge must pay NATS.
//
// Usage: jetstream_floor URL SENDERS MESSAGES TAG (TAG in each text: a run's messages are not another's,
// which NATS would take for copies within its duplicate window)
// Prints one JSON object: {"senders", "messages", "per_s"} (messages per second, from the first
// publication to the last acknowledgement).

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge_message.h"
#include "bridge/bridge_settings.h"

namespace {

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "jetstream_floor: %s\n", what.c_str());
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) die("usage: jetstream_floor URL SENDERS MESSAGES TAG");
    const std::string tag = argv[4];
    const std::string url = argv[1];
    const int senders = std::atoi(argv[2]);
    const int messages = std::atoi(argv[3]);
    if (senders < 1 || messages < senders) die("SENDERS must be at least 1, MESSAGES at least SENDERS");

    natsConnection* connection = nullptr;
    if (natsConnection_ConnectTo(&connection, url.c_str()) != NATS_OK) die("cannot connect to " + url);
    jsCtx* js = nullptr;
    if (natsConnection_JetStream(&js, connection, nullptr) != NATS_OK) die("no JetStream");
    if (const auto made = kiv::ensure_stream(js); !made) die(made.error().text);
    kiv::ConsumerFacts facts;
    if (const auto made = kiv::ensure_consumer(js, "beta", facts); !made) die(made.error().text);
    jsSubOptions bind;
    jsSubOptions_Init(&bind);
    bind.Stream = kiv::BRIDGE_STREAM;
    const std::string durable = kiv::consumer_name("beta");
    bind.Consumer = durable.c_str();
    natsSubscription* pull = nullptr;
    if (js_PullSubscribe(&pull, js, kiv::messages_for("beta").c_str(), durable.c_str(), nullptr, &bind, nullptr) != NATS_OK) {
        die("cannot take the messages");
    }

    const int each = messages / senders;
    const int total = each * senders;
    const auto started = std::chrono::steady_clock::now();
    std::atomic<int> acknowledged{0};
    std::thread consumer([&] {
        while (acknowledged < total) {
            natsMsgList list{};
            jsFetchRequest request;
            jsFetchRequest_Init(&request);
            request.Batch = 32;
            request.MaxBytes = std::int64_t{2} * kiv::BridgeStreamLimits{}.max_message_size;
            request.NoWait = true;
            request.Expires = 1'000'000'000;
            if (natsSubscription_FetchRequest(&list, pull, &request) != NATS_OK) continue;
            for (int i = 0; i < list.Count; ++i) {
                jsErrCode error = static_cast<jsErrCode>(0);
                if (natsMsg_AckSync(list.Msgs[i], nullptr, &error) == NATS_OK) ++acknowledged;
            }
            natsMsgList_Destroy(&list);
        }
    });
    std::vector<std::thread> publishers;
    for (int sender = 0; sender < senders; ++sender) {
        publishers.emplace_back([&, sender] {
            const std::string subject = kiv::message_subject("beta", "alpha");
            for (int n = 0; n < each; ++n) {
                const std::string payload =
                    kiv::encode_bridge_message({"scout" + std::to_string(sender), "boss@alpha", std::nullopt, "message " + tag + " " + std::to_string(n)});
                natsMsg* message = nullptr;
                natsMsg_Create(&message, subject.c_str(), nullptr, payload.data(), static_cast<int>(payload.size()));
                const std::string receipt = kiv::receipt_subject("alpha", "beta", std::to_string(sender) + "x" + std::to_string(n));
                natsMsgHeader_Set(message, kiv::RECEIPT_HEADER, receipt.c_str());
                const std::string id = kiv::bridge_message_id(subject, payload);
                jsPubOptions options;
                jsPubOptions_Init(&options);
                options.MsgId = id.c_str();
                jsPubAck* ack = nullptr;
                if (js_PublishMsg(&ack, js, message, &options, nullptr) != NATS_OK) die("a publication was not confirmed");
                jsPubAck_Destroy(ack);
                natsMsg_Destroy(message);
            }
        });
    }
    for (std::thread& publisher : publishers) publisher.join();
    consumer.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("{\"senders\":%d,\"messages\":%d,\"per_s\":%.1f}\n", senders, total, total / seconds);
    natsSubscription_Destroy(pull);
    jsCtx_Destroy(js);
    natsConnection_Destroy(connection);
    return 0;
}
