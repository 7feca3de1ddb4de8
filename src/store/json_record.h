#pragma once

// Strict reading of the small JSON records that agents write (the perch info file, tracked agent
// records). The reader streams the text (no document tree), so it sees what a tree hides: keys given
// twice and the written form of each number. Keys a record does not know are skipped whatever their
// value, at any depth, without recursion; a hostile file cannot exhaust the stack.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kiv {

// One key of a record. A scalar field keeps whatever value it was given (a string, a number with
// its kind, a boolean, null; an array or object is kept only as an empty one of its kind). A list
// field holds an array of objects whose keys `entry_keys` are all required strings; other keys of
// an entry are skipped.
struct RecordField {
    std::string_view key;
    std::span<const std::string_view> entry_keys = {};
    std::string_view entry_name = {};  // names the entry type in errors
    // A key the record's format does not define, read where a writer of ours adds it: like any
    // unknown key it never makes the text invalid (given twice, the first value counts).
    bool extension = false;

    bool is_list() const { return !entry_keys.empty(); }
};

// The value read for one field. `scalar` for scalar fields; `entries` for list fields, each entry
// holding the values of the entry keys in their declared order.
struct RecordValue {
    nlohmann::json scalar;
    std::vector<std::vector<std::string>> entries;
};

// One slot per field, in the order of the fields; absent when the key was not in the text.
using RecordValues = std::vector<std::optional<RecordValue>>;

// Why `text` is refused before any JSON parser sees it: it starts with a byte-order mark (which is not
// whitespace) or holds a NUL byte (which would end nlohmann's reading early). Absent otherwise.
std::optional<std::string> refused_json_text(std::string_view text);

// Reads `text` as exactly one JSON object, with only JSON whitespace around it; text that
// refused_json_text refuses never parses. Fails on a syntax error, on a known key given twice, on a list field that is not
// an array of objects, and on an entry with a missing, repeated or non-string key. `record_name`
// names the record in errors.
std::expected<RecordValues, std::string> read_json_record(std::string_view text, std::string_view record_name,
                                                          std::span<const RecordField> fields);

// Conversions of a read value to the type a field holds; each error names the field.
std::expected<std::string, std::string> required_string(const std::optional<RecordValue>& value, std::string_view key);
// Absent when the key was missing or null.
std::expected<std::optional<std::string>, std::string> optional_string(const std::optional<RecordValue>& value);
// A non-negative integer below 2^32 written without fraction or exponent; absent when missing or null.
std::expected<std::optional<std::uint32_t>, std::string> optional_u32(const std::optional<RecordValue>& value);

// A short description of a JSON value's type and content for error messages ("integer `-1`").
std::string describe_json_value(const nlohmann::json& value);

}  // namespace kiv
