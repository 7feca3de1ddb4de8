#pragma once

// Retry: hands parked messages back to their agent. A message whose hand-over failed so often that
// the listener stopped trying it (its program kept failing, say) waits in the spool as parked until
// then; once handed back, the agent's listener tries it again as if it had just arrived. Messages a
// listener held aside, because their sender had closed its connection before its account could be
// told, are taken in the same way: the user vouches for them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/errors.h"
#include "kiv/home.h"
#include "kiv/outcomes.h"

namespace kiv {

// One perch whose parked messages were handed back.
struct RetriedPerch {
    std::string id;
    std::int64_t messages = 0;
};

struct RetryOutcome {
    std::vector<RetriedPerch> retried;  // the perches that had parked messages, sorted by id
};

// Hands back the parked messages of agent `id`, or of every agent when `id` is absent. The errors:
// InvalidInput for an id that breaks the id rule, NoPerch for an agent without a perch ("no perch
// named scout"), Storage for a spool that cannot be changed (with every agent, the first such;
// those handed back before it stay so).
Result<RetryOutcome> retry_parked(const Home& home, std::optional<std::string_view> id);
Result<RetryOutcome> retry_parked(std::optional<std::string_view> id);

// {"retried":[{"id":"scout","messages":2}]}
JsonText render_json(const RetryOutcome& outcome);

}  // namespace kiv
