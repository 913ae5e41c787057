/*
 * Searches and fills the header and parameter lists of requests and answers, and parses the text
 * they come from: percent-encoding, query members and Range values. The lists are vectors in order
 * of arrival, so a repeated name keeps all its values and lookups scan from the front. An answer
 * has either a body or a provider: setting one clears the other. The parsers work on views and
 * copy only what they decode.
 */
#include "service/HttpMessage.h"

#include <algorithm>
#include <charconv>

namespace corvandel::service {

namespace {

bool sameName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Folds ASCII letters only, so the result does not depend on the locale.
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decimal digits only; nothing (-1) when empty; false when not a number that fits.
bool rangeBound(std::string_view text, std::int64_t& value)
{
    value = -1;
    if (text.empty())
        return true;
    // from_chars would accept a minus sign, so "-5" has to be refused here; a number too large for
    // 64 bits is refused by its error code below.
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

bool HttpRequest::has_header(std::string_view name) const
{
    return get_header_value_count(name) > 0;
}

std::size_t HttpRequest::get_header_value_count(std::string_view name) const
{
    std::size_t count = 0;
    for (const auto& header : headers)
        count += sameName(header.first, name) ? 1 : 0;
    return count;
}

std::string HttpRequest::get_header_value(std::string_view name, std::size_t index) const
{
    for (const auto& [headerName, value] : headers) {
        // The index goes down only on a matching name, so index 1 passes over the first match and
        // returns the second.
        if (sameName(headerName, name) && index-- == 0)
            return value;
    }
    return {};
}

std::string HttpRequest::get_param_value(std::string_view name) const
{
    for (const auto& [paramName, value] : params) {
        if (paramName == name)
            return value;
    }
    return {};
}

void HttpResponse::set_header(std::string name, std::string value)
{
    // Appends without replacing: a name set twice is held twice.
    headers.emplace_back(std::move(name), std::move(value));
}

void HttpResponse::set_content(std::string content, const std::string& contentType)
{
    body = std::move(content);
    provider = nullptr;
    providedBytes = 0;
    set_header("Content-Type", contentType);
}

void HttpResponse::set_content_provider(std::uint64_t length, const std::string& contentType, ContentProvider content)
{
    body.clear();
    provider = std::move(content);
    providedBytes = length;
    set_header("Content-Type", contentType);
}

std::string percentDecode(std::string_view text, bool plusIsSpace)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie within the text, so a trailing "%4" stays as it is, while "%41"
        // gives 4 * 16 + 1 = 65, "A". Output is not decoded again: "%2541" becomes "%41".
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else if (text[i] == '+' && plusIsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

void addQueryMembers(std::string_view text, std::vector<std::pair<std::string, std::string>>& params)
{
    while (!text.empty()) {
        // For the last member find gives npos, which min turns into the remaining length; the
        // second min keeps the removal from running past the end.
        const std::size_t end = std::min(text.find('&'), text.size());
        const std::string_view member = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        const std::size_t equals = member.find('=');
        // Splitting comes before decoding, so an encoded "&" or "=" stays part of its name or
        // value. Without "=" the whole member is the name and its value is empty.
        const std::string_view name = member.substr(0, equals);
        if (name.empty())
            continue;
        params.emplace_back(percentDecode(name, true),
            equals == std::string_view::npos ? std::string() : percentDecode(member.substr(equals + 1), true));
    }
}

bool parseRanges(std::string_view text, std::vector<std::pair<std::int64_t, std::int64_t>>& ranges)
{
    ranges.clear();
    constexpr std::string_view unit = "bytes=";
    if (text.substr(0, unit.size()) != unit)
        return false;
    text.remove_prefix(unit.size());
    // The first pass runs even on empty text, so "bytes=" is refused for want of a dash, as is the
    // empty range after a trailing comma. "bytes=0-99, 200-" gives (0, 99), then (200, -1).
    for (bool first = true; first || !text.empty(); first = false) {
        if (!first) {
            text.remove_prefix(1);  // the comma
            while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
                text.remove_prefix(1);
        }
        const std::size_t end = std::min(text.find(','), text.size());
        const std::string_view range = text.substr(0, end);
        text.remove_prefix(end);
        const std::size_t dash = range.find('-');
        std::int64_t low = -1, high = -1;
        // A lone "-" and a reversed "5-2" are refused; "-500" passes because its low of -1 is
        // below 500. One bad range discards those already parsed.
        if (dash == std::string_view::npos || !rangeBound(range.substr(0, dash), low) ||
            !rangeBound(range.substr(dash + 1), high) || (low < 0 && high < 0) || (high >= 0 && low > high)) {
            ranges.clear();
            return false;
        }
        ranges.emplace_back(low, high);
    }
    return true;
}

}  // namespace corvandel::service
