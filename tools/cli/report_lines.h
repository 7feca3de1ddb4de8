#pragma once

// What a long-running command tells on standard error while a listener runs: the listener's reports
// and the command's own come from threads of their own, so each is written whole, one at a time.

#include <functional>
#include <mutex>
#include <ostream>
#include <string>

#include "human_output.h"
#include "kiv/listen.h"

namespace kiv::owl_cli {

class ReportLines {
public:
    explicit ReportLines(std::ostream& err) : err_(err) {}

    // Whatever `write` writes to standard error, while no other report is written.
    void write(const std::function<void(std::ostream&)>& write) {
        const std::lock_guard lock(mutex_);
        write(err_);
    }

    // "owl: TEXT" on a line of its own, flushed.
    void line(const std::string& text) {
        write([&](std::ostream& err) {
            err << "owl: " << text << "\n";
            err.flush();
        });
    }

    // The listener's reports of messages lost and of peers refused or held aside, as such lines: the
    // sender ids in the latter are other agents' text.
    void take_reports_of(ListenOptions& options) {
        options.report_loss = [this](const std::string& reason) { line(reason); };
        options.report_door = [this](const std::string& reason) { line(shown_safely(reason)); };
    }

private:
    std::ostream& err_;
    std::mutex mutex_;
};

}  // namespace kiv::owl_cli
