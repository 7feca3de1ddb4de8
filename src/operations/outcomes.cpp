#include "kiv/outcomes.h"

#include <nlohmann/json.hpp>

#include "kiv/retry.h"
#include "kiv/ring.h"
#include "kiv/time_text.h"

namespace kiv {
namespace {

// ordered_json keeps keys in insertion order, which is the declaration order of each record.
using Json = nlohmann::ordered_json;

Json to_value(const ListEntry& entry) {
    Json value = Json::object();
    value["id"] = entry.id;
    value["pending"] = entry.pending;
    value["state"] = entry.state;
    value["online"] = entry.online;
    value["is_live"] = entry.is_live;
    if (entry.spool_error) value["spool_error"] = *entry.spool_error;
    if (!entry.groups.empty()) value["groups"] = entry.groups;
    if (entry.parked > 0) value["parked"] = entry.parked;
    return value;
}

Json to_value(const HostEntry& host) {
    Json value = Json::object();
    value["host"] = host.host;
    value["seen"] = rfc3339_utc_seconds(host.seen);
    Json agents = Json::array();
    for (const ListEntry& agent : host.agents) agents.push_back(to_value(agent));
    value["agents"] = std::move(agents);
    return value;
}

Json to_value(const DoctorCheck& check) {
    Json value = Json::object();
    value["name"] = check.name;
    value["status"] = check.status;
    value["detail"] = check.detail;
    return value;
}

template <typename Item>
Json to_array(const std::vector<Item>& items) {
    Json array = Json::array();
    for (const Item& item : items) {
        if constexpr (std::is_same_v<Item, std::string>) {
            array.push_back(item);
        } else {
            array.push_back(to_value(item));
        }
    }
    return array;
}

JsonText render(const Json& value) {
    try {
        // Compact, raw UTF-8 for non-ASCII text, ill-formed bytes replaced by U+FFFD. The writer
        // escapes \" \\ \b \t \n \f \r and other controls as \u00xx in lower-case hex.
        return value.dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (const Json::exception& error) {
        return fail(ErrorCode::Internal, error.what());
    }
}

}  // namespace

JsonText render_json(const SendOutcome& outcome) {
    Json value = Json::object();
    value["target"] = outcome.target;
    value["status"] = status_text(outcome.status);
    value["queued"] = outcome.queued;
    return render(value);
}

JsonText render_json(const GroupSendOutcome& outcome) {
    Json members = Json::array();
    for (const MemberOutcome& member : outcome.members) {
        Json value = Json::object();
        value["target"] = member.target;
        if (member.outcome) {
            value["status"] = status_text(member.outcome->status);
            value["queued"] = member.outcome->queued;
        } else {
            value["error"] = member.error.value_or("");
        }
        members.push_back(std::move(value));
    }
    Json value = Json::object();
    value["target"] = outcome.target;
    value["members"] = std::move(members);
    return render(value);
}

JsonText render_json(const RingOutcome& outcome) {
    Json value = Json::object();
    value["target"] = outcome.target;
    value["status"] = status_text(outcome.status);
    value["reply"] = outcome.reply ? Json(*outcome.reply) : Json(nullptr);
    return render(value);
}

JsonText render_json(const WhoamiOutcome& outcome) {
    Json value = Json::object();
    value["owl_id"] = outcome.owl_id;
    value["is_live"] = outcome.is_live;
    return render(value);
}

JsonText render_json(const ReceivedMessage& message) {
    std::string text;
    text.reserve(message.body.size() + 128);
    if (!write_json(message, [&](std::string_view piece) {
            text.append(piece);
            return true;
        })) {
        return fail(ErrorCode::Internal, "the message could not be written as JSON");
    }
    return text;
}

bool write_json(const ReceivedMessage& message, const std::function<bool(std::string_view)>& write) {
    // The record around an empty body, cut where the body goes; the body follows in pieces, each
    // escaped by the same writer, cut only between whole characters so that no piece splits one.
    constexpr std::size_t kPiece = 64 * 1024;
    Json value = Json::object();
    value["id"] = message.id ? Json(*message.id) : Json(nullptr);
    value["from"] = message.from;
    value["body"] = "";
    value["via"] = via_text(message.via);
    value["received"] = message.received;
    if (is_ring_reply_id(message.from)) value["reply_to"] = message.from;  // a question a ring waits on
    const JsonText around = render(value);
    if (!around) return false;
    const std::string_view empty_body = R"("body":"")";
    const std::size_t at = around->find(empty_body) + empty_body.size() - 1;  // at the closing quote
    if (!write(std::string_view(*around).substr(0, at))) return false;
    std::string_view body = message.body;
    while (!body.empty()) {
        std::size_t cut = std::min(kPiece, body.size());
        while (cut < body.size() && cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
        if (cut == 0) cut = std::min(kPiece, body.size());  // no character starts in reach: not UTF-8
        const JsonText piece = render(Json(std::string(body.substr(0, cut))));
        if (!piece || !write(std::string_view(*piece).substr(1, piece->size() - 2))) return false;
        body.remove_prefix(cut);
    }
    return write(std::string_view(*around).substr(at));
}

JsonText render_json(const LogEntry& entry) {
    Json value = Json::object();
    value["time"] = entry.time;
    value["from"] = entry.from;
    value["to"] = entry.to;
    value["via"] = via_text(entry.via);
    value["body"] = entry.body;
    value["waiting"] = entry.waiting;
    if (entry.parked) {
        value["parked"] = *entry.parked;
        value["failure"] = entry.failure;
    }
    if (entry.ring != RingPart::None) value["ring"] = ring_part_text(entry.ring);
    return render(value);
}

JsonText render_json(const ListEntry& entry) {
    return render(to_value(entry));
}

JsonText render_json(const ListOutcome& outcome) {
    Json value = Json::object();
    value["online"] = to_array(outcome.online);
    value["offline"] = to_array(outcome.offline);
    if (outcome.hosts) value["hosts"] = to_array(*outcome.hosts);
    return render(value);
}

JsonText render_json(const HostEntry& host) {
    return render(to_value(host));
}

JsonText render_json(const StopOutcome& outcome) {
    Json value = Json::object();
    value["stopped"] = to_array(outcome.stopped);
    value["mode"] = mode_text(outcome.mode);
    if (!outcome.spared.empty()) {
        Json spared = Json::array();
        for (const SparedProcess& process : outcome.spared) {
            Json entry = Json::object();
            entry["id"] = process.id;
            entry["pid"] = process.pid;
            spared.push_back(std::move(entry));
        }
        value["spared"] = std::move(spared);
    }
    if (!outcome.kept_spools.empty()) value["kept_spools"] = to_array(outcome.kept_spools);
    return render(value);
}

JsonText render_json(const DoctorCheck& check) {
    return render(to_value(check));
}

JsonText render_json(const DoctorOutcome& outcome) {
    Json value = Json::object();
    value["checks"] = to_array(outcome.checks);
    value["pass_count"] = outcome.pass_count;
    value["warn_count"] = outcome.warn_count;
    value["fail_count"] = outcome.fail_count;
    return render(value);
}

JsonText render_json(const RetryOutcome& outcome) {
    Json retried = Json::array();
    for (const RetriedPerch& perch : outcome.retried) retried.push_back(Json{{"id", perch.id}, {"messages", perch.messages}});
    return render(Json{{"retried", std::move(retried)}});
}

}  // namespace kiv
