#include "kiv/whoami.h"

#include "platform/env.h"
#include "store/liveness.h"
#include "store/perch_discovery.h"
#include "store/perch_path.h"

namespace kiv {

Result<WhoamiOutcome> whoami_result() {
    const auto id = env_var("OWL");
    if (!id || id->empty()) return fail(ErrorCode::InvalidInput, std::string("OWL is not set: it names the agent you are"));
    if (!is_single_path_component(*id)) {
        return fail(ErrorCode::InvalidInput, "OWL is not a valid agent id: an id must be a single path component");
    }
    return WhoamiOutcome{*id, perch_is_live(perch_path(*id))};
}

}  // namespace kiv
