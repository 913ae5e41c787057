/*
 * Tests the arguments in a fixed order and returns at the first complete match, so a flag with too
 * few values falls through to the next test and, in the end, to normal mode.
 */
#include "app/CommandLine.h"

#include <algorithm>

#include "core/Format.h"

namespace corvandel {

LaunchChoice chooseLaunch(const std::vector<std::string>& arguments)
{
    LaunchChoice choice;
    const auto find = [&](const char* flag) { return std::find(arguments.begin(), arguments.end(), flag); };

    if (auto bench = find("--bench"); bench != arguments.end()) {
        const auto k = size_t(bench - arguments.begin());
        // With the flag at index 1 the five values sit at 2 to 6, so the list needs at least 7
        // entries.
        if (k + 5 < arguments.size()) {
            choice.mode = LaunchChoice::Mode::bench;
            choice.bench.out = arguments[k + 1];
            choice.bench.seconds = arguments[k + 2];
            choice.bench.codec = arguments[k + 3];
            choice.bench.gop = arguments[k + 4];
            choice.bench.mbps = arguments[k + 5];
            // A missing or unparsable sixth value leaves the 30 in place.
            long long fps = 30;
            if (k + 6 < arguments.size() && parseInt64(arguments[k + 6], fps))
                choice.bench.fps = fps;
            return choice;
        }
    }
    if (find("--sizes") != arguments.end()) {
        choice.mode = LaunchChoice::Mode::sizes;
        return choice;
    }
    if (auto snapshot = find("--snapshot"); snapshot != arguments.end() && snapshot + 1 != arguments.end()) {
        choice.mode = LaunchChoice::Mode::snapshot;
        choice.snapshotFolder = *(snapshot + 1);
        return choice;
    }
    return choice;
}

}  // namespace corvandel
