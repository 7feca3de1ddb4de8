// A child process for tests: inserts COUNT messages into the spool of PERCH, as an agent's sender
// would, each on a connection of its own. The bodies are "NAME-0" to "NAME-(COUNT-1)", from NAME.
// Exits 0 when every insert succeeded; otherwise prints the first error and exits 1.
// Usage: kiv_test_spool_writer PERCH NAME COUNT

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/path_text.h"
#include "store/spool.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: kiv_test_spool_writer PERCH NAME COUNT\n");
        return 2;
    }
    const auto perch = kiv::path_from_utf8(argv[1]);
    const std::string name = argv[2];
    const long count = std::strtol(argv[3], nullptr, 10);
    for (long i = 0; i < count; ++i) {
        const auto inserted = kiv::insert_message(perch, name, name + "-" + std::to_string(i));
        if (!inserted) {
            std::fprintf(stderr, "%s\n", inserted.error().text().c_str());
            return 1;
        }
    }
    return 0;
}
