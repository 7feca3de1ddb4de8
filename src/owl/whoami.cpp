#include "kiv/whoami.h"

#include "common/perch_discovery.h"
#include "common/perch_path.h"
#include "platform/env.h"

namespace kiv {

std::expected<WhoamiOutcome, std::string> whoami_result() {
    const auto id = env_var("OWL");
    if (!id || id->empty()) return std::unexpected(std::string("OWL is not set: it names the agent you are"));
    if (!is_single_path_component(*id)) {
        return std::unexpected("OWL is not a valid agent id: an id must be a single path component");
    }
    return WhoamiOutcome{*id, perch_is_live(perch_path(*id))};
}

}  // namespace kiv
