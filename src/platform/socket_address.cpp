/*
 * Converts between address text and SocketAddress by plain character work, keeping no state
 * between calls. parse_socket_address splits the port off at the last colon and hands the host to
 * the IPv6 parser when it is bracketed, otherwise to the IPv4 parser. Both build on small strict
 * number parsers, and a failure in one of those passes up as nullopt, so no half-read address gets
 * out. format_socket_address goes the other way, from the bytes in network order.
 */
#include "platform/socket_address.h"

#include <algorithm>
#include <charconv>
#include <vector>

namespace kiv {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Five digits at most keep the value at 99999 or below, so from_chars cannot overflow and its
// result needs no check. Leading zeros pass here: port "00080" reads as 80.
std::optional<unsigned> parse_decimal(std::string_view text, unsigned max) {
    if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), is_digit)) return std::nullopt;
    unsigned value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    if (value > max) return std::nullopt;
    return value;
}

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
    std::array<std::uint8_t, 4> out{};
    for (std::size_t part = 0; part < 4; ++part) {
        const std::size_t dot = text.find('.');
        // The first three parts must end at a dot and the last must hold none: "1.2.3" fails at
        // its third part, "1.2.3.4.5" at its fourth.
        if ((part < 3) != (dot != std::string_view::npos)) return std::nullopt;
        const std::string_view digits = text.substr(0, dot);
        if (digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
        const auto value = parse_decimal(digits, 255);
        if (!value) return std::nullopt;
        out[part] = static_cast<std::uint8_t>(*value);
        text.remove_prefix(dot == std::string_view::npos ? text.size() : dot + 1);
    }
    return out;
}

std::optional<std::uint16_t> parse_hex_group(std::string_view text) {
    if (text.empty() || text.size() > 4) return std::nullopt;
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    // from_chars stops quietly at the first character that is no hex digit, so the end check is
    // what refuses "12g4".
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// The 16-bit groups of one side of "::" (or of the whole address); a dotted IPv4 tail counts as
// two groups and is allowed only where `allow_ipv4_tail` says.
std::optional<std::vector<std::uint16_t>> parse_groups(std::string_view text, bool allow_ipv4_tail) {
    std::vector<std::uint16_t> groups;
    // Empty text means no groups, as on both sides of a bare "::". An empty piece further on is
    // refused by parse_hex_group, so "1:" fails.
    if (text.empty()) return groups;
    for (;;) {
        const std::size_t colon = text.find(':');
        const std::string_view piece = text.substr(0, colon);
        if (colon == std::string_view::npos && allow_ipv4_tail && piece.find('.') != std::string_view::npos) {
            const auto ipv4 = parse_ipv4(piece);
            if (!ipv4) return std::nullopt;
            groups.push_back(static_cast<std::uint16_t>(((*ipv4)[0] << 8) | (*ipv4)[1]));
            groups.push_back(static_cast<std::uint16_t>(((*ipv4)[2] << 8) | (*ipv4)[3]));
            return groups;
        }
        const auto group = parse_hex_group(piece);
        if (!group) return std::nullopt;
        groups.push_back(*group);
        if (colon == std::string_view::npos) return groups;
        text.remove_prefix(colon + 1);
    }
}

std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text) {
    std::vector<std::uint16_t> head;
    std::vector<std::uint16_t> tail;
    // Only the first "::" splits the text; a second one lands in the part after it and fails there
    // as an empty piece.
    const std::size_t gap = text.find("::");
    if (gap == std::string_view::npos) {
        auto groups = parse_groups(text, true);
        if (!groups || groups->size() != 8) return std::nullopt;
        head = std::move(*groups);
    } else {
        auto before = parse_groups(text.substr(0, gap), false);
        auto after = parse_groups(text.substr(gap + 2), true);
        // "::" stands for at least one zero group.
        if (!before || !after || before->size() + after->size() > 7) return std::nullopt;
        head = std::move(*before);
        tail = std::move(*after);
    }
    std::array<std::uint8_t, 16> out{};
    for (std::size_t i = 0; i < head.size(); ++i) {
        out[2 * i] = static_cast<std::uint8_t>(head[i] >> 8);
        out[2 * i + 1] = static_cast<std::uint8_t>(head[i] & 0xFF);
    }
    // The tail is set against the end and the gap keeps its zeros: for "::1" the tail starts at
    // group 7, bytes 14 and 15.
    const std::size_t tail_start = 8 - tail.size();
    for (std::size_t i = 0; i < tail.size(); ++i) {
        out[2 * (tail_start + i)] = static_cast<std::uint8_t>(tail[i] >> 8);
        out[2 * (tail_start + i) + 1] = static_cast<std::uint8_t>(tail[i] & 0xFF);
    }
    return out;
}

}  // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
    // The last colon, as an IPv6 host has colons of its own. Without brackets "::1:80" leaves the
    // host "::1", which parse_ipv4 refuses.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto port = parse_decimal(text.substr(colon + 1), 65535);
    if (!port) return std::nullopt;
    const std::string_view host = text.substr(0, colon);

    SocketAddress address;
    address.port = static_cast<std::uint16_t>(*port);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        const auto ipv6 = parse_ipv6(host.substr(1, host.size() - 2));
        if (!ipv6) return std::nullopt;
        address.is_ipv6 = true;
        address.bytes = *ipv6;
        return address;
    }
    const auto ipv4 = parse_ipv4(host);
    if (!ipv4) return std::nullopt;
    // The other twelve bytes stay zero, which the defaulted comparison of addresses counts on.
    std::copy(ipv4->begin(), ipv4->end(), address.bytes.begin());
    return address;
}

std::string format_socket_address(const SocketAddress& address) {
    std::string text;
    if (!address.is_ipv6) {
        for (std::size_t i = 0; i < 4; ++i) text += (i == 0 ? "" : ".") + std::to_string(address.bytes[i]);
        return text + ":" + std::to_string(address.port);
    }
    std::array<unsigned, 8> groups{};
    for (std::size_t i = 0; i < 8; ++i) groups[i] = (unsigned{address.bytes[2 * i]} << 8) | address.bytes[2 * i + 1];
    // The longest run of two or more zero groups (the first of equal ones) becomes "::" (RFC 5952).
    std::size_t best_start = 8;
    // Starting at 1 means a lone zero group never wins and is written "0"; best_start then stays
    // 8, which the writing loop never reaches.
    std::size_t best_length = 1;
    for (std::size_t i = 0; i < 8;) {
        std::size_t length = 0;
        while (i + length < 8 && groups[i + length] == 0) ++length;
        if (length > best_length) {
            best_start = i;
            best_length = length;
        }
        i += length == 0 ? 1 : length;
    }
    text = "[";
    constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == best_start) {
            text += "::";
            // With the loop's own step this moves past the run: in 2001:db8::1 it covers groups 2
            // to 6, and writing resumes at 7.
            i += best_length - 1;
            continue;
        }
        // The group right after "::" gets no colon, since "::" already supplies it.
        if (i > 0 && i != best_start + best_length) text += ':';
        std::string group;
        // Digits come lowest first and go in at the front; the empty() test makes a zero group
        // yield "0".
        for (unsigned value = groups[i]; group.empty() || value != 0; value >>= 4) group.insert(group.begin(), kHex[value & 0xF]);
        text += group;
    }
    return text + "]:" + std::to_string(address.port);
}

SocketAddress loopback_port_zero() {
    SocketAddress address;
    address.bytes[0] = 127;
    address.bytes[3] = 1;
    return address;
}

SocketAddress unmapped_socket_address(const SocketAddress& address) {
    constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (!address.is_ipv6 || !std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), address.bytes.begin())) {
        return address;
    }
    // is_ipv6 stays false and the unused bytes zero, so the result equals the same address parsed
    // from dotted text.
    SocketAddress plain;
    plain.port = address.port;
    std::copy_n(address.bytes.begin() + 12, 4, plain.bytes.begin());
    return plain;
}

}  // namespace kiv
