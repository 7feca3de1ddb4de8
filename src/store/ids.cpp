#include "kiv/ids.h"

#include <algorithm>

#include "kiv/remote_target.h"
#include "platform/path_text.h"

namespace kiv {
namespace {

constexpr std::string_view kWorkerMark = "-w";
constexpr std::string_view kPsycheSuffix = "-psyche";
// The most of the sender's id that names a ring's temporary perch: its name must fit every file
// system whatever the sender's length.
constexpr std::size_t kSenderPartOfRingId = 32;

bool all_digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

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

std::string ring_id_prefix(std::string_view from) {
    std::string base;
    for (const char c : from) {
        if (base.size() == kSenderPartOfRingId) break;
        if (is_plain_id_character(c)) base.push_back(c);
    }
    // "owl" first where the id would break the rule for ids kiv creates (a start it cannot have, or
    // a name that Windows takes for a device, "nul.bot").
    if (base.empty() || new_id_problem(base + "-ring-0-0")) base.insert(0, "owl");
    return base + "-ring-";
}

bool is_ring_reply_id(std::string_view id) {
    // A ring's question from another machine names it after the id: "boss-ring-4242-0@laptop".
    if (const auto remote = remote_target(id)) id = id.substr(0, remote->id.size());
    const std::size_t marker = id.rfind("-ring-");
    if (marker == std::string_view::npos || marker == 0) return false;
    const std::string_view numbers = id.substr(marker + 6);
    const std::size_t dash = numbers.find('-');
    return dash != std::string_view::npos && all_digits(numbers.substr(0, dash)) && all_digits(numbers.substr(dash + 1));
}

}  // namespace kiv
