#pragma once

// Reading JSON-RPC lines that do not parse as they are: a lone UTF-16 surrogate escape (which some
// clients write for a character cut in half) and the id of a request that cannot be read whole, so
// that its error is answered to the request that waits for it.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kiv {

// `text` with every \uD800-\uDFFF escape that is not half of a pair written as \uFFFD instead;
// everything else, escaped pairs included, as it was.
std::string lone_surrogates_replaced(std::string_view text);

// Whether the JSON text nests arrays and objects deeper than `limit`, looked at before it is parsed.
bool nests_deeper_than(std::string_view text, std::size_t limit);

// The "id" of the JSON object that `text` starts (a string or an integer), found without parsing the
// rest of it; null when there is none, or it cannot be found in `text` (which may be cut short).
nlohmann::json recovered_id(std::string_view text);

}  // namespace kiv
