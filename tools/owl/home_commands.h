#pragma once

// The owl commands that make or remove what is on disk rather than talk to agents: init (lay the
// home out) and forget (remove the perch of an agent that will not come back).

#include <iosfwd>
#include <string>

namespace kiv::owl_cli {

struct ForgetArgs {
    std::string id;
    bool force = false;
};

int init_command(std::ostream& out, std::ostream& err);
int forget_command(const ForgetArgs& args, std::ostream& out, std::ostream& err);

}  // namespace kiv::owl_cli
