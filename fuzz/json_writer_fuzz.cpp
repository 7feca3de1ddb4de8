// The JSON writer on records built from arbitrary bytes: every rendered text parses back with
// nlohmann/json to the same values (texts that are not UTF-8 come back as valid UTF-8).

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "kiv/outcomes.h"
#include "platform/text.h"

namespace {

// The text as it must come back: itself when it is UTF-8, else some valid UTF-8.
bool same_text(const nlohmann::json& value, const std::string& original) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return kiv::is_valid_utf8(original) ? text == original : kiv::is_valid_utf8(text);
}

nlohmann::json parsed(const kiv::JsonText& text) {
    if (!text) __builtin_trap();
    return nlohmann::json::parse(*text);  // throws, and so fails the run, on text that is not JSON
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string id = input.ConsumeRandomLengthString(64);
    const std::string state = input.ConsumeRandomLengthString(16);
    const std::uint64_t pending = input.ConsumeIntegral<std::uint64_t>();
    const bool online = input.ConsumeBool();
    const std::string detail = input.ConsumeRandomLengthString(128);
    const std::optional<std::string> reply =
        input.ConsumeBool() ? std::optional<std::string>(input.ConsumeRandomLengthString(64)) : std::nullopt;

    const kiv::ListEntry entry{id, pending, state, online, !online};
    const auto list = parsed(kiv::render_json(kiv::ListOutcome{{entry}, {entry, entry}}));
    const auto& first = list.at("online").at(0);
    if (!same_text(first.at("id"), id) || !same_text(first.at("state"), state) ||
        first.at("pending").get<std::uint64_t>() != pending || first.at("online").get<bool>() != online ||
        list.at("offline").size() != 2) {
        __builtin_trap();
    }

    const auto ring = parsed(kiv::render_json(kiv::RingOutcome{id, kiv::RingStatus::Queued, reply}));
    if (reply ? !same_text(ring.at("reply"), *reply) : !ring.at("reply").is_null()) __builtin_trap();

    const auto doctor = parsed(kiv::render_json(
        kiv::DoctorOutcome{{kiv::DoctorCheck{id, state, detail}}, static_cast<std::uint32_t>(pending), 0, 1}));
    if (!same_text(doctor.at("checks").at(0).at("detail"), detail) ||
        doctor.at("pass_count").get<std::uint32_t>() != static_cast<std::uint32_t>(pending)) {
        __builtin_trap();
    }

    const auto stop = parsed(kiv::render_json(kiv::StopOutcome{{id, detail}, kiv::StopMode::All}));
    if (!same_text(stop.at("stopped").at(1), detail) || stop.at("mode") != "all") __builtin_trap();
    return 0;
}
