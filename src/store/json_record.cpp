/*
 * Reads one JSON object against a table of fields without building a document tree. The parser
 * calls RecordReader for each token; its state says what may come next, and a handler that returns
 * false stops the parse with the message left in error_. Unknown keys are passed over together
 * with their whole value. Scalars are stored as they stand, so read_json_record checks structure
 * and leaves the type of a plain field to the helpers at the end, which its callers apply to each
 * value.
 */
#include "store/json_record.h"

#include <limits>
#include <utility>

namespace kiv {
namespace {

using Json = nlohmann::json;

// The event handler of nlohmann's streaming (SAX) parser. The parser itself is iterative; this
// handler keeps only a depth counter while skipping, so nesting costs no stack.
class RecordReader {
public:
    // The name and the table are held as views, so both must outlive the reader. An entry of
    // values_ stays absent until its key turns up, which is how a missing key is told from a null.
    RecordReader(std::string_view record_name, std::span<const RecordField> fields)
        : record_name_(record_name), fields_(fields), values_(fields.size()), seen_(fields.size(), false) {}

    // Moves the values out, so it is to be called once, after a successful parse.
    RecordValues take_values() { return std::move(values_); }
    const std::string& error() const { return error_; }

    bool null() { return scalar(Json(nullptr)); }
    bool boolean(bool value) { return scalar(Json(value)); }
    bool number_integer(Json::number_integer_t value) { return scalar(Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return scalar(Json(value)); }
    bool number_float(Json::number_float_t value, const Json::string_t&) { return scalar(Json(value)); }
    bool string(Json::string_t& value) { return scalar(Json(std::move(value))); }
    bool binary(Json::binary_t&) { return fail("unexpected binary value"); }  // JSON text has none

    bool start_object(std::size_t) { return start_compound(Json::object()); }
    bool start_array(std::size_t) { return start_compound(Json::array()); }

    // While a value is being skipped, a closing brace only lowers the depth; otherwise it ends the
    // list entry being read or the record itself.
    bool end_object() {
        if (skip_depth_ > 0) {
            --skip_depth_;
            return true;
        }
        if (state_ == State::InEntry) return finish_entry();
        state_ = State::Done;  // the record's own closing brace
        return true;
    }

    bool end_array() {
        if (skip_depth_ > 0) {
            --skip_depth_;
            return true;
        }
        state_ = State::InRecord;  // only a list field's array is ever open here
        return true;
    }

    // Matches a key to the table in the record, or to the entry keys inside a list entry, and
    // remembers its position for the value that follows. For a key that matches nothing it sets
    // skip_next_value_ instead.
    bool key(Json::string_t& name) {
        if (skip_depth_ > 0) return true;
        if (state_ == State::InRecord) {
            for (std::size_t i = 0; i < fields_.size(); ++i) {
                if (fields_[i].key != name) continue;
                // Leaves the loop without a match, so the repeated value is skipped and the first
                // one stays.
                if (seen_[i] && fields_[i].extension) break;  // skipped like an unknown key
                if (seen_[i]) return fail("duplicate field `" + name + "`");
                seen_[i] = true;
                field_ = i;
                state_ = State::FieldValue;
                return true;
            }
        } else {  // State::InEntry
            const auto keys = fields_[field_].entry_keys;
            for (std::size_t i = 0; i < keys.size(); ++i) {
                if (keys[i] != name) continue;
                // No separate seen flag is needed here: a key that was read has its string in
                // entry_, since a value other than a string ends the parse.
                if (entry_[i]) return fail("duplicate field `" + name + "`");
                entry_key_ = i;
                state_ = State::EntryValue;
                return true;
            }
        }
        // With {"x":{"a":[1]},"pid":5} and x unknown, the opening brace after x clears this flag
        // and sets the depth to 1, the array raises it to 2, and the two closings bring it back to
        // 0, so "pid" is matched again.
        skip_next_value_ = true;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        // A message already set by a handler is kept over the parser's own.
        if (error_.empty()) error_ = error.what();
        return false;
    }

private:
    // The usual path is Start, then InRecord and FieldValue in turn for each known key, and Done
    // at the closing brace. A list field goes from FieldValue to InList, then through InEntry and
    // EntryValue for each of its objects, and back to InRecord when the array closes.
    enum class State { Start, InRecord, FieldValue, InList, InEntry, EntryValue, Done };

    bool fail(std::string message) {
        error_ = std::move(message);
        return false;
    }

    bool expected_type(const Json& value, std::string_view expected) {
        return fail("invalid type: " + describe_json_value(value) + ", expected " + std::string(expected));
    }

    // Takes a value that is not an object or array. Inside a skipped value it is ignored, and
    // after an unknown key it is the whole value to skip, so the flag is cleared.
    bool scalar(Json value) {
        if (skip_depth_ > 0) return true;
        if (skip_next_value_) {
            skip_next_value_ = false;
            return true;
        }
        switch (state_) {
            case State::FieldValue:
                // A list field accepts only an array: even null is a type error here, unlike a
                // missing key.
                if (fields_[field_].is_list()) return expected_type(value, "a sequence");
                values_[field_] = RecordValue{std::move(value), {}};
                state_ = State::InRecord;
                return true;
            case State::EntryValue:
                if (!value.is_string()) return expected_type(value, "a string");
                entry_[entry_key_] = value.get<std::string>();
                state_ = State::InEntry;
                return true;
            case State::InList:
                return expected_type(value, "struct " + std::string(fields_[field_].entry_name));
            default:  // State::Start: the text is not an object
                return expected_type(value, "struct " + std::string(record_name_));
        }
    }

    // Takes the start of an object or array; `empty` carries only its kind, for the checks and the
    // messages. When the value is to be skipped, the depth takes over from the flag until the
    // matching close.
    bool start_compound(Json empty) {
        if (skip_depth_ > 0 || skip_next_value_) {
            skip_next_value_ = false;
            ++skip_depth_;
            return true;
        }
        const bool is_object = empty.is_object();
        switch (state_) {
            case State::Start:
                if (!is_object) return expected_type(empty, "struct " + std::string(record_name_));
                state_ = State::InRecord;
                return true;
            case State::FieldValue:
                if (fields_[field_].is_list()) {
                    if (is_object) return expected_type(empty, "a sequence");
                    // Present with no entries yet, so an empty array is told from a missing key
                    // and finish_entry has a value to append to.
                    values_[field_] = RecordValue{Json(), {}};
                    state_ = State::InList;
                    return true;
                }
                // Kept as an empty value of its kind, for the field's own type error; its content is skipped.
                values_[field_] = RecordValue{std::move(empty), {}};
                state_ = State::InRecord;
                // Counts the bracket just opened. The matching close lowers this to 0 and leaves
                // the state alone, so it must already be InRecord.
                skip_depth_ = 1;
                return true;
            case State::InList:
                if (!is_object) return expected_type(empty, "struct " + std::string(fields_[field_].entry_name));
                // Clears what the previous entry left, which would otherwise pass for a repeated
                // key or hide a missing one.
                entry_.assign(fields_[field_].entry_keys.size(), std::nullopt);
                state_ = State::InEntry;
                return true;
            default:  // State::EntryValue
                return expected_type(empty, "a string");
        }
    }

    // Requires each entry key, then stores the strings in the order of the table's keys, whatever
    // their order in the text; callers may index them by position.
    bool finish_entry() {
        const auto keys = fields_[field_].entry_keys;
        std::vector<std::string> entry;
        entry.reserve(keys.size());
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (!entry_[i]) return fail("missing field `" + std::string(keys[i]) + "`");
            entry.push_back(std::move(*entry_[i]));
        }
        values_[field_]->entries.push_back(std::move(entry));
        state_ = State::InList;
        return true;
    }

    std::string_view record_name_;
    std::span<const RecordField> fields_;
    RecordValues values_;
    std::vector<bool> seen_;
    std::vector<std::optional<std::string>> entry_;
    State state_ = State::Start;
    // Position in fields_ of the key last matched in the record; it stays put while a list is
    // read, since the entries look up their keys and name through it.
    std::size_t field_ = 0;
    std::size_t entry_key_ = 0;
    std::size_t skip_depth_ = 0;
    bool skip_next_value_ = false;
    std::string error_;
};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

// Returns why the text is refused before parsing, or nothing when the parser may have it.
std::optional<std::string> refused_json_text(std::string_view text) {
    // nlohmann's reader would skip a byte-order mark silently; in these files it is an error.
    if (text.starts_with(kByteOrderMark)) return "expected value at line 1 column 1 (byte-order mark)";
    // nlohmann's reader takes a NUL byte for the end of the text, so a valid object followed by a NUL
    // and anything at all (a file cut off or padded by a crash) would pass. JSON text has no raw NUL.
    if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
        return "NUL byte at offset " + std::to_string(nul);
    }
    return std::nullopt;
}

std::expected<RecordValues, std::string> read_json_record(std::string_view text, std::string_view record_name,
                                                          std::span<const RecordField> fields) {
    if (auto refused = refused_json_text(text)) return std::unexpected(std::move(*refused));
    RecordReader reader(record_name, fields);
    // The last argument makes the parse strict: anything but white space after the closing brace
    // is an error.
    const bool parsed = Json::sax_parse(text, &reader, nlohmann::detail::input_format_t::json, true);
    if (!parsed) {
        return std::unexpected(reader.error().empty() ? std::string("invalid JSON") : reader.error());
    }
    return reader.take_values();
}

// Words a value for the type errors: 5 gives "integer `5`" and a string appears in quotes, escaped
// as in JSON. Arrays and objects are named by kind alone, as the reader keeps none of their
// content.
std::string describe_json_value(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "boolean `" + value.dump() + "`";
        case Json::value_t::string: return "string " + value.dump();
        case Json::value_t::number_integer: return "integer `" + value.dump() + "`";
        case Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
        case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

// A missing key and a null get different messages: the first is a missing field, the second an
// invalid type.
std::expected<std::string, std::string> required_string(const std::optional<RecordValue>& value, std::string_view key) {
    if (!value) return std::unexpected("missing field `" + std::string(key) + "`");
    if (!value->scalar.is_string()) {
        return std::unexpected("invalid type: " + describe_json_value(value->scalar) + ", expected a string");
    }
    return value->scalar.get<std::string>();
}

// A missing key and a null both succeed with no value; only a value of another type is an error.
std::expected<std::optional<std::string>, std::string> optional_string(const std::optional<RecordValue>& value) {
    if (!value || value->scalar.is_null()) return std::nullopt;
    if (!value->scalar.is_string()) {
        return std::unexpected("invalid type: " + describe_json_value(value->scalar) + ", expected a string");
    }
    return value->scalar.get<std::string>();
}

std::expected<std::optional<std::uint32_t>, std::string> optional_u32(const std::optional<RecordValue>& value) {
    if (!value || value->scalar.is_null()) return std::nullopt;
    // Only a plain non-negative integer arrives as number_unsigned: a minus sign makes it
    // number_integer (even "-0") and a fraction or exponent makes it number_float.
    if (value->scalar.is_number_unsigned()) {
        const auto number = value->scalar.get<std::uint64_t>();
        // 4294967295 passes and 4294967296 is an invalid value. An integer too large for 64 bits
        // never gets here: the parser hands it over as a floating-point number, which is reported
        // below as an invalid type.
        if (number <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(number);
        return std::unexpected("invalid value: integer `" + value->scalar.dump() + "`, expected u32");
    }
    return std::unexpected("invalid type: " + describe_json_value(value->scalar) + ", expected u32");
}

}  // namespace kiv
