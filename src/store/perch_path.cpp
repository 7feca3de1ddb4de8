#include "store/perch_path.h"

#include <algorithm>

#include "kiv/home.h"
#include "platform/path_text.h"
#include "store/files.h"

namespace kiv {
namespace {

constexpr std::string_view kWorkerMark = "-w";
constexpr std::string_view kPsycheSuffix = "-psyche";  // as is_psyche_id (kiv/ids.h) has it

// The parent named by a worker or psyche id (the worker test first).
std::string_view parent_from_id(std::string_view id) {
    // The last mark is the cut, so a worker id fox-w1-w2 has the parent fox-w1.
    if (is_worker_id(id)) return id.substr(0, id.rfind(kWorkerMark));
    // Nothing checks the suffix here, so callers must have tested the id: fox-psyche has 10
    // characters, less 7 leaves fox.
    return id.substr(0, id.size() - kPsycheSuffix.size());
}

std::filesystem::path nested_perch_path_in(const std::filesystem::path& owlery, std::string_view parent,
                                           std::string_view id) {
    return owlery / path_from_utf8(parent) / "nested" / path_from_utf8(id);
}

}  // namespace

std::filesystem::path flat_perch_path(const Home& home, std::string_view id) {
    return home.flat_perch(id);
}

std::filesystem::path flat_perch_path(std::string_view id) {
    return owlery_dir() / path_from_utf8(id);
}

std::filesystem::path nested_perch_path(std::string_view parent, std::string_view id) {
    return nested_perch_path_in(owlery_dir(), parent, id);
}

std::filesystem::path perch_path_in(const std::filesystem::path& owlery, std::string_view id) {
    if (is_worker_id(id) || is_psyche_id(id)) return nested_perch_path_in(owlery, parent_from_id(id), id);
    return owlery / path_from_utf8(id);
}

std::filesystem::path perch_path(const Home& home, std::string_view id, std::optional<std::string_view> parent) {
    if (parent && (is_worker_id(id) || is_psyche_id(id))) return nested_perch_path_in(home.owlery(), *parent, id);
    return perch_path_in(home.owlery(), id);
}

std::filesystem::path perch_path(std::string_view id, std::optional<std::string_view> parent) {
    // A given parent overrides the one in the id, but is ignored for an id of neither kind.
    if (parent && (is_worker_id(id) || is_psyche_id(id))) return nested_perch_path(*parent, id);
    return perch_path_in(owlery_dir(), id);
}

std::filesystem::path perch_path_of_name(const std::filesystem::path& owlery, const std::filesystem::path& name) {
    if (const auto id = path_to_utf8(name)) return perch_path_in(owlery, *id);
    // A name that is not valid Unicode cannot be tested as an id, so it stays flat with its own
    // bytes.
    return owlery / name;
}

std::string owlery_spelling(const Home& home, std::string_view id) {
    if (!is_single_path_component(id)) return std::string(id);
    auto stored = path_to_utf8(stored_name(home.flat_perch(id)));
    return stored ? std::move(*stored) : std::string(id);
}

std::string owlery_spelling(std::string_view id) {
    return owlery_spelling(environment_home(), id);
}

// Always the flat place, even for a worker or psyche id, unlike perch_path.
std::filesystem::path ready_path(std::string_view id) {
    return flat_perch_path(id) / "ready";
}

std::filesystem::path perch_info_path(std::string_view id) {
    return flat_perch_path(id) / "info.json";
}

}  // namespace kiv
