// Starts programs as the library does (platform/subprocess.h), to be ended outright by a test.
// Usage: kiv_test_starter RESPONDER FILE
//   runs "RESPONDER say done" to its end, then starts "RESPONDER spawn FILE 600" (which writes its pid
//   and its own child's to FILE) and waits for it.

#include <optional>
#include <string>

#include "platform/subprocess.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string responder = argv[1];
    {
        auto first = kiv::Subprocess::start(responder, {"say", "done"}, std::string("question"));
        if (!first || !first->wait()) return 1;
    }
    auto second = kiv::Subprocess::start(responder, {"spawn", argv[2], "600"}, std::nullopt);
    if (!second) return 1;
    (void)second->wait();
    return 0;
}
