#pragma once

// What owl says when a command names an agent that has no perch: the way forward, and the id meant
// when one of the owlery's is close ("alpah" is alpha).

#include <string>
#include <string_view>

#include "kiv/home.h"

namespace kiv::owl_cli {

// "no perch named alpah; did you mean alpha?" or, with no id close to it, "no perch named nobody;
// start it with "owl listen nobody", or see "owl list"". Ids shown safely.
std::string no_perch_text(const Home& home, std::string_view target);

}  // namespace kiv::owl_cli
