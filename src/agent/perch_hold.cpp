#include "kiv/perch_hold.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

#include "delivery/frame.h"
#include "kiv/home.h"
#include "kiv/time_text.h"
#include "platform/error_text.h"
#include "platform/file_access.h"
#include "platform/file_lock.h"
#include "platform/net.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/replace_file.h"
#include "platform/socket_address.h"
#include "platform/text.h"
#include "store/files.h"
#include "store/info_file.h"
#include "store/liveness.h"
#include "store/perch_path.h"
#include "store/registry.h"
#include "store/spool.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// 128 random bits as 32 lower-case hex digits.
std::string new_session_id() {
    std::random_device entropy;
    std::string id;
    constexpr char kHex[] = "0123456789abcdef";
    for (int word = 0; word < 4; ++word) {
        const std::uint32_t bits = entropy();
        for (int shift = 28; shift >= 0; shift -= 4) id.push_back(kHex[(bits >> shift) & 0xF]);
    }
    return id;
}

std::string info_text(const HoldOptions& options, const std::string& started, const std::string& address) {
    nlohmann::ordered_json info = nlohmann::ordered_json::object();
    info["owl_id"] = options.id;
    info["started"] = started;
    info["mode"] = "listen";
    info["pid"] = current_process_id();
    info["session_id"] = options.session_id.value_or(new_session_id());
    info["state"] = std::string(state_name(options.state));
    if (options.parent_pid) info["parent_pid"] = *options.parent_pid;
    std::error_code error;
    const fs::path cwd = fs::current_path(error);
    info["cwd"] = error ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(path_display(cwd));
    // Tells our senders to wait for the acknowledgement; readers of the file skip keys they do not
    // know, so agents of any other kind see the file they expect.
    info[std::string(FRAME_ACK_KEY)] = FRAME_ACK_VERSION;
    // Names this very process, beyond its id, for stop to tell it from a later one given the same id.
    if (const auto mark = process_start_mark(current_process_id())) info["start_mark"] = *mark;
    if (options.parent_pid && options.parent_start_mark) info["parent_start_mark"] = *options.parent_start_mark;
    // A touch perch has no registry row (PerchHold::hold); our senders find it here.
    if (options.state == AgentState::Touch) info["answer_address"] = address;
    // The groups as one text: the file's reader keeps the names of a text, not of a list.
    if (!options.groups.empty()) {
        std::string groups;
        for (const std::string& group : options.groups) groups += (groups.empty() ? "" : ",") + group;
        info["groups"] = groups;
    }
    return info.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

Result<void> check_id(const HoldOptions& options) {
    const std::string& id = options.id;
    // The one rule for the ids of agents kiv starts: it also keeps out of terminals (list, the
    // doctor, stop show ids) every character that could rewrite what they show.
    if (auto problem = new_id_problem(id)) return fail(ErrorCode::InvalidInput, std::move(*problem));
    if (is_worker_id(id)) {
        return fail(ErrorCode::InvalidInput, "cannot listen as " + id +
                               ": an id that ends in \"-w\" and digits names a worker, whose perch is nested "
                               "under its parent's, and send reaches flat perches only; choose an id without "
                               "that ending");
    }
    if (is_psyche_id(id)) {
        return fail(ErrorCode::InvalidInput, "cannot listen as " + id +
                               ": an id that ends in \"-psyche\" has its perch nested under its parent's, and "
                               "send reaches flat perches only; choose an id without that ending");
    }
    for (const std::string& group : options.groups) {
        if (auto problem = group_name_problem(group)) return fail(ErrorCode::InvalidInput, std::move(*problem));
    }
    // "touch" is the state of a short-lived perch (ring's, for its answer): never listed, cleared by
    // stop.
    if (options.state != AgentState::Listener && options.state != AgentState::Live &&
        options.state != AgentState::Capsule && options.state != AgentState::Touch) {
        return fail(ErrorCode::InvalidInput, "a listener's state is listener, live or capsule, not " +
                               std::string(state_name(options.state)));
    }
    return {};
}

// What a hold that fails midway put in the perch, taken back: the info file of an earlier run (or
// none), and a perch directory made for this hold while nothing else has arrived in it.
struct PerchTakeBack {
    fs::path perch;
    bool created_perch = false;
    bool wrote_info = false;
    std::optional<std::string> info_before = std::nullopt;
    bool locked = false;  // `lock` holds the perch's lock
    std::unique_ptr<FileLock>* lock = nullptr;
    bool keep = false;

    ~PerchTakeBack() {
        if (keep) return;
        if (wrote_info) {
            if (info_before) {
                (void)replace_file_content(perch / "info.json", *info_before);
            } else {
                (void)remove_file(perch / "info.json");
            }
        }
        std::error_code ignored;
        if (created_perch) {
            // The lock file only while it is ours: removing one another process holds would let a
            // third take a new one beside it.
            if (locked) {
                (void)remove_file(perch / ".holder");
                lock->reset();  // Windows removes a file that is open only once it is closed
            }
            fs::remove(perch, ignored);  // only while empty: a message may have been queued
        }
    }
};

// How long a process that finds the lock taken waits for its holder to write its pid there: the
// holder writes it right after taking the lock.
constexpr auto kHolderPidWait = std::chrono::seconds(1);

// The perch's lock, or the error naming the process that holds it.
Result<std::unique_ptr<FileLock>> take_lock(const fs::path& perch, const std::string& id) {
    const fs::path file = perch / ".holder";
    auto lock = FileLock::try_lock(file);
    if (!lock) return fail(ErrorCode::Storage, "cannot hold " + id + ": " + lock.error());
    if (!*lock) {
        const auto deadline = std::chrono::steady_clock::now() + kHolderPidWait;
        for (;;) {
            const auto text = read_regular_file(file, 64);
            std::uint32_t pid = 0;
            if (text && std::from_chars(text->data(), text->data() + text->size(), pid).ec == std::errc() && pid != 0) {
                return fail(ErrorCode::PerchHeld, "agent " + id + " is already live (pid " + std::to_string(pid) + ")");
            }
            if (std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return fail(ErrorCode::PerchHeld, "agent " + id + " is already live (held by another process)");
    }
    auto held = std::make_unique<FileLock>(std::move(**lock));
    if (auto named = held->write(std::to_string(current_process_id()) + "\n"); !named) {
        return fail(ErrorCode::Storage, "cannot write " + path_display(file) + ": " + named.error());
    }
    return held;
}

}  // namespace

Result<PerchHold> PerchHold::hold(const HoldOptions& options) {
    return hold(environment_home(), options);
}

Result<PerchHold> PerchHold::hold(const Home& home, const HoldOptions& given) {
    if (auto valid = check_id(given); !valid) return std::unexpected(std::move(valid.error()));
    // The perch as the owlery spells it (Windows finds "Alice" as "alice"): the info file, the
    // registry row and the outcome name it so, and senders that look it up find it.
    HoldOptions options = given;
    options.id = owlery_spelling(home, given.id);
    // Destroyed in the reverse order: `held` gives back what it took, `take_back` restores the files,
    // and only then is the lock let go, so that no other process takes the perch halfway.
    std::unique_ptr<FileLock> lock;
    PerchTakeBack take_back;
    take_back.perch = home.flat_perch(options.id);
    take_back.lock = &lock;
    PerchHold held;  // releases whatever was taken when a step below fails
    held.home_ = home;
    held.id_ = options.id;
    held.perch_ = take_back.perch;

    take_back.created_perch = !path_exists(held.perch_);
    const std::error_code error = create_private_directories(held.perch_);
    if (error || !directory_exists(held.perch_)) {
        return fail(ErrorCode::Storage, "cannot create perch " + path_display(held.perch_) + ": " +
                               (error ? error_text(error) : std::string("not a directory")));
    }
    const std::uint32_t own_pid = current_process_id();
    if (auto locked = take_lock(held.perch_, options.id); !locked) {
        return std::unexpected(std::move(locked.error()));
    } else {
        lock = std::move(*locked);
        take_back.locked = true;
    }
    // A spool that cannot be read (not a database, damaged) would take no message: say so now.
    if (path_exists(held.perch_ / "spool.db")) {
        if (const auto usable = pending_count(held.perch_); !usable) {
            return fail(ErrorCode::Storage, "cannot hold " + options.id + ": its spool cannot be used: " + usable.error().text());
        }
    }
    // An agent of another kind holds no lock: its live perch is told by its ready marker and pid.
    if (const auto pid = perch_held_without_lock(held.perch_, own_pid);
        pid && !(options.take_from_parent && options.parent_pid == *pid)) {
        return fail(ErrorCode::PerchHeld, "agent " + options.id + " is already live (pid " + std::to_string(*pid) + ")");
    }

    const auto address = parse_socket_address(options.address);
    if (!address) return fail(ErrorCode::InvalidInput, "cannot listen on " + options.address + ": not a literal address such as 127.0.0.1:7000 or [::1]:7000");
    auto listener = TcpListener::open(*address);
    if (!listener) return fail(ErrorCode::System, "cannot listen on " + options.address + ": " + listener.error());
    held.address_text_ = format_socket_address(listener->address());
    held.listener_ = std::make_unique<TcpListener>(std::move(*listener));

    const std::string started = rfc3339_utc(home.clock());
    take_back.info_before = read_regular_file(held.perch_ / "info.json");
    take_back.wrote_info = true;
    if (!replace_file_content(held.perch_ / "info.json", info_text(options, started, held.address_text_))) {
        return fail(ErrorCode::Storage, "cannot write " + path_display(held.perch_ / "info.json"));
    }
    // A touch perch is there for one answer and tells its address in its info file instead.
    if (options.state != AgentState::Touch) {
        if (auto registered = register_agent(home.owlery(), options.id, held.address_text_, own_pid, started);
            !registered) {
            return fail(ErrorCode::Storage, "cannot register " + options.id + ": " + registered.error().text());
        }
        held.registered_ = true;
    }
    // A poison marker left from an earlier stop was meant for the process that stop ended.
    (void)remove_file(held.perch_ / "poison");
    if (const std::error_code made = create_empty_file(held.perch_ / "ready")) {
        return fail(ErrorCode::Storage, "cannot create " + path_display(held.perch_ / "ready") + ": " + error_text(made));
    }
    held.ready_ = true;
    held.lock_ = std::move(lock);
    take_back.keep = true;
    // A new spool is made now (its file, WAL mode, its table), the only writes a reading agent makes
    // before its first message: made later, they could be caught halfway by a stop signal and hold
    // every sender's fallback up. A failure here shows again when the spool is read. A ring's answer
    // perch lives for one answer, which comes over TCP: a sender that queues it makes the spool.
    if (options.state != AgentState::Touch) (void)pending_count(held.perch_);
    return held;
}

PerchHold::PerchHold(PerchHold&& other) noexcept
    : home_(std::move(other.home_)),
      id_(std::move(other.id_)),
      perch_(std::move(other.perch_)),
      address_text_(std::move(other.address_text_)),
      lock_(std::move(other.lock_)),
      listener_(std::move(other.listener_)),
      registered_(std::exchange(other.registered_, false)),
      ready_(std::exchange(other.ready_, false)) {}

PerchHold::PerchHold() = default;

void PerchHold::stop_listening() {
    listener_.reset();
}

PerchHold::~PerchHold() {
    release();
}

void PerchHold::release() {
    withdraw();
    listener_.reset();
    lock_.reset();  // the last: the perch is ours until everything else is given back
}

void PerchHold::withdraw() {
    // Best effort throughout: what cannot be taken back is what the doctor calls stale and repairs.
    if (ready_) (void)remove_file(perch_ / "ready");
    ready_ = false;
    if (registered_) {
        // A home that went away meanwhile has no registry left to clean: its owlery is named, not
        // made again (which may throw, here on the way out of a destructor).
        (void)unregister_agent(home_.root / "owlery", id_, current_process_id());
    }
    registered_ = false;
}

}  // namespace kiv
