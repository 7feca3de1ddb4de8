/*
 * Lets a reader wait for, list, claim and settle the messages queued in an agent's spool, and
 * clears stale claims and old history there. No state is kept in memory between calls: each one
 * resolves the perch again and works on its spool. A message is read first, then claimed so that
 * one reader has it, then its claim is ended as shown or given back. Overloads without a home
 * forward to their twin with environment_home(). Spool failures come back as ErrorCode::Storage
 * with the store's text appended, while a bad id or an absent perch keeps its own code.
 */
#include "kiv/inbox.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "kiv/listen.h"
#include "platform/dir_watch.h"
#include "store/files.h"
#include "store/history.h"
#include "store/perch_path.h"
#include "store/spool.h"
#include "store/spool_claims.h"
#include "store/unix_time.h"

namespace kiv {
namespace {

// The id is checked before a path is built from it, so one that is not a single component never
// reaches the file system. An absent directory is an error and is not created here, which lets
// callers tell a mistyped agent from an empty inbox.
Result<std::filesystem::path> existing_perch(const Home& home, std::string_view id) {
    if (!is_single_path_component(id)) {
        return std::unexpected(Error{ErrorCode::InvalidInput,
                                          "invalid agent id: an id must be a single path component"});
    }
    auto perch = home.perch(id);
    if (!directory_exists(perch)) {
        return std::unexpected(Error{ErrorCode::NoPerch, "no perch named " + std::string(id)});
    }
    return perch;
}

// How often a wait looks at the marker without being woken: a change the system did not tell of is
// seen by then, and a request to stop too. And how often it reads the spool all the same, for a
// sender whose marker could not be written.
constexpr std::chrono::milliseconds kLookAgain{250};
// Against looks of 250 ms, this comes to about eight looks at the marker for one read that happens
// regardless.
constexpr std::chrono::seconds kReadAgain{2};

// When the spool's marker was last written, absent while there is none. Every sender that queues a
// message writes it anew; looking at it changes nothing in the directory, unlike a read of the
// spool, whose files come and go with each connection and would wake the wait again.
std::optional<std::filesystem::file_time_type> marker_written(const std::filesystem::path& perch) {
    std::error_code error;
    // The overload with an error code does not throw. Any failure counts as no marker, not only an
    // absent file; the timed read in the wait covers that case.
    const auto written = std::filesystem::last_write_time(perch / ".has-messages", error);
    if (error) return std::nullopt;
    return written;
}

// The wait of wait_for_inbox and wait_to_claim_inbox: `keep` turns what was read into what the wait
// returns (an empty list waits on).
Result<std::vector<ReceivedMessage>> wait_for_messages(
    const Home& home, std::string_view id, std::optional<std::size_t> limit, std::chrono::milliseconds timeout,
    const std::function<bool()>& should_stop,
    const std::function<Result<std::vector<ReceivedMessage>>(std::vector<ReceivedMessage>)>& keep) {
    using Clock = std::chrono::steady_clock;
    // A steady clock keeps the wait's length right when the system's time is changed. With a
    // timeout of zero the inbox is still read once, since the deadline is compared only after the
    // first read.
    const auto deadline = Clock::now() + timeout;
    const auto perch = existing_perch(home, id);
    if (!perch) return std::unexpected(perch.error());
    // Opened, and the marker looked at, before the first read: a message that arrives between the
    // read and the wait still wakes it.
    auto watch = DirectoryWatch::open(*perch);
    auto seen = marker_written(*perch);
    auto messages = read_inbox(home, id, limit);
    auto read_again = Clock::now() + kReadAgain;
    for (;;) {
        // keep is called only with something to keep. It may hand back an empty list, when other
        // readers won every message, and the wait then goes on as if nothing had been read.
        if (messages && !messages->empty()) messages = keep(std::move(*messages));
        // An error from the read or from keep ends the wait at once; it is not tried again until
        // the deadline.
        if (!messages || !messages->empty()) return messages;
        const auto now = Clock::now();
        // Running out of time or being told to stop is no error: the result is the empty list.
        // should_stop may be an empty function, and calling one would throw, hence the test before
        // the call.
        if (now >= deadline || (should_stop && should_stop())) return messages;
        // With 100 ms left the wait lasts 100 ms, not 250, so the deadline is not overslept by a
        // whole look.
        const auto next = std::min(deadline, now + kLookAgain);
        // What ended the wait is not examined: the marker and the clock decide below whether to
        // read.
        if (watch) {
            (void)watch->wait_until(next);
        } else {
            std::this_thread::sleep_until(next);  // a directory that cannot be watched is looked at
        }
        // A marker that has vanished is no reason to read, only one with a new time is. Without a
        // read, messages is still the empty list, and the next turn checks the deadline again.
        if (const auto written = marker_written(*perch); (written && written != seen) || Clock::now() >= read_again) {
            // This time was taken before the read that follows. A marker written anew during that
            // read therefore differs from it at the next look and brings another read.
            seen = written;
            read_again = Clock::now() + kReadAgain;
            messages = read_inbox(home, id, limit);
        }
    }
}

}  // namespace

Result<std::vector<ReceivedMessage>> wait_for_inbox(std::string_view id, std::optional<std::size_t> limit, std::chrono::milliseconds timeout, const std::function<bool()>& should_stop) {
    return wait_for_inbox(environment_home(), id, limit, timeout, should_stop);
}

// Claims nothing: two readers waiting at once may both be given the same message, and one that
// means to act on it alone has to claim it afterwards.
Result<std::vector<ReceivedMessage>> wait_for_inbox(const Home& home, std::string_view id, std::optional<std::size_t> limit, std::chrono::milliseconds timeout, const std::function<bool()>& should_stop) {
    return wait_for_messages(home, id, limit, timeout, should_stop,
                             [](std::vector<ReceivedMessage> messages) -> Result<std::vector<ReceivedMessage>> {
                                 return messages;
                             });
}

Result<std::vector<ReceivedMessage>> wait_to_claim_inbox(std::string_view id, std::optional<std::size_t> limit, std::chrono::milliseconds timeout, const std::function<bool()>& should_stop) {
    return wait_to_claim_inbox(environment_home(), id, limit, timeout, should_stop);
}

// What is returned is already claimed, so the caller owes each message an end through
// finish_inbox_claim or finish_inbox_claims.
Result<std::vector<ReceivedMessage>> wait_to_claim_inbox(const Home& home, std::string_view id, std::optional<std::size_t> limit, std::chrono::milliseconds timeout, const std::function<bool()>& should_stop) {
    return wait_for_messages(
        home,
        id, limit, timeout, should_stop,
        [&](std::vector<ReceivedMessage> messages) -> Result<std::vector<ReceivedMessage>> {
            std::vector<std::int64_t> ids;
            // The id can be dereferenced because read_inbox fills it from the spool's row for each
            // message.
            for (const ReceivedMessage& message : messages) ids.push_back(*message.id);
            // If 4, 5 and 6 were read and 4 and 6 won, 5 is dropped and the others keep their
            // order.
            const auto won = claim_several_from_inbox(home, id, ids);
            if (!won) return std::unexpected(won.error());
            // Those another reader claimed first are its own: this wait goes on for the next.
            std::erase_if(messages, [&](const ReceivedMessage& message) { return std::ranges::find(*won, *message.id) == won->end(); });
            return messages;
        });
}

Result<std::vector<ReceivedMessage>> read_inbox(std::string_view id, std::optional<std::size_t> limit) {
    return read_inbox(environment_home(), id, limit);
}

Result<std::vector<ReceivedMessage>> read_inbox(const Home& home, std::string_view id, std::optional<std::size_t> limit) {
    const auto perch = existing_perch(home, id);
    if (!perch) return std::unexpected(perch.error());
    const auto rows = pending_messages(*perch, limit);
    if (!rows) {
        return std::unexpected(Error{ErrorCode::Storage, "cannot read the spool of " + std::string(id) +
                                                                             ": " + rows.error().text()});
    }
    std::vector<ReceivedMessage> messages;
    messages.reserve(rows->size());
    for (const SpoolMessage& row : *rows) {
        messages.push_back({row.id, row.from_id, row.body, MessageVia::Spool, row.created_at});
    }
    return messages;
}

Result<void> release_abandoned_claims(std::string_view id) {
    return release_abandoned_claims(environment_home(), id);
}

Result<void> release_abandoned_claims(const Home& home, std::string_view id) {
    const auto perch = existing_perch(home, id);
    if (!perch) return std::unexpected(perch.error());
    if (auto released = release_stale_claims(*perch); !released) {
        return std::unexpected(Error{ErrorCode::Storage, "cannot read the spool of " + std::string(id) +
                                                                             ": " + released.error().text()});
    }
    return {};
}

Result<void> forget_old_history(std::string_view id) {
    return forget_old_history(environment_home(), id);
}

// The cutoff is the home's present time less the retention: at 1,000,000 with a retention of
// 86,400 it is 913,600. A retention that cannot be had returns its error before anything is
// forgotten.
Result<void> forget_old_history(const Home& home, std::string_view id) {
    const auto perch = existing_perch(home, id);
    if (!perch) return std::unexpected(perch.error());
    const auto retention = history_retention(home);
    if (!retention) return std::unexpected(retention.error());
    if (auto forgotten = forget_history_before(*perch, home.unix_now() - retention->count()); !forgotten) {
        return std::unexpected(Error{ErrorCode::Storage, "cannot forget the old history of " + std::string(id) +
                                                             ": " + forgotten.error().text()});
    }
    return {};
}

Result<bool> take_from_inbox(std::string_view id, std::int64_t message_id) {
    return take_from_inbox(environment_home(), id, message_id);
}

Result<bool> take_from_inbox(const Home& home, std::string_view id, std::int64_t message_id) {
    const auto claimed = claim_from_inbox(home, id, message_id);
    // Passes on both an error and a plain false, which means the claim was not won; only a won
    // claim goes on to be marked.
    if (!claimed || !*claimed) return claimed;
    if (auto taken = finish_inbox_claim(home, id, message_id, true); !taken) return std::unexpected(taken.error());
    return true;
}

Result<bool> claim_from_inbox(std::string_view id, std::int64_t message_id) {
    return claim_from_inbox(environment_home(), id, message_id);
}

Result<bool> claim_from_inbox(const Home& home, std::string_view id, std::int64_t message_id) {
    const auto perch = existing_perch(home, id);
    if (!perch) return std::unexpected(perch.error());
    const auto claimed = claim_message(*perch, message_id);
    // Tests for an error, not for a lost claim: the bool inside is returned as it is, and callers
    // must look at both.
    if (!claimed) {
        return std::unexpected(Error{ErrorCode::Storage, "cannot take message " +
                                                                            std::to_string(message_id) + ": " +
                                                                            claimed.error().text()});
    }
    return *claimed;
}

Result<void> finish_inbox_claim(std::string_view id, std::int64_t message_id, bool shown) {
    return finish_inbox_claim(environment_home(), id, message_id, shown);
}

// With shown the claim is finished; without it the claim is released, so the message is given
// back.
Result<void> finish_inbox_claim(const Home& home, std::string_view id, std::int64_t message_id, bool shown) {
    const auto perch = existing_perch(home, id);
    if (!perch) return std::unexpected(perch.error());
    const auto ended = shown ? finish_claim(*perch, message_id) : release_claim(*perch, message_id, false);
    if (!ended) {
        return std::unexpected(Error{ErrorCode::Storage, "cannot mark message " +
                                                                            std::to_string(message_id) + " delivered: " +
                                                                            ended.error().text()});
    }
    return {};
}

Result<std::vector<std::int64_t>> claim_several_from_inbox(std::string_view id, const std::vector<std::int64_t>& message_ids) {
    return claim_several_from_inbox(environment_home(), id, message_ids);
}

// The ids returned may be fewer than those asked for, and only they belong to the caller.
Result<std::vector<std::int64_t>> claim_several_from_inbox(const Home& home, std::string_view id, const std::vector<std::int64_t>& message_ids) {
    const auto perch = existing_perch(home, id);
    if (!perch) return std::unexpected(perch.error());
    auto claimed = claim_messages(*perch, message_ids);
    if (!claimed) return std::unexpected(Error{ErrorCode::Storage, "cannot take messages: " + claimed.error().text()});
    // Moved because the dereferenced result is an lvalue, which would otherwise be copied.
    return std::move(*claimed);
}

Result<void> finish_inbox_claims(std::string_view id, const std::vector<std::int64_t>& message_ids, bool shown) {
    return finish_inbox_claims(environment_home(), id, message_ids, shown);
}

// One value of shown holds for the whole list. If 4 and 6 were shown and 5 was not, that takes two
// calls: {4, 6} with true and {5} with false.
Result<void> finish_inbox_claims(const Home& home, std::string_view id, const std::vector<std::int64_t>& message_ids, bool shown) {
    const auto perch = existing_perch(home, id);
    if (!perch) return std::unexpected(perch.error());
    if (const auto ended = end_claims(*perch, message_ids, shown); !ended) {
        return std::unexpected(Error{ErrorCode::Storage, std::string(shown ? "cannot mark messages delivered: "
                                                                           : "cannot give messages back: ") +
                                                             ended.error().text()});
    }
    return {};
}

}  // namespace kiv
