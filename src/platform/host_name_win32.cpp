#include "platform/host_name.h"

#include "platform/subprocess.h"
#include "platform/text.h"

namespace kiv {

std::optional<std::string> host_name() {
    // The program's own answer, with no time limit: hostname does not wait for anything.
    auto hostname = Subprocess::start("hostname", {}, std::nullopt);
    if (!hostname) return std::nullopt;
    const auto exit = hostname->wait();
    if (!exit || exit->exit_code != 0) return std::nullopt;
    std::string name(trim_white_space(to_valid_utf8(exit->out)));
    if (name.empty()) return std::nullopt;
    return name;
}

}  // namespace kiv
