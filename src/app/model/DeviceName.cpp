/*
 * Finds a display name for the computer: the machine-info file first, then the system's host name,
 * then a fixed word, so the result is never empty. Parsing is kept apart from file access, and
 * prettyHostName() works on text alone.
 */
#include "app/model/DeviceName.h"

#include <fstream>
#include <sstream>
#include <unistd.h>

namespace corvandel {

namespace {

std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// The value of a machine-info assignment: single or double quotes, backslash escapes.
std::string unquote(std::string_view value)
{
    // quote holds the quote character now open, or 0. A backslash is an ordinary character inside
    // single quotes and makes the next one literal elsewhere, so "Lab \"A\"" becomes Lab "A". A
    // backslash at the very end is kept.
    std::string result;
    char quote = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (quote == '\'') {
            if (c == '\'')
                quote = 0;
            else
                result += c;
        } else if (c == '\\' && i + 1 < value.size()) {
            result += value[++i];
        } else if (quote == '"') {
            if (c == '"')
                quote = 0;
            else
                result += c;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else {
            result += c;
        }
    }
    return result;
}

}  // namespace

std::optional<std::string> prettyHostName(std::string_view machineInfo)
{
    std::optional<std::string> found;
    std::istringstream lines{std::string(machineInfo)};
    std::string line;
    while (std::getline(lines, line)) {
        const std::string_view text = trim(line);
        constexpr std::string_view name = "PRETTY_HOSTNAME=";
        if (text.substr(0, name.size()) != name)
            continue;
        std::string value = unquote(trim(text.substr(name.size())));
        // A later assignment replaces an earlier one, but a blank value does not erase a name
        // already found.
        if (!trim(value).empty())
            found = std::move(value);
    }
    return found;
}

std::string computerName()
{
    std::ifstream file("/etc/machine-info");
    if (file) {
        std::ostringstream contents;
        contents << file.rdbuf();
        if (auto name = prettyHostName(contents.str()))
            return *name;
    }
    // Zero-filled and passed one byte short, so the name stays terminated even if it is cut off.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0])
        return host;
    return "computer";
}

}  // namespace corvandel
