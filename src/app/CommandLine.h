#pragma once
// Choosing how the process runs from its arguments, before Qt sees (and strips) any of them.
// Pure: the arguments in, the choice out.

#include <string>
#include <vector>

namespace corvandel {

struct BenchArguments {
    std::string out;
    std::string seconds;
    std::string codec;
    std::string gop;
    std::string mbps;
    long long fps = 30;
    bool operator==(const BenchArguments&) const = default;
};

struct LaunchChoice {
    enum class Mode { normal, bench, sizes, snapshot };
    Mode mode = Mode::normal;
    BenchArguments bench;        // with Mode::bench
    std::string snapshotFolder;  // with Mode::snapshot
};

// `arguments` is the whole list, the program's own path first. The first matching test wins:
// "--bench" with at least five values after it, "--sizes" anywhere, "--snapshot" with a folder.
LaunchChoice chooseLaunch(const std::vector<std::string>& arguments);

}  // namespace corvandel
