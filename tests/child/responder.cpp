// Stands for the program an agent hands its messages to (owl listen --exec, owl ring's counterpart).
// Usage: kiv_test_responder upper          prints standard input in upper case
//        kiv_test_responder record FILE    writes "OWL_ID|OWL_FROM|OWL_VIA|<standard input>" to FILE
//        kiv_test_responder say TEXT       reads standard input, prints TEXT
//        kiv_test_responder exit CODE      reads standard input, exits with CODE
//        kiv_test_responder sleep SECONDS  sleeps, then exits 0

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "sleep" && argc == 3) {
        std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[2])));
        return 0;
    }
    const std::string input(std::istreambuf_iterator<char>(std::cin), {});
    if (mode == "upper") {
        std::string upper = input;
        for (char& c : upper) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        std::cout << upper;
        return 0;
    }
    if (mode == "record" && argc == 3) {
        std::ofstream(argv[2], std::ios::binary) << env("OWL_ID") << "|" << env("OWL_FROM") << "|" << env("OWL_VIA")
                                                 << "|" << input;
        return 0;
    }
    if (mode == "say" && argc == 3) {
        std::cout << argv[2];
        return 0;
    }
    if (mode == "exit" && argc == 3) return std::atoi(argv[2]);
    std::cerr << "usage: kiv_test_responder upper | record FILE | say TEXT | exit CODE | sleep SECONDS\n";
    return 2;
}
