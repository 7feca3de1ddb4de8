#pragma once

// A realistic owlery for benchmarks: N perches in a temporary KIV_HOME, flat and nested, in every
// state, some ready, with live and dead pids, spools holding a few messages, and a registry.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace kiv::bench {

struct OwleryFixture {
    std::filesystem::path home;
};

// Builds the fixture under `home` (or reuses the one a previous benchmark process built there for
// the same live process) and points KIV_HOME at it.
OwleryFixture make_owlery(const std::filesystem::path& home, std::size_t perches);

// Points KIV_HOME at the fixture's home (fixtures of several sizes share one process).
void use_home(const OwleryFixture& fixture);

}  // namespace kiv::bench
