#pragma once
// printf-style formatting that never depends on the process locale ("%.6f" is always "1.500000").

#include <string>

namespace corvandel {

std::string formatC(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Parses a whole text as a C-locale floating-point number; no leading white space, nothing after.
bool parseDouble(const std::string& text, double& value);
// Parses a whole text as a base-10 signed 64-bit integer with an optional sign.
bool parseInt64(const std::string& text, long long& value);

}  // namespace corvandel
