// A child process for tests: sleeps for the number of seconds given (default 60), then exits 0.
// Tests use it as a real process with a real pid, alive until they end it.

#include <chrono>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
    const long seconds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 60;
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return 0;
}
