/*
 * Formats and parses numbers under the C locale, whatever locale the program runs in. Each call
 * switches only the calling thread and switches it back on return, so other threads are not
 * disturbed.
 */
#include "core/Format.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <locale.h>

namespace corvandel {
namespace {

locale_t cLocale()
{
    // Made once on first use and kept for the life of the process.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", nullptr);
    return locale;
}

// Switches this thread to the C locale for the lifetime of the guard.
struct CLocaleScope {
    // The initializer switches and remembers the old locale in one step; the destructor restores
    // it on every way out, exceptions included.
    locale_t previous = uselocale(cLocale());
    ~CLocaleScope() { uselocale(previous); }
};

}  // namespace

std::string formatC(const char* format, ...)
{
    CLocaleScope scope;
    va_list args;
    va_start(args, format);
    // Measuring uses up an argument list, so it works on a copy and leaves the original for the
    // writing pass.
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    // A formatting error gives a negative length and so an empty text.
    if (length > 0) {
        text.resize(static_cast<size_t>(length));
        std::vsnprintf(text.data(), text.size() + 1, format, args);
    }
    va_end(args);
    return text;
}

bool parseDouble(const std::string& text, double& value)
{
    // strtod would skip leading white space, so it is refused beforehand.
    if (text.empty() || text.front() == ' ' || text.front() == '\t' || text.front() == '\n' || text.front() == '\r' ||
        text.front() == '\v' || text.front() == '\f')
        return false;
    CLocaleScope scope;
    char* end = nullptr;
    errno = 0;
    const double parsed = std::strtod(text.c_str(), &end);
    // The number must end where the text ends: "1.5x" fails and leaves the value untouched.
    if (end != text.c_str() + text.size())
        return false;
    value = parsed;
    return true;
}

bool parseInt64(const std::string& text, long long& value)
{
    size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    if (i == text.size())
        return false;
    // Only digits may follow the sign, so strtoll meets no white space; what remains to fail is
    // the range, as with 9223372036854775808.
    for (size_t j = i; j < text.size(); ++j)
        if (text[j] < '0' || text[j] > '9')
            return false;
    errno = 0;
    char* end = nullptr;
    const long long parsed = std::strtoll(text.c_str(), &end, 10);
    if (errno == ERANGE || end != text.c_str() + text.size())
        return false;
    value = parsed;
    return true;
}

}  // namespace corvandel
