// `owl bridge` where the bridge is a program of its own: owl becomes owl-bridge, found beside it (a
// build tree) or in libexec/kiv (an install), with the options as given. The NATS client and the
// libraries it loads are then loaded by the bridge alone.

#include <array>
#include <filesystem>
#include <iostream>
#include <ostream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "bridge_runner.h"
#include "human_output.h"
#include "owl_cli.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/program_image_posix.h"

namespace kiv::owl_cli {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBridgeProgram = "owl-bridge";

// Where the bridge's program may be, nearest first.
std::vector<fs::path> bridge_program_places() {
    const auto own = own_program_path();
    if (!own) return {};
    const fs::path dir = own->parent_path();
    return {dir / kBridgeProgram, dir.parent_path() / "libexec" / "kiv" / kBridgeProgram};
}

}  // namespace

int run_bridge_command(const BridgeArgs& args, const CommandIo& io) {
    std::vector<std::string> words{"owl", "bridge"};
    const std::array<std::pair<const char*, const std::optional<std::string>*>, 4> options{
        {{"--nats", &args.nats}, {"--host", &args.host}, {"--creds", &args.creds}, {"--tls-ca", &args.tls_ca}}};
    for (const auto& [name, value] : options) {
        if (!*value) continue;
        words.emplace_back(name);
        words.push_back(**value);
    }
    if (args.check) words.emplace_back("--check");
    if (!args.provision.empty()) {
        words.emplace_back("--provision");
        words.insert(words.end(), args.provision.begin(), args.provision.end());
    }

    const std::vector<fs::path> places = bridge_program_places();
    std::string tried;
    for (const fs::path& place : places) {
        std::error_code unreadable;
        if (!fs::exists(place, unreadable)) {
            tried += (tried.empty() ? "" : ", ") + path_to_utf8(place).value_or(place.string());
            continue;
        }
        io.out.flush();
        io.err.flush();
        std::cout.flush();
        std::cerr.flush();
        const std::string failed = become_program(place, words);
        io.err << "owl: " << shown_safely(failed) << "\n";
        return EXIT_ERROR;
    }
    io.err << "owl: the bridge's program " << kBridgeProgram << " is not installed"
           << (tried.empty() ? std::string(" (this program's own place cannot be told)") : " (looked for " + shown_safely(tried) + ")")
           << "\n";
    return EXIT_ERROR;
}

}  // namespace kiv::owl_cli
