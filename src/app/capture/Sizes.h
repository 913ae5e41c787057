#pragma once
// `--sizes`: what every size preset and frame rate yields on this computer's first screen.

#include <optional>
#include <string>

namespace corvandel::Sizes {

struct Screen {
    double pointWidth = 0;
    double pointHeight = 0;
    double scale = 1;
};

// The whole table, every line ending in a line break; "No screen.\n" without a screen.
std::string table(const std::optional<Screen>& screen);

// pad(s, w): s and spaces up to w characters, or s and one space when it has w or more.
std::string pad(const std::string& text, size_t width);

// Prints the table for the primary display to standard output.
void run();

}  // namespace corvandel::Sizes
