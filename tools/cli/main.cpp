// The owl command line. See owl_cli.h.

#include <iostream>

#include "owl_cli.h"
#include "platform/console.h"

int main(int argc, char** argv) {
    kiv::use_utf8_console();
    return kiv::owl_cli::run(kiv::utf8_arguments(argc, argv), std::cin, std::cout, std::cerr);
}
