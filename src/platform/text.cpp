/*
 * Text is walked as UTF-8 from front to back, one sequence at a time: sequence_length judges the
 * bytes at a position, and validation, repair and the white-space search step on by what it
 * reports. White space is recognised only after a sequence has passed that check and been decoded,
 * so malformed bytes never count as a space. Trimming from the end and cutting to a byte limit
 * instead step back over continuation bytes to find where a character starts. The functions that
 * return a view point into the caller's bytes, which must outlive the result.
 */
#include "platform/text.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace kiv {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at `at`, or 0 when the sequence is ill-formed; for an
// ill-formed one, `subpart` receives the length of its maximal subpart (at least 1).
std::size_t sequence_length(std::string_view bytes, std::size_t at, std::size_t& subpart) {
    // `at` must lie inside `bytes`, since the lead byte is read without a bounds check.
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    const std::uint8_t lead = byte(at);
    subpart = 1;
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    // C0 and C1 could only start overlong forms, so they fall through to 0 with a subpart of 1, as
    // do stray continuation bytes and F5 to FF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    // `subpart` grows only past accepted bytes: E2 82 41 gives 0 with subpart 2, so the 41 is
    // examined afresh. ED A0 80 fails at A0 with subpart 1.
    for (std::size_t i = 1; i < length; ++i) {
        if (at + i >= bytes.size()) return 0;
        const std::uint8_t next = byte(at + i);
        const std::uint8_t min = i == 1 ? low : std::uint8_t{0x80};
        const std::uint8_t max = i == 1 ? high : std::uint8_t{0xBF};
        if (next < min || next > max) return 0;
        subpart = i + 1;
    }
    return length;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of the well-formed sequence of `length` bytes at `at`.
char32_t decode(std::string_view bytes, std::size_t at, std::size_t length) {
    // The inner cast keeps a byte of 0x80 or more from being sign-extended where char is signed.
    // E3 80 80 decodes to 0x3000.
    const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<std::uint8_t>(bytes[at + i])); };
    switch (length) {
        case 1: return byte(0);
        case 2: return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
        case 3: return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
        default: return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
    }
}

// Length of the white-space character starting at `at`, or 0 when there is none.
std::size_t white_space_at(std::string_view bytes, std::size_t at) {
    std::size_t subpart = 0;
    const std::size_t length = sequence_length(bytes, at, subpart);
    return length != 0 && is_white_space(decode(bytes, at, length)) ? length : 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t length = white_space_at(text, begin);
        if (length == 0) break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // A character ends at `end`: its lead byte is the last byte that is not a continuation byte.
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
        // The sequence must end exactly at `end`: for 20 80 the step back lands on the space, but
        // its length of 1 leaves the stray 80 over, so the trim stops.
        const std::size_t length = white_space_at(text, start);
        if (length == 0 || start + length != end) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::size_t find_white_space(std::string_view text) {
    std::size_t at = 0;
    std::size_t subpart = 0;
    while (at < text.size()) {
        if (white_space_at(text, at) > 0) return at;
        const std::size_t length = sequence_length(text, at, subpart);
        // An ill-formed sequence is skipped by its subpart, at least 1, so the loop always
        // advances.
        at += length > 0 ? length : subpart;
    }
    return std::string_view::npos;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t at = 0;
    std::size_t subpart = 0;
    while (at < bytes.size()) {
        const std::size_t length = sequence_length(bytes, at, subpart);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

std::string into_valid_utf8(std::string&& bytes) {
    if (is_valid_utf8(bytes)) return std::move(bytes);
    return to_valid_utf8(std::string_view(bytes));
}

std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    // Only a first estimate: a single bad byte becomes three, so the result can outgrow it.
    out.reserve(bytes.size());
    std::size_t at = 0;
    std::size_t subpart = 0;
    while (at < bytes.size()) {
        const std::size_t length = sequence_length(bytes, at, subpart);
        if (length == 0) {
            out += kReplacementCharacter;
            at += subpart;
        } else {
            out.append(bytes.substr(at, length));
            at += length;
        }
    }
    return out;
}

bool holds_control_character(std::string_view text) {
    // Without the cast, bytes of multibyte characters would be negative where char is signed and
    // pass as control characters.
    return std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

std::string_view utf8_head(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // `cut` indexes the first byte dropped, readable because the text is longer than `limit`. For
    // 61 E2 82 AC with limit 3 it steps from AC back to E2, leaving just 61.
    std::size_t cut = limit;
    const auto continues = [&](std::size_t at) { return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; };
    for (int back = 0; back < 3 && cut > 0 && continues(cut); ++back) --cut;
    // Still on a continuation byte, so no character start was found within reach and the plain
    // limit applies.
    if (continues(cut)) cut = limit;
    return text.substr(0, cut);
}

std::string program_name(std::string_view path) {
    const std::size_t slash = path.find_last_of("/\\");
    std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // Lowercasing comes first so that ".EXE" matches too.
    if (name.ends_with(".exe")) name.resize(name.size() - 4);
    return name;
}

}  // namespace kiv
