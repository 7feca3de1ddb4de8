/*
 * Reads the JetStream stream, the presence bucket and a host's consumer, makes what the server
 * reports as not found, and checks the configuration the server then holds. The three ensure
 * functions take the same path: a read, a creation only on NATS_NOT_FOUND, then a difference
 * check, so a new object is checked as strictly as an old one. What exists is not altered here; a
 * difference comes back as a lasting SettingProblem, a failed read as a passing one. The consumer
 * is made on the stream, so ensure_stream has to succeed before ensure_consumer can. The
 * consumer's name and the retry delay stand outside the NATS guard and build without the client.
 */
#include "bridge/bridge_settings.h"

#include <algorithm>

#include "bridge/bridge.h"
#include "bridge/bridge_message.h"
#include "bridge/nats_handle.h"
#include "bridge/nats_options.h"
#include "delivery/bridge_wire.h"

namespace kiv {

// The same string makes, finds and names the consumer, and the server keeps a durable's progress
// under it. With another form a bridge would no longer find its consumer, and a work-queue stream
// refuses a second one with an overlapping filter.
std::string consumer_name(std::string_view host) {
    return "host-" + std::string(host);
}

std::chrono::milliseconds bridge_retry_delay(std::int64_t delivered) {
    std::chrono::milliseconds delay = BRIDGE_FIRST_RETRY;
    // Doubling stops once the limit is reached, so a large count can't overflow the delay, and the
    // min below trims the last step. With 5 s and 5 min: a count of 1 or less gives 5 s, 2 gives
    // 10 s, 6 gives 160 s, and 7 reaches 320 s and is cut to 300 s.
    for (std::int64_t i = 1; i < delivered && delay < BRIDGE_LONGEST_RETRY; ++i) delay *= 2;
    return std::min<std::chrono::milliseconds>(delay, BRIDGE_LONGEST_RETRY);
}

}  // namespace kiv

#ifdef KIV_HAVE_NATS

namespace kiv {
namespace {

// "30 s", "2 min", "7 days": a duration as a setting names it.
std::string duration_text(std::int64_t ns) {
    // The largest unit that divides the whole seconds evenly is chosen: 86400 s is "1 day", 129600
    // s is "36 h", 90 s stays "90 s". The checks for more than 0 matter because 0 divides by
    // everything; anything under a second falls through to milliseconds.
    const std::int64_t seconds = ns / 1'000'000'000;
    if (seconds % 86400 == 0 && seconds > 0) return std::to_string(seconds / 86400) + (seconds == 86400 ? " day" : " days");
    if (seconds % 3600 == 0 && seconds > 0) return std::to_string(seconds / 3600) + " h";
    if (seconds % 60 == 0 && seconds > 0) return std::to_string(seconds / 60) + " min";
    if (seconds > 0) return std::to_string(seconds) + " s";
    return std::to_string(ns / 1'000'000) + " ms";
}

// The argument continues the sentence, so it starts with a verb and has no full stop.
std::string stream_is(const std::string& what) {
    return "the stream " + std::string(BRIDGE_STREAM) + " " + what;
}

std::string bucket_is(const std::string& what) {
    return "the presence bucket " + std::string(BRIDGE_HOSTS_BUCKET) + " " + what;
}

}  // namespace

// The config borrows pointers into `settings` (the subjects array), so the caller keeps `settings`
// in place until the request is made; a copy's config would still point into the first one.
void bridge_stream_settings(StreamSettings& settings, const BridgeStreamLimits& limits) {
    jsStreamConfig& stream = settings.config;
    // Init comes first because it resets the whole struct; run later, it would wipe the fields set
    // below.
    jsStreamConfig_Init(&stream);
    settings.subjects[0] = BRIDGE_STREAM_SUBJECTS;
    stream.Name = BRIDGE_STREAM;
    stream.Subjects = settings.subjects;
    stream.SubjectsLen = 1;
    // A message is gone once the bridge it is for has acknowledged it.
    stream.Retention = js_WorkQueuePolicy;
    stream.Storage = js_FileStorage;
    stream.MaxAge = nanoseconds(BRIDGE_MESSAGE_LIFETIME);
    // JetStream refuses a duplicate window longer than the maximum age, so this constant and
    // BRIDGE_MESSAGE_LIFETIME have to be changed with each other in mind.
    stream.Duplicates = nanoseconds(BRIDGE_DUPLICATE_WINDOW);
    // Full, it refuses what comes (its sender is told) rather than drop what it keeps.
    stream.Discard = js_DiscardNew;
    // JetStream takes this flag only along with discard new and a positive per-subject limit.
    // Without it, a full subject would lose its oldest message even though the stream as a whole
    // refuses new ones.
    stream.DiscardNewPerSubject = true;
    stream.MaxBytes = limits.max_bytes;
    stream.MaxMsgsPerSubject = limits.max_messages_per_subject;
    stream.MaxMsgSize = limits.max_message_size;
}

// The strings and the back-off array live in `settings` and the config only points at them. Both
// strings have to be final before c_str() is taken, and `settings` must be neither moved nor
// changed until the consumer is made.
void bridge_consumer_settings(ConsumerSettings& settings, std::string_view host) {
    settings.durable = consumer_name(host);
    settings.filter = messages_for(host);
    // Offered again after the acknowledgement's wait, then after longer waits each time: a bridge
    // killed while handing a message over gets it again at once it is back, not in a storm.
    settings.back_off[0] = nanoseconds(BRIDGE_ACK_WAIT);
    settings.back_off[1] = nanoseconds(std::chrono::minutes(1));
    settings.back_off[2] = nanoseconds(std::chrono::minutes(2));
    settings.back_off[3] = nanoseconds(std::chrono::minutes(5));
    jsConsumerConfig& consumer = settings.config;
    jsConsumerConfig_Init(&consumer);
    consumer.Durable = settings.durable.c_str();
    consumer.FilterSubject = settings.filter.c_str();
    // A work-queue stream accepts only consumers that deliver all and acknowledge explicitly, so
    // this line and the next follow from the stream's retention.
    consumer.DeliverPolicy = js_DeliverAll;
    consumer.AckPolicy = js_AckExplicit;
    // With a back-off list, JetStream takes the acknowledgement wait from its first entry; both
    // hold the same constant, so the value read back is the one set here.
    consumer.AckWait = nanoseconds(BRIDGE_ACK_WAIT);
    consumer.MaxDeliver = BRIDGE_MAX_DELIVER;
    consumer.BackOff = settings.back_off;
    // Has to match the length of back_off, and the list may not be longer than MaxDeliver. Once
    // the four steps are used up, the last one, 5 minutes, repeats.
    consumer.BackOffLen = 4;
    consumer.MaxAckPending = BRIDGE_MAX_ACK_PENDING;
}

// Checks run in order and the first failure is the one reported, so an operator with several
// differences learns of them one at a time.
std::optional<std::string> stream_difference(const jsStreamConfig& config) {
    // The count and the null test come before Subjects[0] is read; a stream without subjects, such
    // as a mirror, ends here.
    if (config.SubjectsLen != 1 || config.Subjects == nullptr || std::string_view(config.Subjects[0]) != BRIDGE_STREAM_SUBJECTS) {
        return stream_is("does not take exactly the subjects " + std::string(BRIDGE_STREAM_SUBJECTS));
    }
    if (config.Retention != js_WorkQueuePolicy) {
        return stream_is("does not have work-queue retention: a message would stay once its machine took it");
    }
    if (config.Storage != js_FileStorage) return stream_is("keeps its messages in memory; the bridges need file storage");
    if (config.Discard != js_DiscardNew) {
        return stream_is("drops old messages when it is full; the bridges need discard new (the sender is told instead)");
    }
    // JetStream gives "no limit" as -1, and 0 is treated alike, hence the test for a positive
    // value rather than for a certain size.
    if (config.MaxBytes <= 0) return stream_is("has no max_bytes: one machine could fill the server's disk");
    if (config.MaxMsgsPerSubject <= 0) return stream_is("has no limit of messages per subject (max_msgs_per_subject)");
    if (!config.DiscardNewPerSubject) {
        return stream_is("drops a subject's old messages at its per-subject limit; the bridges need discard_new_per_subject");
    }
    // A maximum age of 0 means that messages never expire. It is caught before the comparison
    // below, which would otherwise call it too short.
    if (config.MaxAge <= 0) {
        return stream_is("keeps messages without a maximum age; the bridges need one of at least " +
                         duration_text(nanoseconds(BRIDGE_SHORTEST_LIFETIME)));
    }
    // For example, a maximum age of 30 minutes yields "keeps messages only 30 min; the bridges
    // need at least 1 h".
    if (config.MaxAge < nanoseconds(BRIDGE_SHORTEST_LIFETIME)) {
        return stream_is("keeps messages only " + duration_text(config.MaxAge) + "; the bridges need at least " +
                         duration_text(nanoseconds(BRIDGE_SHORTEST_LIFETIME)));
    }
    if (config.Duplicates < nanoseconds(BRIDGE_DUPLICATE_WINDOW)) {
        return stream_is("remembers a message's id for " + duration_text(config.Duplicates) + "; the bridges need " +
                         duration_text(nanoseconds(BRIDGE_DUPLICATE_WINDOW)));
    }
    if (config.Sealed) return stream_is("is sealed");
    return std::nullopt;
}

std::optional<std::string> bucket_difference(const jsStreamConfig& config) {
    const std::string subjects = std::string(BRIDGE_HOSTS_SUBJECT_PREFIX) + ">";
    if (config.SubjectsLen != 1 || config.Subjects == nullptr || std::string_view(config.Subjects[0]) != subjects) {
        return bucket_is("is no key-value bucket of that name (its subjects are not " + subjects + ")");
    }
    if (config.Storage != js_FileStorage) return bucket_is("keeps its entries in memory; the bridges need file storage");
    // A key-value bucket is a stream with one subject per key, so its history is the stream's
    // per-subject message limit.
    if (config.MaxMsgsPerSubject != 1) return bucket_is("keeps a history of its entries; the bridges need a history of 1");
    if (config.MaxAge <= 0) {
        return bucket_is("has no time to live: a bridge that was killed would be listed for ever");
    }
    // Both ends are allowed. The 30 s a bridge sets itself passes; 15 minutes is refused with "the
    // bridges need one from 1 s to 10 min".
    if (config.MaxAge < nanoseconds(BRIDGE_SHORTEST_PRESENCE_TTL) || config.MaxAge > nanoseconds(BRIDGE_LONGEST_PRESENCE_TTL)) {
        return bucket_is("has a time to live of " + duration_text(config.MaxAge) + "; the bridges need one from " +
                         duration_text(nanoseconds(BRIDGE_SHORTEST_PRESENCE_TTL)) + " to " +
                         duration_text(nanoseconds(BRIDGE_LONGEST_PRESENCE_TTL)));
    }
    return std::nullopt;
}

std::optional<std::string> consumer_difference(const jsConsumerConfig& config, std::string_view host) {
    const std::string name = consumer_name(host);
    const auto consumer_is = [&](const std::string& what) { return "the consumer " + name + " " + what; };
    const std::string filter = messages_for(host);
    // A null filter means the consumer takes every subject. It is tested first because comparing a
    // string with a null pointer is undefined.
    if (config.FilterSubject == nullptr || filter != config.FilterSubject) {
        return consumer_is("takes " + std::string(config.FilterSubject == nullptr ? "every subject" : config.FilterSubject) +
                           "; the bridge of " + std::string(host) + " takes " + filter);
    }
    if (config.AckPolicy != js_AckExplicit) return consumer_is("does not wait for each message's acknowledgement (ack policy explicit)");
    if (config.DeliverPolicy != js_DeliverAll) return consumer_is("does not offer every message waiting (deliver policy all)");
    // A pull consumer has no deliver subject; null and an empty string both count as none.
    if (config.DeliverSubject != nullptr && *config.DeliverSubject != '\0') return consumer_is("pushes its messages; the bridges pull theirs");
    if (config.MaxDeliver <= 0) return consumer_is("offers a message again without end; the bridges need a max_deliver");
    if (config.AckWait < nanoseconds(std::chrono::seconds(3))) {
        return consumer_is("waits " + duration_text(config.AckWait) + " for an acknowledgement; the bridges need at least 3 s");
    }
    // A negative value means no limit and passes, while 0 to 63 is refused.
    if (config.MaxAckPending >= 0 && config.MaxAckPending < 64) {
        return consumer_is("lets " + std::to_string(config.MaxAckPending) + " messages wait for their acknowledgement; the bridges need at least 64");
    }
    return std::nullopt;
}

namespace {

using StreamInfo = NatsHandle<jsStreamInfo, jsStreamInfo_Destroy>;
using ConsumerInfo = NatsHandle<jsConsumerInfo, jsConsumerInfo_Destroy>;

const char* const kProvision = ": this identity may not (an operator makes it with owl bridge --provision)";

// For failures that may pass: `lasting` is false, so the caller can tell that another try makes
// sense.
std::unexpected<SettingProblem> not_now(const std::string& what, natsStatus status) {
    return std::unexpected(SettingProblem{false, what + ": " + nats_status_text(status)});
}

// What a failed request to make something means: the server's answer (an error code) lasts, and so
// does no answer at all from a server that answers the reads (a request it did not let through).
std::unexpected<SettingProblem> not_made(const std::string& what, natsStatus status, jsErrCode js_error) {
    // A nonzero code proves that the server answered, so its own reason is given; with 0 there is
    // only the hint about rights below.
    if (js_error != 0) return std::unexpected(SettingProblem{true, "the server did not make " + what + ": " + nats_status_text(status)});
    return std::unexpected(SettingProblem{true, "the server did not make " + what + kProvision});
}

std::expected<StreamInfo, natsStatus> stream_info(jsCtx* js, const char* name) {
    jsStreamInfo* raw = nullptr;
    jsErrCode js_error = static_cast<jsErrCode>(0);
    const natsStatus status = js_GetStreamInfo(&raw, js, name, nullptr, &js_error);
    // Ownership is taken before the status is looked at, so every return path frees what the call
    // handed out; a null pointer is simply never destroyed.
    StreamInfo info(raw);
    if (status != NATS_OK) return std::unexpected(status);
    return info;
}

}  // namespace

std::expected<bool, SettingProblem> ensure_stream(jsCtx* js, const BridgeStreamLimits& limits) {
    const std::string what = "the stream " + std::string(BRIDGE_STREAM);
    auto info = stream_info(js, BRIDGE_STREAM);
    bool made = false;
    if (!info && info.error() == NATS_NOT_FOUND) {
        StreamSettings settings;
        bridge_stream_settings(settings, limits);
        jsStreamInfo* raw = nullptr;
        jsErrCode js_error = static_cast<jsErrCode>(0);
        const natsStatus status = js_AddStream(&raw, js, &settings.config, nullptr, &js_error);
        // Two bridges may both find the stream missing and both try to make it. The loser gets
        // this error code, which is no failure here: it goes on to read and check the winner's
        // stream.
        if (status != NATS_OK && js_error != JSStreamNameExistErr) return not_made(what, status, js_error);
        // After a lost race `raw` is null and `info` briefly holds an empty handle; the read on
        // the next line has to replace it before anything follows the pointer.
        info = StreamInfo(raw);
        if (status != NATS_OK) info = stream_info(js, BRIDGE_STREAM);  // another made it meanwhile
        made = status == NATS_OK;
    }
    // Reached with an error when the first read failed for a reason other than absence, or when
    // the read after a lost race failed.
    if (!info) return not_now("cannot read " + what, info.error());
    if (auto difference = stream_difference(*(*info)->Config)) return std::unexpected(SettingProblem{true, std::move(*difference)});
    return made;
}

std::expected<bool, SettingProblem> ensure_bucket(jsCtx* js, std::chrono::nanoseconds& ttl) {
    const std::string what = "the presence bucket " + std::string(BRIDGE_HOSTS_BUCKET);
    auto info = stream_info(js, BRIDGE_HOSTS_STREAM);
    bool made = false;
    if (!info && info.error() == NATS_NOT_FOUND) {
        kvConfig bucket;
        kvConfig_Init(&bucket);
        bucket.Bucket = BRIDGE_HOSTS_BUCKET;
        bucket.History = 1;
        bucket.TTL = nanoseconds(BRIDGE_PRESENCE_TTL);
        bucket.StorageType = js_FileStorage;
        kvStore* raw = nullptr;
        const natsStatus status = js_CreateKeyValue(&raw, js, &bucket);
        // Frees only the client's handle; the bucket stays on the server. From here it is handled
        // as its underlying stream, which carries the settings to check.
        kvStore_Destroy(raw);
        // This call reports no JetStream error code, so 0 is passed and the problem's text is the
        // one about missing rights, whatever the status.
        if (status != NATS_OK) return not_made(what, status, static_cast<jsErrCode>(0));
        info = stream_info(js, BRIDGE_HOSTS_STREAM);
        made = true;
    }
    if (!info) return not_now("cannot read " + what, info.error());
    if (auto difference = bucket_difference(*(*info)->Config)) return std::unexpected(SettingProblem{true, std::move(*difference)});
    // Written only once the check has passed, so the caller gets a value within the allowed range,
    // and its variable is untouched on an error.
    ttl = std::chrono::nanoseconds((*info)->Config->MaxAge);
    return made;
}

std::expected<bool, SettingProblem> ensure_consumer(jsCtx* js, std::string_view host, ConsumerFacts& facts) {
    const std::string durable = consumer_name(host);
    const std::string what = "the consumer " + durable;
    jsConsumerInfo* raw = nullptr;
    jsErrCode js_error = static_cast<jsErrCode>(0);
    natsStatus status = js_GetConsumerInfo(&raw, js, BRIDGE_STREAM, durable.c_str(), nullptr, &js_error);
    ConsumerInfo info(raw);
    bool made = false;
    if (status == NATS_NOT_FOUND) {
        ConsumerSettings settings;
        bridge_consumer_settings(settings, host);
        // `info` already owns whatever the read returned; `raw` is cleared so that a failed
        // creation leaves null for the reset below, not a pointer that is owned already.
        raw = nullptr;
        status = js_AddConsumer(&raw, js, BRIDGE_STREAM, &settings.config, nullptr, &js_error);
        info.reset(raw);
        if (status != NATS_OK) return not_made(what, status, js_error);
        made = true;
    }
    // Must come before the config is used: after a failed read `info` may be empty.
    if (status != NATS_OK) return not_now("cannot read " + what, status);
    if (auto difference = consumer_difference(*info->Config, host)) return std::unexpected(SettingProblem{true, std::move(*difference)});
    // Taken from the server and not from the constants, since a consumer made by an operator may
    // differ within the limits, for example an acknowledgement wait of 10 s instead of 30 s.
    facts = {std::chrono::nanoseconds(info->Config->AckWait), info->Config->MaxDeliver};
    return made;
}

}  // namespace kiv

#endif
