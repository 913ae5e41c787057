// Runs the keychain in a process of its own, so that a test can give it another environment
// (no D-Bus session): "write <token>", "read" (prints the token between brackets), "reason".

#include "platform/secret/Keychain.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "write" && argc == 3) {
        corvandel::Keychain::write(argv[2]);
    } else if (command == "read") {
        std::printf("[%s]\n", corvandel::Keychain::read().c_str());
    } else if (command == "reason") {
        std::printf("%s\n", corvandel::Keychain::unavailableReason().c_str());
    } else {
        std::fprintf(stderr, "usage: keychain_probe write TOKEN | read | reason\n");
        return 2;
    }
    return 0;
}
