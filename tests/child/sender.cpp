// A sender for the stress and listener tests: sends COUNT messages to TARGET from NAME, bodies "NAME-0" to
// "NAME-(COUNT-1)", and prints "sent I" (the agent took it over TCP) or "queued I" (it went to the
// spool, whether the agent was live or not) after each send, flushed at once, so that a sender killed
// midway still tells which of its messages must be found, and which way each went. A send that
// fails says so on standard error ("send I failed: WHY"), and the rest are still sent; the exit
// status is then 1.
// Usage: kiv_test_sender TARGET NAME COUNT

#include <cstdio>
#include <cstdlib>
#include <string>

#include "delivery/delivery.h"
#include "kiv/send.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: kiv_test_sender TARGET NAME COUNT\n");
        return 2;
    }
    const std::string target = argv[1];
    const std::string name = argv[2];
    const long count = std::strtol(argv[3], nullptr, 10);
    int status = 0;
    for (long i = 0; i < count; ++i) {
        const auto sent = kiv::send_message(target, name, name + "-" + std::to_string(i));
        if (!sent || (sent->outcome.status != kiv::SendStatus::Queued && sent->outcome.status != kiv::SendStatus::Sent)) {
            std::fprintf(stderr, "send %ld failed: %s\n", i, sent ? "unexpected status" : sent.error().message.c_str());
            status = 1;
            continue;
        }
        std::printf("%s %ld\n", sent->path == kiv::SendPath::Tcp ? "sent" : "queued", i);
        std::fflush(stdout);
    }
    return status;
}
