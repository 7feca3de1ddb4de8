#include "bridge/bridge_run.h"

#ifndef KIV_HAVE_NATS

namespace kiv {

Result<void> run_bridge(const BridgeRunOptions&, const BridgeSay&, const std::function<bool()>&) {
    return fail(ErrorCode::System, "this build of kiv has no NATS client: owl bridge runs on Linux");
}

}  // namespace kiv

#else

#include <array>
#include <map>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "bridge/bridge_door.h"
#include "bridge/bridge_hosts.h"
#include "bridge/bridge_intake.h"
#include "bridge/bridge_message.h"
#include "bridge/bridge_presence.h"
#include "bridge/nats_handle.h"
#include "bridge/nats_options.h"
#include "delivery/bridge_link.h"
#include "delivery/delivery.h"
#include "delivery/message_checks.h"
#include "kiv/list.h"
#include "platform/error_text.h"
#include "platform/file_access.h"
#include "platform/file_lock.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/random_bytes.h"
#include "platform/replace_file.h"
#include "store/files.h"

namespace kiv {
namespace {

using Clock = std::chrono::steady_clock;
using JsContext = NatsHandle<jsCtx, jsCtx_Destroy>;
using KeyValue = NatsHandle<kvStore, kvStore_Destroy>;
using Subscription = NatsHandle<natsSubscription, natsSubscription_Destroy>;
using Message = NatsHandle<natsMsg, natsMsg_Destroy>;

// How many messages one fetch takes, how many bytes at most (two of the longest), and how long it
// waits for the first: a backlog of long messages comes a few at a time, not as one burst the
// client's buffers cannot hold.
constexpr int kFetchBatch = 32;
constexpr std::int64_t kFetchBytes = std::int64_t{2} * BridgeStreamLimits{}.max_message_size;
constexpr std::chrono::milliseconds kFetchWait{1000};
// The deliveries a bridge runs at once (each to another agent), and the most it holds taken and not
// yet acknowledged: fetched only while a whole fetch has room below both.
constexpr std::size_t kDeliveryThreads = 16;
constexpr std::size_t kMostTaken = 512;
constexpr std::size_t kMostTakenBytes = std::size_t{64} << 20;
// How long a machine found joined (its presence, or its consumer) is taken for one without asking
// again before a message for it is published: a machine that never joined is refused, one that did
// is published for at once.
constexpr std::chrono::minutes kKnownFor{1};
// How often the presence keeper looks whether the agents online here changed, or the bridge's entry is
// due to be written again.
constexpr std::chrono::milliseconds kPresenceLook{250};
// How often a bridge that is not set up (no server yet, or one that lost its streams) tries again.
constexpr std::chrono::milliseconds kSetUpRetry{1000};

// The random bytes of the home's mark, a receipt's subject, and the id of a message whose sender gave
// none, each written as twice as many hex digits.
constexpr std::size_t kTokenBytes = 16;

// The home's own mark in the presence bucket, kept in home / "bridge" / "home-id": a bridge restarted
// for the same home takes its name back at once, while another home's bridge of that name is refused.
std::expected<std::string, std::string> home_mark(const Home& home) {
    const auto path = bridge_lock_path(home).parent_path() / "home-id";
    if (auto text = read_file(path); text && text->size() == 2 * kTokenBytes) return *text;
    auto mark = random_hex(kTokenBytes);
    if (!mark) return std::unexpected("cannot make this home's mark: " + mark.error());
    if (!replace_file_content(path, *mark)) return std::unexpected("cannot write " + path_display(path));
    return mark;
}

// Where the client's connection callbacks say what happened. The client calls them from threads of
// its own, even after the connection is destroyed (its disconnection, told as it closes), so they
// reach this, which lives as long as the process, rather than a bridge that may be gone: each
// bridge's callbacks carry its number, and once its bridge is closed a number says nothing more.
class ConnectionEvents {
public:
    // What a bridge is told of its connection: its lines, and that it was connected again.
    struct Listener {
        const BridgeSay* say;
        std::atomic<bool>* reconnected;
    };

    static ConnectionEvents& instance() {
        static auto* events = new ConnectionEvents;  // never destroyed: a callback may come at exit
        return *events;
    }
    // The number the callbacks of a bridge that listens with `listener` carry.
    std::uintptr_t open(Listener listener) {
        const std::lock_guard lock(mutex_);
        const std::uintptr_t number = ++last_;
        open_[number] = listener;
        return number;
    }
    void close(std::uintptr_t number) {
        const std::lock_guard lock(mutex_);
        open_.erase(number);
    }
    void say(void* closure, std::string_view line, bool reconnected = false) {
        const std::lock_guard lock(mutex_);
        const auto found = open_.find(reinterpret_cast<std::uintptr_t>(closure));
        if (found == open_.end()) return;
        (*found->second.say)(line);
        if (reconnected) *found->second.reconnected = true;
    }

private:
    std::mutex mutex_;
    std::uintptr_t last_ = 0;
    std::map<std::uintptr_t, Listener> open_;
};

// The messages being handed over to this home's agents, each told to NATS as still in hand ("in
// progress") at a steady beat, so that a slow hand-over (an agent that does not answer, a busy disk)
// is not taken for a lost one and the message offered again meanwhile.
class InProgress {
public:
    InProgress() : thread_([this] { beat(); }) {}
    ~InProgress() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        woken_.notify_all();
    }
    InProgress(const InProgress&) = delete;
    InProgress& operator=(const InProgress&) = delete;

    // The beat: a third of the consumer's wait for an acknowledgement.
    void every(std::chrono::milliseconds interval) {
        {
            const std::lock_guard lock(mutex_);
            interval_ = std::max(interval, std::chrono::milliseconds(100));
            changed_ = true;
        }
        woken_.notify_all();  // the beat waits by the new interval from now on
    }

    // A message held while it is handed over; once the hold ends, nothing more is said of it here,
    // and the caller may acknowledge it.
    class Held {
    public:
        Held(InProgress& owner, natsMsg* message) : owner_(owner), message_(message) {
            const std::lock_guard lock(owner_.mutex_);
            owner_.held_.push_back(message_);
        }
        ~Held() {
            const std::lock_guard lock(owner_.mutex_);
            std::erase(owner_.held_, message_);
        }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

    private:
        InProgress& owner_;
        natsMsg* message_;
    };

private:
    void beat() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (woken_.wait_for(lock, interval_, [this] { return stopping_ || changed_; })) {
                changed_ = false;
                continue;
            }
            // Best effort: one that does not reach the server is said again at the next beat, and a
            // message offered again is delivered as a local send would be twice.
            for (natsMsg* message : held_) (void)natsMsg_InProgress(message, nullptr);
        }
    }

    std::mutex mutex_;
    std::condition_variable woken_;
    std::chrono::milliseconds interval_ = std::chrono::duration_cast<std::chrono::milliseconds>(BRIDGE_ACK_WAIT) / 3;
    std::vector<natsMsg*> held_;
    bool stopping_ = false;
    bool changed_ = false;  // the interval, since the beat began its wait
    std::jthread thread_;
};

class Bridge {
public:
    Bridge(const BridgeRunOptions& options, std::string mark, const BridgeSay& say)
        : options_(options), mark_(mark), say_(say), presence_(options.host, std::move(mark)) {}
    ~Bridge() { close(); }
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Connects, trying again every reconnect_wait while the server cannot be reached, until
    // `should_stop`: false when it stopped first. The error: settings the client refused, or a server
    // that refused the bridge (its credentials, its TLS): trying again would not change that.
    Result<bool> connect(const std::function<bool()>& should_stop) {
        auto settings = nats_options(options_.server, nats_inbox_prefix(options_.host));
        if (!settings) return fail(ErrorCode::System, settings.error());
        events_ = ConnectionEvents::instance().open({&say_, &reconnected_});
        void* const closure = reinterpret_cast<void*>(events_);
        const BridgeLimits& limits = options_.limits;
        natsStatus status = natsOptions_SetMaxReconnect(settings->get(), -1);
        if (status == NATS_OK) status = natsOptions_SetReconnectWait(settings->get(), milliseconds(limits.reconnect_wait));
        // The client's own default (two minutes) would leave a cut connection unnoticed that long.
        if (status == NATS_OK) status = natsOptions_SetPingInterval(settings->get(), milliseconds(limits.ping_interval));
        if (status == NATS_OK) status = natsOptions_SetMaxPingsOut(settings->get(), limits.pings_out);
        if (status == NATS_OK) status = natsOptions_SetDisconnectedCB(settings->get(), &Bridge::on_disconnected, closure);
        if (status == NATS_OK) status = natsOptions_SetReconnectedCB(settings->get(), &Bridge::on_reconnected, closure);
        if (status != NATS_OK) return fail(ErrorCode::System, "the connection's settings were refused: " + nats_status_text(status));
        // The first connection is tried here rather than by the client in the background, which
        // would try a server that refuses the credentials for ever, inside the call.
        for (bool said = false;;) {
            natsConnection* raw = nullptr;
            status = natsConnection_Connect(&raw, settings->get());
            connection_.reset(raw);
            if (status == NATS_OK) break;
            if (!nats_unreachable(status)) return fail(ErrorCode::System, nats_connect_failure(options_.server, status));
            if (!said) say_("nats: not reachable at " + shown_url(options_.server.url) + " yet; trying again");
            said = true;
            for (auto until = Clock::now() + options_.limits.reconnect_wait; Clock::now() < until;) {
                if (should_stop()) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        jsCtx* js = nullptr;
        jsOptions js_options;
        jsOptions_Init(&js_options);
        js_options.Wait = milliseconds(options_.limits.publish);
        if (natsConnection_JetStream(&js, connection_.get(), &js_options) != NATS_OK) {
            return fail(ErrorCode::System, "cannot use JetStream on " + shown_url(options_.server.url));
        }
        js_.reset(js);
        return true;
    }

    bool connected() const { return natsConnection_Status(connection_.get()) == NATS_CONN_STATUS_CONNECTED; }

    // The stream, the presence bucket, this bridge's name in it and its consumer, each verified (and
    // made where it is missing, if the server lets it). False (said why) when the server cannot be
    // used yet; the error when a setting differs from what the bridge needs, or the name is another
    // home's.
    Result<bool> set_up() {
        // What was taken through the subscription before is done with first (or given back).
        if (pull_) {
            end_deliveries();
            pull_.reset();
        }
        std::chrono::nanoseconds ttl{0};
        if (const auto ensured = ensure_stream(js_.get()); !ensured) return setting_problem(ensured.error());
        if (const auto ensured = ensure_bucket(js_.get(), ttl); !ensured) return setting_problem(ensured.error());
        kvStore* raw_hosts = nullptr;
        natsStatus status = js_KeyValue(&raw_hosts, js_.get(), BRIDGE_HOSTS_BUCKET);
        if (status != NATS_OK) return not_yet("cannot use the presence bucket", status);
        presence_.attach(raw_hosts, js_.get(), ttl);
        const HoldResult held = presence_.hold(presence_now());
        switch (held.hold) {
            case NameHold::Held: break;
            case NameHold::NotNow: return not_yet("cannot say this host is here", held.status);
            case NameHold::Refused:
                return fail(ErrorCode::PerchHeld, "a bridge of another home goes by " + options_.host +
                                                      " already (choose another name with --host)");
            case NameHold::Lost: return fail(ErrorCode::PerchHeld, lost_name_text());
        }
        if (const auto ensured = ensure_consumer(js_.get(), options_.host, consumer_); !ensured) return setting_problem(ensured.error());
        in_progress_.every(std::chrono::duration_cast<std::chrono::milliseconds>(consumer_.ack_wait / 3));

        // Bound to the consumer as it is: the client neither makes nor changes it.
        jsSubOptions bind;
        jsSubOptions_Init(&bind);
        const std::string durable = consumer_name(options_.host);
        const std::string subject = messages_for(options_.host);
        bind.Stream = BRIDGE_STREAM;
        bind.Consumer = durable.c_str();
        natsSubscription* raw_pull = nullptr;
        jsErrCode js_error = static_cast<jsErrCode>(0);
        status = js_PullSubscribe(&raw_pull, js_.get(), subject.c_str(), durable.c_str(), nullptr, &bind, &js_error);
        if (status != NATS_OK) return not_yet("cannot take this host's messages", status);
        pull_.reset(raw_pull);
        // Room for what one fetch may bring (kFetchBytes) and the fetch before it.
        (void)natsSubscription_SetPendingLimits(pull_.get(), 4 * kFetchBatch, static_cast<int>(3 * kFetchBytes));
        return true;
    }

    // Takes what waits for this host, each into its agent's hands or spool; false when the
    // subscription failed in a way that wants setting up again.
    bool receive_some() {
        if (!room_to_fetch(kFetchWait)) return true;  // the agents have enough to take for now
        // What waits now, at once; when nothing does, what comes first within kFetchWait (a request
        // that waits for its whole batch would be answered only once it was all there, or at its end;
        // one without an end stays on the server, answered in part, until the consumer has no room
        // for more).
        natsMsgList list{};
        jsFetchRequest request;
        jsFetchRequest_Init(&request);
        request.Batch = kFetchBatch;
        request.MaxBytes = kFetchBytes;
        request.NoWait = true;
        request.Expires = nanoseconds(kFetchWait);
        const natsStatus status = natsSubscription_FetchRequest(&list, pull_.get(), &request);
        if (status == NATS_TIMEOUT || status == NATS_NOT_FOUND) return true;
        if (status != NATS_OK) {
            natsMsgList_Destroy(&list);
            if (!connected()) {
                std::this_thread::sleep_for(kSetUpRetry);
                return true;
            }
            say_("nats: cannot take this host's messages: " + nats_status_text(status) + "; setting up again");
            return false;
        }
        // Taken in this bridge's name only while it is still this bridge's: after a suspension past
        // the presence's life another home may have it, and these messages are that home's now.
        const bool ours = holds_name();
        for (int i = 0; i < list.Count; ++i) {
            Message message(list.Msgs[i]);
            list.Msgs[i] = nullptr;  // this bridge's now, not the list's
            if (ours) {
                take(std::move(message));
            } else {
                (void)natsMsg_Nak(message.get(), nullptr);
            }
        }
        natsMsgList_Destroy(&list);
        return true;
    }

    // Waits, at most `limit`, until the deliveries under way leave room for a whole fetch.
    bool room_to_fetch(std::chrono::milliseconds limit) {
        return deliveries_->wait_for_room(kMostTaken - kFetchBatch, kMostTakenBytes - static_cast<std::size_t>(kFetchBytes), limit);
    }

    // Lets the deliveries under way end, and gives NATS back at once what still waits for them (a
    // bridge that stops, or sets up again): before the connection they answer through goes.
    void end_deliveries() {
        deliveries_.reset();
        deliveries_ = std::make_unique<DeliveryQueue>(kDeliveryThreads);
    }

    // This host's presence entry as it is to be written now: the home's mark and its agents online.
    std::string presence_now() { return presence_value(mark_, list_result(options_.home, true, false, false).online); }

    // Writes this host's entry again (`value`), if the name is still this bridge's; steps down when
    // it is not.
    void refresh_presence(const std::string& value) {
        if (!connected()) return;  // nothing can be written or learnt now
        const NameHold hold = presence_.hold(value).hold;
        if (hold == NameHold::Lost) step_down();
        if (hold == NameHold::NotNow && connected()) say_("nats: cannot say this host is here now");
    }

    // Whether the bridge may act in its name now (take messages, send in it): confirmed when its
    // hold has grown old, as after a suspension; a bridge that lost the name steps down.
    bool holds_name() {
        if (lost_) return false;
        const NameHold hold = presence_.confirm([this] { return presence_now(); });
        if (hold == NameHold::Lost || hold == NameHold::Refused) step_down();
        return hold == NameHold::Held;
    }

    // Takes this host out of the presence bucket, if the entry is still the one this bridge wrote.
    void withdraw_presence() { presence_.withdraw(); }

    std::string lost_name_text() const {
        return "another home's bridge goes by " + options_.host + " now (it took the name while this one was away): " +
               "this bridge stepped down";
    }

    std::atomic<bool> lost_{false};  // the name is another home's now: the bridge ends
    // Connected again since it was last set up: what it uses is verified again before it goes on
    // (the server may be another one, or its settings changed while the bridge was away).
    std::atomic<bool> reconnected_{false};

    std::string presence_written() { return presence_.written(); }

    // Known once the bridge is set up (ready_), from the bucket's time to live.
    std::chrono::nanoseconds presence_refresh_interval() { return presence_.refresh_interval(); }

    void close() {
        deliveries_.reset();
        ConnectionEvents::instance().close(events_);  // a bridge that closes is not disconnected
        pull_.reset();
        if (connection_) (void)natsConnection_FlushTimeout(connection_.get(), 1000);
        presence_.detach();
        js_.reset();
        connection_.reset();
    }

    // What the door answers owl.
    std::string answer(const BridgeRequestHead& request, std::string_view text) {
        if (lost_) return bridge_error_answer(lost_name_text());
        if (!ready_) {
            return bridge_error_answer("the bridge is not connected to NATS at " + shown_url(options_.server.url) + " now");
        }
        if (!request.send) return bridge_hosts_answer(presence_.hosts());
        return relay(*request.send, text);
    }

    std::atomic<bool> ready_{false};

private:
    Result<bool> setting_problem(const SettingProblem& problem) {
        if (problem.lasting) return fail(ErrorCode::System, "refusing to join: " + problem.text);
        if (connected()) say_("nats: " + problem.text);
        return false;
    }

    Result<bool> not_yet(const std::string& what, natsStatus status) {
        if (connected()) say_("nats: " + what + ": " + nats_status_text(status));
        return false;
    }

    static void on_disconnected(natsConnection*, void* closure) {
        ConnectionEvents::instance().say(closure, "nats: disconnected; trying again");
    }
    // Set up again (verified again) by the bridge's main thread once it reads reconnected_.
    static void on_reconnected(natsConnection*, void* closure) {
        ConnectionEvents::instance().say(closure, "nats: connected again", true);
    }

    // Whether `host` was known to have joined (or been provisioned) within kKnownFor.
    bool known_lately(const std::string& host) {
        const std::lock_guard lock(known_mutex_);
        const auto found = known_.find(host);
        return found != known_.end() && Clock::now() - found->second < kKnownFor;
    }
    void remember_known(const std::string& host) {
        const std::lock_guard lock(known_mutex_);
        known_[host] = Clock::now();
    }

    void step_down() {
        if (lost_.exchange(true)) return;
        ready_ = false;
        say_("bridge: " + lost_name_text());
    }

    // Whether a machine of that name has joined (or was provisioned): its consumer is there, which
    // keeps what is published for it until its bridge comes; absent when that cannot be told.
    std::optional<bool> host_known(const std::string& host) {
        jsConsumerNamesList* raw_names = nullptr;
        jsErrCode js_error = static_cast<jsErrCode>(0);
        if (js_ConsumerNames(&raw_names, js_.get(), BRIDGE_STREAM, nullptr, &js_error) != NATS_OK) return std::nullopt;
        const NatsHandle<jsConsumerNamesList, jsConsumerNamesList_Destroy> names(raw_names);
        const std::string durable = consumer_name(host);
        for (int i = 0; i < names->Count; ++i) {
            if (durable == names->List[i]) return true;
        }
        return false;
    }

    // A message for another machine: refused at once for a machine that has never joined, stored in
    // NATS (its id the sender's, so that a retry with it is stored once), then, for a machine
    // that is there, its bridge's receipt waited for; a machine that withdrew is not waited for.
    std::string relay(const BridgeSendRequest& request, std::string_view text) {
        BridgeMessage message{request.to, request.from + "@" + options_.host, std::nullopt, std::string(text)};
        if (request.caller) message.caller = *request.caller + "@" + options_.host;
        const std::string payload = encode_bridge_message(message);
        const std::int64_t most = natsConnection_GetMaxPayload(connection_.get());
        if (static_cast<std::int64_t>(payload.size()) > most) {
            return bridge_error_answer("the message is longer than the NATS server takes (" + std::to_string(most) +
                                       " bytes with its head)");
        }
        // A machine not known to have joined lately is looked for before anything is published; for
        // one that is, its presence is read while the message is on its way there.
        std::optional<bool> present;
        bool looked = false;
        if (!known_lately(request.host)) {
            present = presence_.present(request.host);
            looked = true;
            if (present == false && host_known(request.host) == false) {
                RemoteAnswer none{RemoteStatus::NoHost};
                for (const HostEntry& host : presence_.hosts()) none.joined.push_back(host.host);
                return bridge_answer(none);
            }
            remember_known(request.host);
        }
        // Published only while connected: the client would otherwise keep the message in its buffer
        // and send it on reconnecting, after send had been told it was not sent.
        const auto connected_by = Clock::now() + options_.limits.publish;
        while (!connected() && Clock::now() < connected_by) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!connected()) return bridge_error_answer("NATS at " + shown_url(options_.server.url) + " is not reachable now");
        if (!holds_name()) {
            return bridge_error_answer(lost_ ? lost_name_text()
                                             : "NATS at " + shown_url(options_.server.url) + " did not confirm that this bridge still goes by " +
                                                   options_.host);
        }
        const std::string subject = message_subject(request.host, options_.host);
        const auto token = random_hex(kTokenBytes);
        if (!token) return bridge_error_answer("the message could not be made: " + token.error());
        const std::string receipt = receipt_subject(options_.host, request.host, *token);
        // The receipt is subscribed to before the message can be taken.
        natsSubscription* raw_receipts = nullptr;
        natsStatus status = natsConnection_SubscribeSync(&raw_receipts, connection_.get(), receipt.c_str());
        const Subscription receipts(raw_receipts);
        natsMsg* raw_message = nullptr;
        if (status == NATS_OK) {
            status = natsMsg_Create(&raw_message, subject.c_str(), nullptr, payload.data(), static_cast<int>(payload.size()));
        }
        const Message outgoing(raw_message);
        if (status == NATS_OK) status = natsMsgHeader_Set(outgoing.get(), RECEIPT_HEADER, receipt.c_str());
        if (status != NATS_OK) return bridge_error_answer("the message could not be made: " + nats_status_text(status));
        // The sender's id (a retry gives the same again), so that NATS stores the message once.
        const auto id = request.id ? std::expected<std::string, std::string>(*request.id) : random_hex(kTokenBytes);
        if (!id) return bridge_error_answer("the message could not be made: " + id.error());
        jsPubOptions publish;
        jsPubOptions_Init(&publish);
        publish.MsgId = id->c_str();
        publish.MaxWait = milliseconds(options_.limits.publish);
        jsPubAck* raw_ack = nullptr;
        jsErrCode js_error = static_cast<jsErrCode>(0);
        status = js_PublishMsg(&raw_ack, js_.get(), outgoing.get(), &publish, &js_error);
        const NatsHandle<jsPubAck, jsPubAck_Destroy> ack(raw_ack);
        if (status != NATS_OK) {
            // The server said no (a limit, no stream for the subject): nothing was stored. Any other
            // failure came after the message was written to the connection, which may have carried it.
            if (js_error != 0 || status == NATS_NO_RESPONDERS) {
                return bridge_error_answer("not stored by NATS: " + nats_status_text(status));
            }
            return bridge_status_answer(RemoteStatus::Unconfirmed);
        }
        if (ack->Duplicate) return bridge_status_answer(RemoteStatus::AlreadyStored);
        if (!looked) present = presence_.present(request.host);
        if (present == false) return bridge_status_answer(RemoteStatus::Waiting);
        natsMsg* raw_reply = nullptr;
        status = natsSubscription_NextMsg(&raw_reply, receipts.get(), milliseconds(options_.limits.receipt));
        const Message reply(raw_reply);
        if (status != NATS_OK) return bridge_status_answer(RemoteStatus::Waiting);  // stored for its host
        const auto said = parse_status_answer(std::string_view(natsMsg_GetData(reply.get()),
                                                               static_cast<std::size_t>(natsMsg_GetDataLength(reply.get()))));
        // A receipt says what became of the message there, no more.
        if (said == RemoteStatus::Sent || said == RemoteStatus::Queued || said == RemoteStatus::NoPerch) {
            return bridge_status_answer(*said);
        }
        return bridge_status_answer(RemoteStatus::Waiting);
    }

    // A message taken from NATS, until it is acknowledged (or given back, or dropped): said to be in
    // progress all that time, waiting for its agent's turn as well as while it is handed over.
    struct Taken {
        Message message;
        BridgeMessageView decoded;  // its text in the message's payload, there until finish()
        // What NATS says of it, read once: its place in the stream, how many times it was offered
        // (this time included), and when it was stored (absent when NATS said nothing).
        std::uint64_t sequence = 0;
        std::int64_t offered = 1;
        std::optional<std::chrono::system_clock::time_point> stored;
        std::unique_ptr<InProgress::Held> held;
    };

    // One message for this host: read whole (dropped whole when it is not as a bridge writes it),
    // then queued for its agent's delivery.
    void take(Message message) {
        natsMsg* raw = message.get();
        auto taken = std::make_shared<Taken>();
        jsMsgMetaData* raw_meta = nullptr;
        if (natsMsg_GetMetaData(&raw_meta, raw) == NATS_OK) {
            const NatsHandle<jsMsgMetaData, jsMsgMetaData_Destroy> meta(raw_meta);
            taken->sequence = meta->Sequence.Stream;
            taken->offered = static_cast<std::int64_t>(meta->NumDelivered);
            taken->stored = std::chrono::system_clock::time_point(std::chrono::nanoseconds(meta->Timestamp));
        }
        {
            // A copy NATS offers again while the first still waits for its turn (it was not said to be
            // in progress in time) is the first's, known by its place in the stream before it is read:
            // only the first is delivered, and acknowledged.
            const std::lock_guard lock(taken_mutex_);
            if (!taken_sequences_.insert(taken->sequence).second) return;
        }
        const std::string_view payload(natsMsg_GetData(raw), static_cast<std::size_t>(natsMsg_GetDataLength(raw)));
        const char* subject = natsMsg_GetSubject(raw);
        auto decoded = decode_bridge_message_view(subject == nullptr ? "" : subject, payload);
        if (!decoded) {
            say_("dropped a message on " + std::string(subject == nullptr ? "" : subject) + ": " + decoded.error());
            {
                const std::lock_guard lock(taken_mutex_);
                taken_sequences_.erase(taken->sequence);
            }
            (void)natsMsg_Term(raw, nullptr);
            return;
        }
        const std::string agent = decoded->to;
        taken->decoded = std::move(*decoded);
        taken->held = std::make_unique<InProgress::Held>(in_progress_, raw);
        taken->message = std::move(message);
        deliveries_->add(agent, payload.size(), [this, taken] { deliver(*taken); }, [this, taken] {
            finish(*taken, [&](natsMsg* held) { (void)natsMsg_Nak(held, nullptr); });
        });
    }

    // Its agent's turn: into its hands or spool, then acknowledged.
    void deliver(Taken& taken) {
        natsMsg* raw = taken.message.get();
        const BridgeMessageView& decoded = taken.decoded;
        const std::string subject = natsMsg_GetSubject(raw) == nullptr ? "" : natsMsg_GetSubject(raw);
        const auto drop = [&](const std::string& why) {
            say_("dropped a message on " + subject + ": " + why);
            finish(taken, [](natsMsg* held) { (void)natsMsg_Term(held, nullptr); });
        };
        if (!holds_name()) return finish(taken, [](natsMsg* held) { (void)natsMsg_Nak(held, nullptr); });
        const auto checked = check_message(options_.home, decoded.to, decoded.from, decoded.text);
        if (!checked) return drop(checked.error().message);
        if (checked->check == MessageCheck::EmptyMessage) return drop("the text is empty");
        if (checked->check == MessageCheck::NoPerch || checked->remote) {
            send_receipt(raw, RemoteStatus::NoPerch);
            return drop("no agent " + decoded.to + " here (from " + decoded.from + ")");
        }
        // A ring's question names its asker once nobody waits on the ring's own id any more: when it
        // goes to a spool, or was stored longer ago than its sender waits for the receipt.
        std::string from = decoded.from;
        if (decoded.caller && (!checked->live || stored_long_ago(taken))) from = *decoded.caller;
        const auto delivered = deliver_message(options_.home, checked->id, from, checked->text);
        if (!delivered) {
            const std::int64_t tries = taken.offered;
            if (tries >= consumer_.max_deliver) {
                return drop("this home could not take it in " + std::to_string(tries) + " tries, the last: " + delivered.error().message);
            }
            const auto delay = bridge_retry_delay(tries);
            say_("cannot deliver a message for " + decoded.to + " (trying again in " + std::to_string(delay.count() / 1000) +
                 " s): " + delivered.error().message);
            return finish(taken, [&](natsMsg* held) { (void)natsMsg_NakWithDelay(held, delay.count(), nullptr); });
        }
        send_receipt(raw, *delivered == Delivery::Tcp ? RemoteStatus::Sent : RemoteStatus::Queued);
        finish(taken, [](natsMsg* held) {
            jsErrCode js_error = static_cast<jsErrCode>(0);
            (void)natsMsg_AckSync(held, nullptr, &js_error);
        });
    }

    // Ends what was taken with `answer` (its acknowledgement, or what else NATS is told), once it is
    // no longer said to be in progress, and lets a copy of it be taken again.
    void finish(Taken& taken, const std::function<void(natsMsg*)>& answer) {
        taken.held.reset();
        answer(taken.message.get());
        taken.message.reset();
        const std::lock_guard lock(taken_mutex_);
        taken_sequences_.erase(taken.sequence);
    }

    bool stored_long_ago(const Taken& taken) const {
        return !taken.stored || taken.offered > 1 || std::chrono::system_clock::now() - *taken.stored > options_.limits.receipt;
    }

    void send_receipt(natsMsg* raw, RemoteStatus status) {
        const char* subject = nullptr;
        if (natsMsgHeader_Get(raw, RECEIPT_HEADER, &subject) != NATS_OK || subject == nullptr) return;
        // A receipt goes nowhere else, whatever a message says: to the machine it came from, as this one.
        const char* from = natsMsg_GetSubject(raw);
        const auto origin = subject_origin(from == nullptr ? "" : from);
        if (!origin || !is_receipt_subject(subject, *origin, options_.host)) return;
        const std::string line = bridge_status_answer(status);
        (void)natsConnection_Publish(connection_.get(), subject, line.data(), static_cast<int>(line.size()));
    }

    const BridgeRunOptions& options_;
    const std::string mark_;
    const BridgeSay& say_;
    std::uintptr_t events_ = 0;  // this bridge's number among the connection callbacks' (ConnectionEvents)
    NatsConnection connection_;
    JsContext js_;
    Presence presence_;
    Subscription pull_;
    ConsumerFacts consumer_{BRIDGE_ACK_WAIT, BRIDGE_MAX_DELIVER};  // as the consumer is on the server
    InProgress in_progress_;
    std::mutex known_mutex_;
    std::map<std::string, Clock::time_point> known_;  // machines known to have joined, and when they were
    std::mutex taken_mutex_;
    std::set<std::uint64_t> taken_sequences_;  // of the messages taken and not yet finished
    // Last: it ends first, while what its deliveries answer through is still there.
    std::unique_ptr<DeliveryQueue> deliveries_ = std::make_unique<DeliveryQueue>(kDeliveryThreads);
};

// Writes the presence again whenever the agents online here change, and every third of its time to
// live as a heartbeat, until told to stop. It looks every kPresenceLook: another machine's `owl list
// --hosts` shows an agent that came or went within that and a write. The time to live is the
// bucket's, known only once the bridge is set up (and again after each setting up).
class PresenceKeeper {
public:
    explicit PresenceKeeper(Bridge& bridge)
        : thread_([this, &bridge] {
              std::unique_lock lock(mutex_);
              auto written = Clock::now();
              while (!stopping_) {
                  woken_.wait_for(lock, kPresenceLook, [this] { return stopping_; });
                  if (stopping_) break;
                  if (!bridge.ready_) continue;
                  lock.unlock();
                  const std::string now = bridge.presence_now();
                  if (now != bridge.presence_written() || Clock::now() - written >= bridge.presence_refresh_interval()) {
                      bridge.refresh_presence(now);
                      written = Clock::now();
                  }
                  lock.lock();
              }
          }) {}
    ~PresenceKeeper() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        woken_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable woken_;
    bool stopping_ = false;
    std::jthread thread_;
};

}  // namespace

Result<void> run_bridge(const BridgeRunOptions& options, const BridgeSay& say, const std::function<bool()>& should_stop) {
    std::mutex say_mutex;
    const BridgeSay said = [&](std::string_view line) {
        const std::lock_guard lock(say_mutex);
        say(line);
    };
    const auto lock_path = bridge_lock_path(options.home);
    if (const auto error = create_private_directories(lock_path.parent_path())) {
        return fail(ErrorCode::Storage, "cannot make " + path_display(lock_path.parent_path()) + ": " + error_text(error));
    }
    auto lock = FileLock::try_lock(lock_path);
    if (!lock) return fail(ErrorCode::Storage, "cannot open " + path_display(lock_path) + ": " + lock.error());
    if (!*lock) {
        const auto running = running_bridge(options.home);
        return fail(ErrorCode::PerchHeld, "a bridge runs for this home already" +
                                              (running ? " (pid " + std::to_string(running->pid) + ", host " + running->host + ")"
                                                       : std::string()));
    }
    const auto mark = home_mark(options.home);
    if (!mark) return fail(ErrorCode::Storage, mark.error());

    Bridge bridge(options, *mark, said);
    // The door opens first: while the server is away, owl hears that from the bridge itself.
    auto door = BridgeDoor::open([&bridge](const BridgeRequestHead& request, std::string_view text) {
        return bridge.answer(request, text);
    }, [&said](const std::string& line) { said("bridge: " + line); });
    if (!door) return fail(ErrorCode::System, door.error());
    if (auto written = (*lock)->write(bridge_endpoint_text({current_process_id(), options.host, (*door)->address()})); !written) {
        return fail(ErrorCode::Storage, "cannot write " + path_display(lock_path) + ": " + written.error());
    }
    const auto connected = bridge.connect(should_stop);
    if (!connected || !*connected) {
        (void)(*lock)->write("");
        door->reset();
        if (!connected) return std::unexpected(connected.error());
        return {};  // stopped while the server was away: nothing was taken yet
    }
    Result<void> outcome;
    {
        PresenceKeeper presence(bridge);
        while (!should_stop()) {
            if (bridge.lost_) {
                outcome = fail(ErrorCode::PerchHeld, bridge.lost_name_text());
                break;
            }
            if (!bridge.ready_) {
                if (bridge.connected()) {
                    bridge.reconnected_ = false;  // what it is connected to now is what it verifies
                    const auto set_up = bridge.set_up();
                    if (!set_up) {
                        outcome = std::unexpected(set_up.error());
                        break;
                    }
                    if (*set_up) {
                        bridge.ready_ = true;
                        said("bridge: " + options.host + " joined through " + shown_url(options.server.url));
                        continue;
                    }
                }
                std::this_thread::sleep_for(kSetUpRetry);
                continue;
            }
            if (bridge.reconnected_.exchange(false)) {
                bridge.ready_ = false;
                continue;
            }
            if (!bridge.receive_some()) bridge.ready_ = false;
        }
    }
    // Owl on this machine stops finding the bridge before it lets go of NATS.
    (void)(*lock)->write("");
    door->reset();
    bridge.withdraw_presence();
    bridge.close();
    return outcome;
}

}  // namespace kiv

#endif
