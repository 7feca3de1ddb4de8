// The least a C++ program costs to start: the standard library loaded, one line printed.

#include <iostream>

int main() {
    std::cout << "hello" << std::endl;
}
