#include "mcp/json_rpc_text.h"

#include <optional>

namespace kiv {
namespace {

using Json = nlohmann::json;

std::optional<unsigned> hex_value(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        value <<= 4;
        if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') value |= static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
    }
    return value;
}

// The code of a "\uXXXX" escape at `at`, or absent.
std::optional<unsigned> unicode_escape(std::string_view text, std::size_t at) {
    if (at + 1 >= text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
    return hex_value(text, at + 2);
}

bool high_surrogate(unsigned code) { return code >= 0xD800 && code <= 0xDBFF; }
bool low_surrogate(unsigned code) { return code >= 0xDC00 && code <= 0xDFFF; }

// A reader of the start of a JSON text that skips values without building them.
class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    void skip_space() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\r' || text_[at_] == '\n')) ++at_;
    }
    bool take(char c) {
        skip_space();
        if (at_ >= text_.size() || text_[at_] != c) return false;
        ++at_;
        return true;
    }
    // A string literal, quotes included; absent when the text ends first.
    std::optional<std::string_view> string_literal() {
        skip_space();
        if (at_ >= text_.size() || text_[at_] != '"') return std::nullopt;
        const std::size_t start = at_++;
        while (at_ < text_.size()) {
            if (text_[at_] == '\\') {
                at_ += 2;
            } else if (text_[at_++] == '"') {
                return text_.substr(start, at_ - start);
            }
        }
        return std::nullopt;
    }
    // Any value, nested ones included, without recursion; false when the text ends first.
    bool skip_value() {
        skip_space();
        std::size_t depth = 0;
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (c == '"') {
                if (!string_literal()) return false;
            } else if (c == '[' || c == '{') {
                ++depth;
                ++at_;
            } else if (c == ']' || c == '}') {
                if (depth == 0) return true;  // the end of the object holding the value
                --depth;
                ++at_;
            } else if (c == ',' && depth == 0) {
                return true;
            } else {
                ++at_;
            }
            if (depth == 0 && (c == '"' || c == ']' || c == '}')) return true;
        }
        return false;
    }
    // A number's text.
    std::string_view number() {
        skip_space();
        const std::size_t start = at_;
        while (at_ < text_.size() && std::string_view("+-0123456789.eE").find(text_[at_]) != std::string_view::npos) ++at_;
        return text_.substr(start, at_ - start);
    }
    // Whether anything follows: a number at the very end of a text cut short may be cut too.
    bool more() const { return at_ < text_.size(); }
    bool at_quote() {
        skip_space();
        return at_ < text_.size() && text_[at_] == '"';
    }

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

std::string lone_surrogates_replaced(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!in_string) {
            if (c == '"') in_string = true;
            out.push_back(c);
            continue;
        }
        if (c == '"') {
            in_string = false;
            out.push_back(c);
            continue;
        }
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        const auto code = unicode_escape(text, i);
        if (!code || !(high_surrogate(*code) || low_surrogate(*code))) {
            // Any other escape: both characters as they are.
            out.push_back(c);
            if (i + 1 < text.size()) out.push_back(text[++i]);
            continue;
        }
        if (high_surrogate(*code)) {
            const auto next = unicode_escape(text, i + 6);
            if (next && low_surrogate(*next)) {
                out.append(text.substr(i, 12));
                i += 11;
                continue;
            }
        }
        out.append("\\ufffd");
        i += 5;
    }
    return out;
}

bool nests_deeper_than(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

Json recovered_id(std::string_view text) {
    Scanner scan(text);
    if (!scan.take('{')) return nullptr;
    for (;;) {
        const auto key = scan.string_literal();
        if (!key || !scan.take(':')) return nullptr;
        if (*key == "\"id\"") {
            Json id;
            if (scan.at_quote()) {
                const auto literal = scan.string_literal();
                if (!literal) return nullptr;
                id = Json::parse(lone_surrogates_replaced(*literal), nullptr, false);
            } else {
                const std::string_view digits = scan.number();
                if (!scan.more()) return nullptr;
                id = Json::parse(digits, nullptr, false);
            }
            return id.is_string() || id.is_number_integer() ? id : Json(nullptr);
        }
        if (!scan.skip_value() || !scan.take(',')) return nullptr;
    }
}

}  // namespace kiv
