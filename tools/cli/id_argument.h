#pragma once

// The one rule owl holds every id given on its command line to: an id outside the rule of the ids kiv
// creates (kiv/ids.h) names no agent here, and is a usage error of whichever command it is given to,
// rather than a perch that happens to be missing. A perch of exactly that name that another program
// made keeps working.

#include <optional>
#include <string>
#include <string_view>

#include "kiv/home.h"

namespace kiv::owl_cli {

enum class RemoteIds {
    Refused,
    Allowed,  // ID@HOST names another machine's agent (send and ring reach them)
};

// Why `id` names no agent: "invalid id 'a b': an agent id is ...", shown safely; absent when it
// may name one.
std::optional<std::string> id_argument_problem(const Home& home, std::string_view id,
                                               RemoteIds remote = RemoteIds::Refused);

}  // namespace kiv::owl_cli
