#pragma once

// A real nats-server for the bridge's tests: started on a free loopback port, with JetStream (its
// store in a temporary directory) unless told otherwise, and ended with the test.

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/background_process.h"
#include "support/temp_dir.h"

namespace kiv::testing {

class NatsServer {
public:
    // With `config`, the server's configuration file; the address, port and store given here win.
    explicit NatsServer(bool jetstream = true, std::optional<std::filesystem::path> config = std::nullopt)
        : jetstream_(jetstream), config_(std::move(config)) {
        start("-1");
    }

    // Ends the server at once, as a crash or a cut would, and starts it again on the same port with
    // the same store: what JetStream had stored is there again.
    void restart() {
        stop();
        start(url_.substr(url_.rfind(':') + 1));
    }
    void stop() { process_.reset(); }
    void start_again() { start(url_.substr(url_.rfind(':') + 1)); }
    // Stops the server where it is (SIGSTOP) and lets it go on (SIGCONT): its connections stay open
    // and carry nothing meanwhile, as across a partition of the network.
    void suspend() { process_->signal(SIGSTOP); }
    void resume() { process_->signal(SIGCONT); }

    // nats://127.0.0.1:PORT
    const std::string& url() const { return url_; }

    // Debian installs it in /usr/sbin, which a user's PATH may leave out.
    static std::filesystem::path program() {
        std::vector<std::filesystem::path> dirs{"/usr/sbin", "/usr/local/bin", "/usr/bin"};
        if (const char* path = std::getenv("PATH")) {
            std::string_view rest = path;
            while (!rest.empty()) {
                const std::size_t colon = std::min(rest.find(':'), rest.size());
                if (colon > 0) dirs.insert(dirs.begin(), std::filesystem::path(rest.substr(0, colon)));
                rest.remove_prefix(std::min(colon + 1, rest.size()));
            }
        }
        for (const auto& dir : dirs) {
            if (std::filesystem::exists(dir / "nats-server")) return dir / "nats-server";
        }
        throw std::runtime_error("nats-server is not installed (scripts/install-deps linux installs it)");
    }

private:
    void start(const std::string& port) {
        std::vector<std::string> args{"-a", "127.0.0.1", "-p", port};
        if (config_) args.insert(args.begin(), {"-c", config_->string()});
        if (jetstream_) args.insert(args.end(), {"-js", "-sd", store_.path().string()});
        process_ = std::make_unique<BackgroundProcess>(program(), args);
        constexpr const char* kListening = "Listening for client connections on ";
        if (!process_->wait_for_err(kListening, std::chrono::seconds(30))) {
            throw std::runtime_error("nats-server did not start: " + process_->err());
        }
        const std::string log = process_->err();
        const std::size_t at = log.find(kListening) + std::string(kListening).size();
        url_ = "nats://" + log.substr(at, log.find('\n', at) - at);
    }

    bool jetstream_;
    std::optional<std::filesystem::path> config_;
    TempDir store_;
    std::unique_ptr<BackgroundProcess> process_;
    std::string url_;
};

}  // namespace kiv::testing
