#include "common/perch_path.h"

#include <algorithm>

#include "common/owlery.h"
#include "platform/path_text.h"

namespace kiv {
namespace {

constexpr std::string_view kWorkerMark = "-w";
constexpr std::string_view kPsycheSuffix = "-psyche";

// The parent named by a worker or psyche id (the worker test first).
std::string_view parent_from_id(std::string_view id) {
    if (is_worker_id(id)) return id.substr(0, id.rfind(kWorkerMark));
    return id.substr(0, id.size() - kPsycheSuffix.size());
}

std::filesystem::path nested_perch_path_in(const std::filesystem::path& owlery, std::string_view parent,
                                           std::string_view id) {
    return owlery / path_from_utf8(parent) / "nested" / path_from_utf8(id);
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

std::filesystem::path perch_path(std::string_view id, std::optional<std::string_view> parent) {
    if (parent && (is_worker_id(id) || is_psyche_id(id))) return nested_perch_path(*parent, id);
    return perch_path_in(owlery_dir(), id);
}

std::filesystem::path perch_path_of_name(const std::filesystem::path& owlery, const std::filesystem::path& name) {
    if (const auto id = path_to_utf8(name)) return perch_path_in(owlery, *id);
    return owlery / name;
}

std::filesystem::path ready_path(std::string_view id) {
    return flat_perch_path(id) / "ready";
}

std::filesystem::path perch_info_path(std::string_view id) {
    return flat_perch_path(id) / "info.json";
}

}  // namespace kiv
