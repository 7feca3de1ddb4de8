#pragma once

// What the bridges need of the server: the stream that keeps the messages for every machine, the
// presence bucket and each machine's consumer, with their settings and limits. A bridge verifies
// them as it joins and each time it is connected again, and refuses to join on a difference, naming
// it; where one is missing, it makes it with these settings if the server lets it. An operator may
// make them beforehand, with the same settings, and give the machines' users no right to make or
// change any of them.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

inline constexpr const char* BRIDGE_STREAM = "KIV_MESSAGES";
// The presence bucket's stream, as JetStream names a key-value bucket's.
inline constexpr const char* BRIDGE_HOSTS_STREAM = "KV_kiv_hosts";

// How long a message waits in NATS for a machine whose bridge does not come back, and the least a
// stream may keep one for (a machine asleep over a night comes back to its messages).
inline constexpr std::chrono::hours BRIDGE_MESSAGE_LIFETIME{24 * 7};
inline constexpr std::chrono::hours BRIDGE_SHORTEST_LIFETIME{1};

// The stream's limits, with discard new: a message beyond one is refused to its sender, and nothing
// stored is dropped to make room. All the machines' messages together, at most 1 GiB; from one
// machine to another (a subject kiv.msg.TO.FROM), at most 10,000 messages; one message, at most
// 17 MiB (a local frame's 16 MiB and the bridge's head line, as the server's max_payload).
struct BridgeStreamLimits {
    std::int64_t max_bytes = std::int64_t{1} << 30;
    std::int64_t max_messages_per_subject = 10'000;
    std::int32_t max_message_size = 17 << 20;
};

// How long a taken message waits for its acknowledgement before NATS offers it again; a bridge that
// is still handing it over says so ("in progress") every third of it.
inline constexpr std::chrono::seconds BRIDGE_ACK_WAIT{30};
// How often NATS offers a message at most: a message the home could not take this many times is
// given up (said on the bridge's standard error). Each try after a failure waits twice as long as
// the one before, from 5 s to at most 5 minutes: about 8 hours in all.
inline constexpr std::int64_t BRIDGE_MAX_DELIVER = 100;
inline constexpr std::chrono::seconds BRIDGE_FIRST_RETRY{5};
inline constexpr std::chrono::minutes BRIDGE_LONGEST_RETRY{5};
// The most messages a bridge has taken and not yet acknowledged.
inline constexpr std::int64_t BRIDGE_MAX_ACK_PENDING = 1024;

// The presence bucket's time to live when a bridge makes it, and the range a bucket's may be in: an
// entry is written again every third of it, and a bridge that stops without saying goodbye is gone
// from `owl list --hosts` once it runs out.
inline constexpr std::chrono::seconds BRIDGE_PRESENCE_TTL{30};
inline constexpr std::chrono::seconds BRIDGE_SHORTEST_PRESENCE_TTL{1};
inline constexpr std::chrono::minutes BRIDGE_LONGEST_PRESENCE_TTL{10};

// The durable consumer through which the bridge of `host` takes its messages: "host-HOST".
std::string consumer_name(std::string_view host);

// The wait before NATS offers again a message the home could not take, the `delivered`-th time it
// was offered (1 for the first): BRIDGE_FIRST_RETRY doubled each time, at most BRIDGE_LONGEST_RETRY.
std::chrono::milliseconds bridge_retry_delay(std::int64_t delivered);

}  // namespace kiv

#ifdef KIV_HAVE_NATS

#include <nats/nats.h>

namespace kiv {

// The settings a bridge needs, to make what is missing.
struct StreamSettings {
    jsStreamConfig config;
    const char* subjects[1];
};
void bridge_stream_settings(StreamSettings& settings, const BridgeStreamLimits& limits = {});
struct ConsumerSettings {
    jsConsumerConfig config;
    std::string durable;
    std::string filter;
    std::int64_t back_off[4];
};
void bridge_consumer_settings(ConsumerSettings& settings, std::string_view host);

// The first way `config` differs from what the bridges need, in words an operator acts on ("the
// stream KIV_MESSAGES keeps its messages in memory; the bridges need file storage"); nothing when it
// does not. Limits are needed, not their values: a stream with any positive max_bytes and
// per-subject limit, with discard new, will do.
std::optional<std::string> stream_difference(const jsStreamConfig& config);
std::optional<std::string> bucket_difference(const jsStreamConfig& config);
std::optional<std::string> consumer_difference(const jsConsumerConfig& config, std::string_view host);

// Why the stream, the bucket or a consumer cannot be used: `lasting` when trying again would not
// change it (a difference, a server that refused to make it), otherwise the server could not be
// asked now.
struct SettingProblem {
    bool lasting;
    std::string text;
};
// What a bridge goes by of its consumer as it is on the server.
struct ConsumerFacts {
    std::chrono::nanoseconds ack_wait{0};
    std::int64_t max_deliver = 0;
};
// Each read from the server, made with the settings above where it is missing, and verified. The
// value: whether it was made now. The bucket's also says its time to live, the consumer's what the
// bridge goes by.
std::expected<bool, SettingProblem> ensure_stream(jsCtx* js, const BridgeStreamLimits& limits = {});
std::expected<bool, SettingProblem> ensure_bucket(jsCtx* js, std::chrono::nanoseconds& ttl);
std::expected<bool, SettingProblem> ensure_consumer(jsCtx* js, std::string_view host, ConsumerFacts& facts);

}  // namespace kiv

#endif
