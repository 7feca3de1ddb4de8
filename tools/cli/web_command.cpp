// owl web: the supervision page of the home, served on 127.0.0.1 until interrupted. The address it
// prints (with the page's access token) opens it; --open hands it to the desktop's browser.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "command.h"
#include "help_format.h"
#include "human_output.h"
#include "owl_cli.h"
#include "platform/interrupt.h"
#include "platform/open_url.h"
#include "report_lines.h"
#include "web/web_server.h"

namespace kiv::owl_cli {
namespace {

struct WebArgs {
    std::uint16_t port = 0;  // 0: one the system chooses
    bool open = false;
};

int web_command(const WebArgs& args, const CommandIo& io) {
    InterruptWatch interrupt;
    ReportLines reports(io.err);  // the server's reports come from its threads
    auto server = WebServer::start({.home = io.home(),
                                    .port = args.port,
                                    .report = [&](const std::string& line) { reports.line(shown_safely(line)); }});
    if (!server) {
        interrupt.released();
        io.err << "owl: " << shown_safely(server.error().message) << "\n";
        return EXIT_ERROR;
    }
    reports.write([&](std::ostream& err) {
        err << "serving the page of this home at " << (*server)->url() << "\n";
        err.flush();
    });
    if (args.open) {
        if (auto opened = open_url((*server)->url()); !opened) reports.line("cannot open the page: " + opened.error());
    }
    while (!interrupt.requested()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (*server)->stop();
    interrupt.released();
    return EXIT_DONE;
}

}  // namespace

CommandHandler define_web(CLI::App& command) {
    auto args = std::make_shared<WebArgs>();
    command.add_option("--port", args->port, "Serve on the port N of 127.0.0.1 (default: a free one)")->option_text("N");
    command.add_flag("--open", args->open, "Open the page in the desktop's browser");
    command.footer(help_notes(
        {"owl web", "owl web --open", "owl web --port 8765"},
        {{"0", "Served until interrupted (Ctrl+C or SIGTERM)."},
         {"2", "A usage error, or the port could not be listened on (another program holds it)."}},
        {HOME_VARIABLE_ROW}));
    return [args](const CommandIo& io) { return web_command(*args, io); };
}

}  // namespace kiv::owl_cli
