#include "kiv/whoami.h"

#include "platform/env.h"
#include "store/liveness.h"
#include "store/perch_discovery.h"
#include "store/perch_path.h"

namespace kiv {
namespace {

// The agent OWL names, or why it names none; nothing of the home is needed to tell.
Result<std::string> own_id(std::optional<std::string> id) {
    if (!id || id->empty()) return fail(ErrorCode::InvalidInput, std::string("OWL is not set: it names the agent you are"));
    if (!is_single_path_component(*id)) {
        return fail(ErrorCode::InvalidInput, "OWL is not a valid agent id: an id must be a single path component");
    }
    return std::move(*id);
}

}  // namespace

Result<WhoamiOutcome> whoami_result() {
    auto id = own_id(env_var("OWL"));
    if (!id) return std::unexpected(std::move(id.error()));
    return WhoamiOutcome{*id, perch_is_live(perch_path(*id))};
}

Result<WhoamiOutcome> whoami_result(const Home& home) {
    auto id = own_id(home.variable("OWL"));
    if (!id) return std::unexpected(std::move(id.error()));
    return WhoamiOutcome{*id, perch_is_live(home.perch(*id))};
}

}  // namespace kiv
