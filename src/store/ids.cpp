#include "kiv/ids.h"

#include <algorithm>

#include "platform/path_text.h"

namespace kiv {
namespace {

constexpr std::string_view kWorkerMark = "-w";
constexpr std::string_view kPsycheSuffix = "-psyche";

}  // namespace

bool is_single_path_component(std::string_view id) {
    return !id.empty() && id != "." && id != ".." &&
           id.find_first_of(std::string_view("\\/:\0", 4)) == std::string_view::npos && name_is_kept_as_is(id);
}

bool is_worker_id(std::string_view id) {
    const std::size_t mark = id.rfind(kWorkerMark);
    if (mark == std::string_view::npos || mark == 0) return false;
    const std::string_view digits = id.substr(mark + kWorkerMark.size());
    return !digits.empty() && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_psyche_id(std::string_view id) {
    return id.size() > kPsycheSuffix.size() && id.ends_with(kPsycheSuffix);
}

bool is_plain_id_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

std::optional<std::string> new_id_problem(std::string_view id) {
    const std::string rule = "an agent id is letters, digits, \".\", \"_\" and \"-\", at most " + std::to_string(MAX_NEW_ID) +
                             " bytes, not starting with \"-\" or \".\", not ending with \".\", and not a device name "
                             "(CON, NUL, COM1...)";
    // Windows drops a trailing dot from a name ("scout." opens "scout"): such an id would be another's.
    const bool plain = !id.empty() && id.size() <= MAX_NEW_ID && id.front() != '-' && id.front() != '.' &&
                       id.back() != '.' && std::ranges::all_of(id, is_plain_id_character);
    if (!plain) return "invalid id '" + std::string(id) + "': " + rule;
    // Windows takes these names, with any extension and in any case, for devices, whatever the
    // directory. (A trailing space is no plain character, so it is refused above.)
    std::string stem(id.substr(0, id.find('.')));
    for (char& c : stem) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    const bool device = stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" ||
                        ((stem.starts_with("COM") || stem.starts_with("LPT")) && stem.size() == 4 && stem[3] >= '1' &&
                         stem[3] <= '9');
    if (device) return "invalid id '" + std::string(id) + "': " + rule;
    return std::nullopt;
}

std::optional<std::string> group_name_problem(std::string_view name) {
    auto problem = new_id_problem(name);
    if (problem) problem->replace(0, std::string_view("invalid id").size(), "invalid group name");
    return problem;
}

}  // namespace kiv
