#include "platform/host_name.h"

#include <unistd.h>

#include <climits>

#include "platform/text.h"

namespace kiv {

std::optional<std::string> host_name() {
    char buffer[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buffer, sizeof(buffer) - 1) != 0) return std::nullopt;
    std::string name(trim_white_space(to_valid_utf8(buffer)));
    if (name.empty()) return std::nullopt;
    return name;
}

}  // namespace kiv
