// Uses kiv as an installed library: the version, a list of the agents and a send, with nothing but
// the public headers.

#include <kiv/kiv.h>

#include <iostream>

int main() {
    const kiv::ListOutcome listed = kiv::list_result(false, false, false);
    std::cout << "kiv " << kiv::version() << ": " << listed.online.size() + listed.offline.size() << " agents\n";
    const auto sent = kiv::send_result("nobody", "consumer", "hello");
    if (!sent) {
        std::cout << "error: " << sent.error() << "\n";
        return 1;
    }
    std::cout << (sent->status == kiv::SendStatus::NoPerch ? "no perch named " + sent->target : "unexpected") << "\n";
    return 0;
}
