#pragma once

// The bridges' presence bucket as one bridge uses it: its own name, owned rather than only looked
// at, and the other machines' entries. Only in builds with the NATS client.
//
// The name is taken with a write that succeeds only where no entry is (or the entry is this home's:
// a bridge restarted for its home takes its name back), kept with writes that succeed only while the
// entry is still the revision this bridge wrote last, and given up with a delete of that revision
// alone. A bridge that finds another home's entry where its own was (it was away past the bucket's
// time to live, and another home took the name) has lost the name: it must stop serving it. While
// it serves, its hold is good for half the time to live after it was last confirmed; past that (a
// process that was suspended, a machine that slept) it is confirmed again before the bridge acts on it.

#ifdef KIV_HAVE_NATS

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nats/nats.h>

#include "bridge/nats_handle.h"
#include "kiv/outcomes.h"

namespace kiv {

enum class NameHold {
    Held,     // this bridge owns the name, confirmed just now (or within the hold's life)
    NotNow,   // the bucket could not be used (the server is away): nothing is known
    Refused,  // another home's bridge owns the name; this bridge never held it
    Lost,     // this bridge held the name, and another home's bridge owns it now
};

// What a write of this name's entry found: with NotNow, the status of the call that failed.
struct HoldResult {
    NameHold hold;
    natsStatus status = NATS_OK;
};

class Presence {
public:
    Presence(std::string host, std::string home_mark) : host_(std::move(host)), mark_(std::move(home_mark)) {}
    Presence(const Presence&) = delete;
    Presence& operator=(const Presence&) = delete;

    // The bucket to use from now on, the JetStream context it was bound with, and its time to live.
    // The context's owner destroys it (and the connection under it) only after detach(), which
    // returns once no read of the bucket goes through it any more.
    void attach(kvStore* bucket, jsCtx* js, std::chrono::nanoseconds ttl);
    void detach();

    // Writes `value` as this name's entry: the first time with a create-only write (or, over this
    // home's own entry, a write of its revision), then only over the revision written last.
    HoldResult hold(const std::string& value);
    // Whether the name is still this bridge's: at once while the hold was confirmed within half the
    // time to live, otherwise by writing the entry `value` gives again (hold()).
    NameHold confirm(const std::function<std::string()>& value);
    // How often a bridge writes its entry again: a third of the bucket's time to live.
    std::chrono::nanoseconds refresh_interval();
    // The value this bridge wrote last as its entry ("" before it held the name).
    std::string written();
    // Deletes this name's entry if it is still the revision this bridge wrote; a bridge that never
    // held the name (refused it) deletes nothing.
    void withdraw();

    // Whether `host` has its entry now; absent when the bucket cannot be read. Read, like hosts(),
    // outside the lock, so that confirm() (asked before every delivery and send) does not wait for
    // the server's answer.
    std::optional<bool> present(const std::string& host);
    // The machines whose entries are there now, each with its agents (entries that are not as a
    // bridge writes them are left out). Read as the stream's subjects and each one's last entry:
    // the client's own listing of keys would make a consumer of the bucket, which a machine's user
    // may not (nor delete one).
    std::vector<HostEntry> hosts();

private:
    class Reading;

    HoldResult hold_locked(const std::string& value);

    const std::string host_;
    const std::string mark_;
    std::mutex mutex_;
    std::shared_ptr<kvStore> bucket_;  // shared with the reads under way, which may outlive its attach()
    jsCtx* js_ = nullptr;
    int readings_ = 0;  // reads under way outside the lock (Reading)
    std::condition_variable reading_done_;
    std::chrono::nanoseconds ttl_{0};
    std::uint64_t revision_ = 0;  // of this bridge's last entry; 0: none written
    std::string written_;
    std::chrono::system_clock::time_point confirmed_{};  // the wall clock goes on while a machine sleeps
};

}  // namespace kiv

#endif
