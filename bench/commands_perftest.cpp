// Benchmarks of the commands at 10 to 10,000 perches, each beside a baseline that does only the
// SQLite work the command must do for the same perches, so that every figure reads as a ratio to
// the work that cannot be avoided. Run through scripts/bench, which writes docs/performance.md.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "delivery/delivery.h"
#include "kiv/doctor.h"
#include "kiv/list.h"
#include "kiv/send.h"
#include "operations/clear_perch.h"
#include "owlery_fixture.h"
#include "platform/env.h"
#include "platform/path_text.h"
#include "platform/subprocess.h"
#include "sqlite_baseline.h"
#include "store/perch_discovery.h"
#include "store/perch_path.h"
#include "store/registry.h"

namespace kiv::bench {
namespace {

namespace fs = std::filesystem;

// Which side of a ratio a fixture serves. Each side has fixtures of its own, so that what one
// side's connections leave beside a spool (the files they create, the state of its WAL) never
// makes the other side's work cheaper or dearer.
enum class Side { Command, Baseline };

// One fixture per size and side, built on first use and kept for the process.
const OwleryFixture& fixture(std::size_t perches, Side side = Side::Command) {
    static std::map<std::pair<std::size_t, Side>, std::unique_ptr<OwleryFixture>> built;
    auto& slot = built[{perches, side}];
    if (!slot) {
        const std::string name = side == Side::Command ? "kiv-bench-" : "kiv-bench-baseline-";
        slot = std::make_unique<OwleryFixture>(
            make_owlery(fs::temp_directory_path() / (name + std::to_string(perches)), perches));
    }
    use_home(*slot);
    return *slot;
}

// Runs `body` with PATH emptied, so that no git runs (the doctor then reports git missing).
struct NoGit {
    std::optional<std::string> saved = env_var("PATH");
    NoGit() { set_env_var("PATH", std::string()); }
    ~NoGit() { set_env_var("PATH", saved); }
};

void count_perches(benchmark::State& state) {
    state.counters["perches"] = static_cast<double>(state.range(0));
}

// The first run of an operation over a fixture creates the spools that were missing (counting a
// spool creates it); only later runs show the steady cost.
void list(benchmark::State& state) {
    fixture(static_cast<std::size_t>(state.range(0)));
    (void)list_result(false, false, false);
    for (auto _ : state) benchmark::DoNotOptimize(list_result(false, false, false));
    count_perches(state);
}

void list_baseline(benchmark::State& state) {
    fixture(static_cast<std::size_t>(state.range(0)), Side::Baseline);
    // The spools list must count: one per listed agent, at its id's perch path.
    std::vector<fs::path> spools;
    const ListOutcome outcome = list_result(false, false, false);
    for (const auto* entries : {&outcome.online, &outcome.offline}) {
        for (const ListEntry& entry : *entries) spools.push_back(perch_path(entry.id));
    }
    for (const fs::path& perch : spools) baseline_pending_count(perch);
    for (auto _ : state) {
        for (const fs::path& perch : spools) baseline_pending_count(perch);
    }
    count_perches(state);
}

void doctor(benchmark::State& state) {
    fixture(static_cast<std::size_t>(state.range(0)));
    NoGit no_git;
    (void)doctor_result(false);
    for (auto _ : state) benchmark::DoNotOptimize(doctor_result(false));
    count_perches(state);
}

void doctor_baseline(benchmark::State& state) {
    fixture(static_cast<std::size_t>(state.range(0)), Side::Baseline);
    // The spools the doctor's spool check must open: one per discovered perch.
    std::vector<fs::path> spools;
    for (const PerchEntry& entry : enumerate_perches()) spools.push_back(perch_path(entry.id));
    for (const fs::path& perch : spools) baseline_spool_stats(perch);
    for (auto _ : state) {
        for (const fs::path& perch : spools) baseline_spool_stats(perch);
    }
    count_perches(state);
}

void run_git_quietly(const std::vector<std::string>& args) {
    if (auto git = Subprocess::start("git", args, std::nullopt)) (void)git->wait();
}

void doctor_with_seed(benchmark::State& state) {
    const OwleryFixture& owlery = fixture(static_cast<std::size_t>(state.range(0)));
    // A small seed: a bare repository with two agent worktrees.
    const fs::path seed = owlery.home / "psyches" / "tracked" / "seed";
    if (!fs::exists(seed / "HEAD")) {
        const fs::path work = owlery.home / "seed-work";
        const std::vector<std::string> identity{"-c", "user.name=bench", "-c", "user.email=bench@example.com"};
        auto git = [&](std::vector<std::string> args) {
            args.insert(args.begin(), identity.begin(), identity.end());
            run_git_quietly(args);
        };
        git({"init", "--quiet", "--bare", *path_to_utf8(seed)});
        git({"init", "--quiet", *path_to_utf8(work)});
        git({"-C", *path_to_utf8(work), "commit", "--quiet", "--allow-empty", "-m", "first"});
        for (const char* branch : {"a-agent-0", "a-agent-1"}) {
            git({"-C", *path_to_utf8(work), "push", "--quiet", *path_to_utf8(seed), std::string("HEAD:") + branch});
            git({"-C", *path_to_utf8(seed), "worktree", "add", "--quiet", *path_to_utf8(owlery.home / "trees" / branch),
                 branch});
        }
    }
    (void)doctor_result(false);
    for (auto _ : state) benchmark::DoNotOptimize(doctor_result(false));
    count_perches(state);
}

void send(benchmark::State& state) {
    fixture(static_cast<std::size_t>(state.range(0)));
    // agent-1 has a perch and no registry row, and its process is gone: every send is queued.
    for (auto _ : state) benchmark::DoNotOptimize(send_result("agent-1", "boss", "hello from the benchmark"));
    count_perches(state);
}

// A send must look the target up in the registry and then insert into its spool: both are SQLite
// work it cannot avoid.
void send_baseline(benchmark::State& state) {
    const OwleryFixture& owlery = fixture(static_cast<std::size_t>(state.range(0)), Side::Baseline);
    const fs::path perch = perch_path("agent-1");
    for (auto _ : state) {
        baseline_registry_lookup(owlery.home / "owlery", "agent-1");
        baseline_insert(perch);
    }
    count_perches(state);
}

void stop(benchmark::State& state) {
    const OwleryFixture& owlery = fixture(static_cast<std::size_t>(state.range(0)));
    const fs::path perch = owlery.home / "owlery" / "agent-1";
    for (auto _ : state) {
        state.PauseTiming();
        { std::ofstream ready(perch / "ready"); }
        state.ResumeTiming();
        benchmark::DoNotOptimize(stop_result(std::string("agent-1"), false));
    }
    count_perches(state);
}

constexpr std::int64_t kSizes[] = {10, 100, 1000, 10000};

void sizes(benchmark::internal::Benchmark* benchmark) {
    for (const std::int64_t size : kSizes) benchmark->Arg(size);
    benchmark->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
}

BENCHMARK(list)->Apply(sizes);
BENCHMARK(list_baseline)->Apply(sizes);
BENCHMARK(doctor)->Apply(sizes);
BENCHMARK(doctor_baseline)->Apply(sizes);
BENCHMARK(doctor_with_seed)->Apply(sizes);
BENCHMARK(send)->Apply(sizes);
BENCHMARK(send_baseline)->Apply(sizes);
BENCHMARK(stop)->Apply(sizes);

}  // namespace
}  // namespace kiv::bench

BENCHMARK_MAIN();
