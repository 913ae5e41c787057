#pragma once
// The microphones the sound server offers: its sources that are not the monitor of an output.
//
// Threads: any thread; each call makes its own short-lived connection and blocks until answered.

#include <string>
#include <vector>

namespace corvandel {

struct AudioDevice {
    std::string id;    // the server's source name, used to open a record stream
    std::string name;  // the description people read
    bool operator==(const AudioDevice&) const = default;
};

// In the server's order; empty when no server answers.
std::vector<AudioDevice> listMicrophones();

}  // namespace corvandel
