/*
 * Reads the JSON text of a feed into a list of update items and turns the addresses written in it
 * into full http or https ones. Parsing works through the entries in order; each address passes
 * through the resolver, which answers with an empty string when it refuses one, and the parser
 * makes that a fault. The first fault in an entry rejects the feed as a whole, so a caller gets
 * either every item or one sentence saying what is wrong. Nothing is kept between calls.
 */
#include "core/update/UpdateFeed.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace corvandel {

using nlohmann::json;

bool isWebAddress(const std::string& url)
{
    auto schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos)
        return false;
    std::string scheme = url.substr(0, schemeEnd);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for bytes above 127.
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    return (scheme == "http" || scheme == "https") && url.size() > schemeEnd + 3 &&
        url.find_first_of(" \t\r\n") == std::string::npos;
}

namespace {

// "scheme:" at the start (RFC 3986): the reference is absolute, whatever follows.
bool hasScheme(const std::string& reference)
{
    // A colon counts only if everything before it could be a scheme: "mailto:x" has one, while
    // "v1/a:b" does not, because of the slash, and stays a relative path.
    const auto colon = reference.find(':');
    if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(reference[0])))
        return false;
    return std::all_of(reference.begin(), reference.begin() + static_cast<std::ptrdiff_t>(colon),
        [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

}  // namespace

std::string resolveUpdateURL(const std::string& base, const std::string& reference)
{
    if (hasScheme(reference))
        return isWebAddress(reference) ? reference : std::string();
    // "//host/x" is refused here; otherwise the leading-slash case below would append it to the
    // base's origin as if it were a path.
    if (!isWebAddress(base) || reference.empty() || reference.rfind("//", 0) == 0)
        return {};
    // The query goes first, since a slash inside it, as in "?next=/x", would mislead the search
    // for the last path component.
    std::string withoutQuery = base.substr(0, base.find_first_of("?#"));
    const auto hostStart = withoutQuery.find("://") + 3;
    const auto pathStart = withoutQuery.find('/', hostStart);
    if (reference.front() == '/') {
        std::string origin = pathStart == std::string::npos ? withoutQuery : withoutQuery.substr(0, pathStart);
        return origin + reference;
    }
    if (pathStart == std::string::npos)
        return withoutQuery + "/" + reference;
    return withoutQuery.substr(0, withoutQuery.rfind('/') + 1) + reference;
}

namespace {

// A member of the wrong type is treated like a missing one; the caller decides whether that is a
// fault.
std::optional<std::string> text(const json& object, const char* name)
{
    auto found = object.find(name);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

}  // namespace

std::variant<UpdateFeed, std::string> UpdateFeed::parse(const std::string& text_, const std::string& feedURL)
{
    // The false turns exceptions off: malformed text yields a discarded value, tested next.
    json document = json::parse(text_, nullptr, false);
    if (document.is_discarded() || !document.is_object())
        return std::string("the feed is not a JSON object");
    auto versions = document.find("versions");
    if (versions == document.end() || !versions->is_array())
        return std::string("the feed has no \"versions\" list");

    // An empty "versions" list is no fault and gives a feed without items.
    UpdateFeed feed;
    for (const json& entry : *versions) {
        const std::string where = "a version in the feed";
        if (!entry.is_object())
            return where + " is not an object";
        UpdateItem item;
        auto version = text(entry, "version");
        auto build = entry.find("build");
        if (!version || version->empty())
            return where + " has no \"version\" text";
        if (build == entry.end() || !build->is_number_integer())
            return "version " + *version + " has no whole \"build\" number";
        item.displayVersion = *version;
        item.buildNumber = build->get<std::int64_t>();
        auto informationOnly = entry.find("informationOnly");
        // Only a literal true counts; with anything else the entry must have an archive and a
        // length.
        item.informationOnly =
            informationOnly != entry.end() && informationOnly->is_boolean() && informationOnly->get<bool>();
        if (auto information = text(entry, "information")) {
            item.informationURL = resolveUpdateURL(feedURL, *information);
            if (item.informationURL.empty())
                return "version " + *version + " has an information address that is not http or https";
        }
        if (!item.informationOnly) {
            auto archive = text(entry, "archive");
            auto length = entry.find("length");
            if (!archive)
                return "version " + *version + " has no \"archive\" address";
            item.archiveURL = resolveUpdateURL(feedURL, *archive);
            if (item.archiveURL.empty())
                return "version " + *version + " has an archive address that is not http or https";
            // The JSON parser stores non-negative whole numbers as unsigned, so -5 and 12.5 both
            // fail here, as does zero.
            if (length == entry.end() || !length->is_number_unsigned() || length->get<std::uint64_t>() == 0)
                return "version " + *version + " has no positive \"length\"";
            item.length = length->get<std::uint64_t>();
        }
        // Entries of earlier releases may lack the signed details; only the one offered needs them.
        item.manifest = text(entry, "manifest").value_or("");
        item.manifestSignature = text(entry, "manifestEd25519").value_or("");
        feed.items.push_back(std::move(item));
    }
    return feed;
}

}  // namespace corvandel
