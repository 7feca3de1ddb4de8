#include "platform/process_tree.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

#include "platform/proc_file_posix.h"
#include "platform/shepherd_posix.h"

namespace kiv {
namespace {

struct StatLine {
    std::string name;
    std::uint32_t parent = 0;
    std::uint64_t start = 0;  // clock ticks from boot
};

// /proc/PID/stat: "PID (NAME) STATE PPID ... STARTTIME ...". The name may hold anything, spaces and
// parentheses included: the last ")" ends it.
std::optional<StatLine> read_stat(std::uint32_t pid) {
    const std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
    const std::size_t open = text.find('(');
    const std::size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    StatLine line;
    line.name = text.substr(open + 1, close - open - 1);
    std::ranges::transform(line.name, line.name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // After the name: field 3 (state), 4 (parent), ..., 22 (start time).
    std::size_t at = close + 2;
    for (int field = 3; field <= 22 && at < text.size(); ++field) {
        const std::size_t end = std::min(text.find(' ', at), text.size());
        if (field == 4) std::from_chars(text.data() + at, text.data() + end, line.parent);
        if (field == 22) std::from_chars(text.data() + at, text.data() + end, line.start);
        at = end + 1;
    }
    return line;
}

}  // namespace

std::vector<AncestorProcess> process_ancestors(std::size_t limit) {
    std::vector<AncestorProcess> ancestors;
    auto self = read_stat(static_cast<std::uint32_t>(::getpid()));
    if (!self) return ancestors;
    std::uint32_t parent = self->parent;
    std::uint64_t child_start = self->start;
    while (parent != 0 && ancestors.size() < limit) {
        const auto line = read_stat(parent);
        // A parent that started after its child is a later process given an ended parent's id.
        if (!line || line->start > child_start) break;
        // A shepherd stands between a program the library started and the process that started it.
        if (line->name != SHEPHERD_PROCESS_NAME) ancestors.push_back({parent, line->name});
        child_start = line->start;
        parent = line->parent;
    }
    return ancestors;
}

}  // namespace kiv
