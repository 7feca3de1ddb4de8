#include "owlery_fixture.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "platform/env.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "store/registry.h"
#include "store/spool.h"

namespace kiv::bench {
namespace {

namespace fs = std::filesystem;

constexpr const char* kStates[] = {"listener", "capsule", "live", "psyche", "spine", "touch", "working"};

// Ids that name no process on either platform, for agents whose process has gone.
constexpr std::uint32_t kDeadPid = 0x7FFFFFF0;

void write(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string info(const std::string& id, const std::string& state, std::uint32_t pid) {
    return R"({"owl_id":")" + id + R"(","started":"2026-12-01T10:00:00Z","mode":"interactive","pid":)" +
           std::to_string(pid) + R"(,"session_id":"s-)" + id + R"(","state":")" + state +
           R"(","parent_pid":null,"cwd":"/work","project_history":[{"name":"kiv","branch":"main","first_seen":"a","last_seen":"b"}]})";
}

}  // namespace

void use_home(const OwleryFixture& fixture) {
    set_env_var("KIV_HOME", path_to_utf8(fixture.home));
}

// The process whose id stands for a live agent: KIV_BENCH_LIVE_PID (the benchmark script, which
// outlives every benchmark process) when set, else this process.
std::uint32_t live_pid() {
    if (const auto text = env_var("KIV_BENCH_LIVE_PID")) return static_cast<std::uint32_t>(std::stoul(*text));
    return current_process_id();
}

OwleryFixture make_owlery(const fs::path& home, std::size_t perches) {
    const std::uint32_t self = live_pid();
    // A fixture is expensive at 10,000 perches; one built for the same live process is reused.
    const fs::path marker = home / "fixture-complete";
    const std::string stamp = std::to_string(perches) + " " + std::to_string(self);
    OwleryFixture fixture{home};
    if (std::ifstream in(marker); in && std::string(std::istreambuf_iterator<char>(in), {}) == stamp) {
        use_home(fixture);
        return fixture;
    }
    fs::remove_all(home);
    const fs::path owlery = home / "owlery";
    fs::create_directories(owlery);

    // Seven in ten perches are flat; the rest nest under a flat parent, as workers or psyches.
    std::string parent = "agent-0";
    for (std::size_t i = 0; i < perches; ++i) {
        std::string id;
        fs::path dir;
        if (i % 10 < 7 || i == 0) {
            id = "agent-" + std::to_string(i);
            dir = owlery / id;
            parent = id;
        } else if (i % 10 < 9) {
            id = parent + "-w" + std::to_string(i);
            dir = owlery / parent / "nested" / id;
        } else {
            id = parent + "-psyche";
            dir = owlery / parent / "nested" / id;
        }
        fs::create_directories(dir);
        const std::string state = i % 10 == 9 ? "psyche" : kStates[i % 7];
        write(dir / "info.json", info(id, state, i % 3 == 0 ? self : kDeadPid));
        if (i % 5 < 3) write(dir / "ready", "");
        if (i % 2 == 0) {
            for (int m = 0; m < 3; ++m) {
                if (!insert_message(dir, "boss", "message " + std::to_string(m) + " for " + id)) {
                    throw std::runtime_error("cannot fill the spool of " + id);
                }
            }
        }
    }

    // A registry of a few agents whose addresses refuse connections at once.
    auto registry = open_registry(owlery);
    if (!registry) throw std::runtime_error("cannot create the registry");
    for (int r = 0; r < 5; ++r) {
        auto insert = registry->prepare("INSERT INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, 'now')");
        if (!insert || !insert->bind_text(1, "agent-" + std::to_string(r)) || !insert->bind_text(2, "127.0.0.1:1") ||
            !insert->bind_int64(3, r % 2 == 0 ? self : kDeadPid) || !insert->run()) {
            throw std::runtime_error("cannot fill the registry");
        }
    }
    write(marker, stamp);
    use_home(fixture);
    return fixture;
}

}  // namespace kiv::bench
