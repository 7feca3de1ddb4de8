#include "kiv/retry.h"

#include <algorithm>
#include <filesystem>

#include "kiv/ids.h"
#include "platform/file_access.h"
#include "store/files.h"
#include "store/held_frames.h"
#include "store/parked.h"
#include "store/perch_discovery.h"
#include "store/perch_path.h"
#include "store/spool.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// Hands back what is parked in one perch's spool, and takes in what it holds aside (messages whose
// sender's account could not be told); a perch without a spool has neither, and none is made.
Result<std::int64_t> retry_in(const std::string& id, const fs::path& perch) {
    if (!path_exists(perch / "spool.db")) return 0;
    const auto unparked = unpark_messages(perch);
    if (!unparked) return fail(ErrorCode::Storage, "cannot hand back the parked messages of " + id + ": " + unparked.error().text());
    const auto taken_in = take_in_held_frames(perch);
    if (!taken_in) {
        return fail(ErrorCode::Storage, "cannot take in the messages held aside for " + id + ": " + taken_in.error().text());
    }
    if (*taken_in > 0) (void)create_empty_file(perch / ".has-messages");
    return *unparked + *taken_in;
}

}  // namespace

Result<RetryOutcome> retry_parked(std::optional<std::string_view> id) {
    return retry_parked(environment_home(), id);
}

Result<RetryOutcome> retry_parked(const Home& home, std::optional<std::string_view> id) {
    RetryOutcome outcome;
    if (id) {
        if (auto problem = new_id_problem(*id)) return fail(ErrorCode::InvalidInput, std::move(*problem));
        const fs::path perch = home.perch(*id);
        if (!directory_exists(perch)) return fail(ErrorCode::NoPerch, "no perch named " + std::string(*id));
        const auto count = retry_in(std::string(*id), perch);
        if (!count) return std::unexpected(count.error());
        if (*count > 0) outcome.retried.push_back({std::string(*id), *count});
        return outcome;
    }
    for (const NamedPerch& named : every_spool_perch(home)) {
        const auto count = retry_in(named.id, named.perch);
        if (!count) return std::unexpected(count.error());
        if (*count > 0) outcome.retried.push_back({named.id, *count});
    }
    std::ranges::sort(outcome.retried, {}, &RetriedPerch::id);
    return outcome;
}

}  // namespace kiv
