#ifdef KIV_HAVE_NATS

#include "bridge/bridge_presence.h"

#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/bridge.h"
#include "bridge/bridge_settings.h"
#include "delivery/bridge_wire.h"
#include "kiv/remote_target.h"

namespace kiv {
namespace {

using Entry = NatsHandle<kvEntry, kvEntry_Destroy>;

// A presence entry's value as JSON; discarded when it is none.
nlohmann::json entry_value(kvEntry* entry) {
    return nlohmann::json::parse(
        std::string_view(static_cast<const char*>(kvEntry_Value(entry)), static_cast<std::size_t>(kvEntry_ValueLen(entry))), nullptr,
        false);
}

std::string entry_home(kvEntry* entry) {
    const auto value = entry_value(entry);
    if (!value.is_object()) return {};
    const auto home = value.find("home");
    return home != value.end() && home->is_string() ? home->get<std::string>() : std::string();
}

}  // namespace

// The bucket and its JetStream context as one read uses them, outside the lock: its copy of the
// bucket lives on through an attach() of another, and detach() waits until it is done, so that the
// context and the connection it goes through are destroyed only once no read goes through them.
class Presence::Reading {
public:
    explicit Reading(Presence& presence) : presence_(presence) {
        const std::lock_guard lock(presence_.mutex_);
        bucket_ = presence_.bucket_;
        js_ = presence_.js_;
        ++presence_.readings_;
    }
    ~Reading() {
        bucket_.reset();  // before the context it was bound with may go
        const std::lock_guard lock(presence_.mutex_);
        --presence_.readings_;
        presence_.reading_done_.notify_all();  // under the lock: a detach() that returns may end the presence
    }
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;

    kvStore* bucket() const { return bucket_.get(); }
    jsCtx* js() const { return js_; }

private:
    Presence& presence_;
    std::shared_ptr<kvStore> bucket_;
    jsCtx* js_ = nullptr;
};

void Presence::attach(kvStore* bucket, jsCtx* js, std::chrono::nanoseconds ttl) {
    const std::lock_guard lock(mutex_);
    bucket_ = std::shared_ptr<kvStore>(bucket, kvStore_Destroy);
    js_ = js;
    ttl_ = ttl;
}

void Presence::detach() {
    std::unique_lock lock(mutex_);
    bucket_.reset();
    js_ = nullptr;
    reading_done_.wait(lock, [this] { return readings_ == 0; });
}

HoldResult Presence::hold(const std::string& value) {
    const std::lock_guard lock(mutex_);
    return hold_locked(value);
}

NameHold Presence::confirm(const std::function<std::string()>& value) {
    const std::lock_guard lock(mutex_);
    if (revision_ != 0 && std::chrono::system_clock::now() - confirmed_ < ttl_ / 2) return NameHold::Held;
    return hold_locked(value()).hold;
}

std::string Presence::written() {
    const std::lock_guard lock(mutex_);
    return written_;
}

std::chrono::nanoseconds Presence::refresh_interval() {
    const std::lock_guard lock(mutex_);
    return ttl_ / 3;
}

HoldResult Presence::hold_locked(const std::string& value) {
    if (!bucket_) return {NameHold::NotNow, NATS_ILLEGAL_STATE};  // not attached
    const char* key = host_.c_str();
    const int length = static_cast<int>(value.size());
    std::uint64_t revision = 0;
    // Over our own last revision, or where there is no entry: either is refused by the server when
    // the entry is another's, whatever this process believes.
    natsStatus status = revision_ != 0 ? kvStore_Update(&revision, bucket_.get(), key, value.data(), length, revision_)
                                       : kvStore_Create(&revision, bucket_.get(), key, value.data(), length);
    // Only the server's refusal (NATS_ERR, its reason in the answer) says something of the entry:
    // a write that timed out or found no connection says nothing, and is not tried again now.
    if (status != NATS_OK && status != NATS_ERR) return {NameHold::NotNow, status};
    if (status != NATS_OK && revision_ != 0) {
        // Not our revision any more: our entry ran out while we were away (then the name is free,
        // unless another home took it meanwhile), or a write of ours was stored but not confirmed.
        status = kvStore_Create(&revision, bucket_.get(), key, value.data(), length);
        if (status != NATS_OK && status != NATS_ERR) return {NameHold::NotNow, status};
    }
    if (status != NATS_OK) {
        // Whose entry stands in the way decides: this home's (a bridge of ours that was killed, or
        // our own write whose confirmation was lost) is ours to write over.
        kvEntry* raw_entry = nullptr;
        const natsStatus read = kvStore_Get(&raw_entry, bucket_.get(), key);
        const Entry entry(raw_entry);
        if (read != NATS_OK) return {NameHold::NotNow, read};
        if (entry_home(entry.get()) != mark_) {
            const NameHold lost = revision_ != 0 ? NameHold::Lost : NameHold::Refused;
            revision_ = 0;  // never to be withdrawn: the entry is another home's
            return {lost};
        }
        status = kvStore_Update(&revision, bucket_.get(), key, value.data(), length, kvEntry_Revision(entry.get()));
        if (status != NATS_OK) return {NameHold::NotNow, status};
    }
    revision_ = revision;
    written_ = value;
    confirmed_ = std::chrono::system_clock::now();
    return {NameHold::Held};
}

void Presence::withdraw() {
    const std::lock_guard lock(mutex_);
    if (!bucket_ || revision_ == 0) return;
    kvEntry* raw_entry = nullptr;
    if (kvStore_Get(&raw_entry, bucket_.get(), host_.c_str()) != NATS_OK) return;
    const Entry entry(raw_entry);
    // Best effort: an entry left behind runs out with the bucket's time to live.
    if (kvEntry_Revision(entry.get()) == revision_) (void)kvStore_Delete(bucket_.get(), host_.c_str());
    revision_ = 0;
}

std::optional<bool> Presence::present(const std::string& host) {
    const Reading reading(*this);
    if (reading.bucket() == nullptr) return std::nullopt;
    kvEntry* raw_entry = nullptr;
    const natsStatus status = kvStore_Get(&raw_entry, reading.bucket(), host.c_str());
    const Entry entry(raw_entry);
    if (status == NATS_NOT_FOUND) return false;
    if (status != NATS_OK) return std::nullopt;
    return true;
}

std::vector<HostEntry> Presence::hosts() {
    std::vector<HostEntry> found;
    const Reading reading(*this);
    if (reading.bucket() == nullptr) return found;
    const std::string every = std::string(BRIDGE_HOSTS_SUBJECT_PREFIX) + ">";
    jsOptions options;
    jsOptions_Init(&options);
    options.Stream.Info.SubjectsFilter = every.c_str();
    jsStreamInfo* raw_info = nullptr;
    jsErrCode js_error = static_cast<jsErrCode>(0);
    if (js_GetStreamInfo(&raw_info, reading.js(), BRIDGE_HOSTS_STREAM, &options, &js_error) != NATS_OK) return found;
    const NatsHandle<jsStreamInfo, jsStreamInfo_Destroy> info(raw_info);
    const jsStreamStateSubjects* subjects = info->State.Subjects;
    for (int i = 0; subjects != nullptr && i < subjects->Count; ++i) {
        const std::string_view subject = subjects->List[i].Subject;
        if (!subject.starts_with(BRIDGE_HOSTS_SUBJECT_PREFIX)) continue;
        const std::string key(subject.substr(BRIDGE_HOSTS_SUBJECT_PREFIX.size()));
        if (!is_bridge_host_name(key)) continue;
        kvEntry* raw_entry = nullptr;
        if (kvStore_Get(&raw_entry, reading.bucket(), key.c_str()) != NATS_OK) continue;  // deleted, or run out
        const Entry entry(raw_entry);
        const auto value = entry_value(entry.get());
        if (!value.is_object() || !value.contains("agents")) continue;
        found.push_back({key, kvEntry_Created(entry.get()) / 1'000'000'000,
                         read_host_agents(value["agents"]).value_or(std::vector<ListEntry>{})});
    }
    return found;
}

}  // namespace kiv

#endif
