/*
 * Decides which version in a feed may be offered, resting each decision on signed text.
 * `newestTrustedUpdate` drops items that are skipped or not newer, sorts the rest and passes them
 * one by one to `trustedManifest`. That checks address and size, then the signature, then parses
 * the text and compares it with the feed's members. Refusals travel back as the string side of a
 * variant, and the first item to pass ends the search. `text` writes the form that `parse` reads,
 * so the two must change together.
 */
#include "core/update/UpdateManifest.h"

#include "core/update/UpdateFeed.h"
#include "core/update/UpdateFetch.h"
#include "core/update/UpdateSignature.h"

#include <algorithm>
#include <charconv>
#include <map>

namespace corvandel {

namespace {

// `parse` compares the whole first line with this, so changing it makes this copy refuse every
// text signed under the old header.
constexpr const char* kHeader = "corvandel-update-manifest 1";

// Accepts only text that is a number from first to last character: "42" passes, while "42 ", "+42"
// and "0x2a" do not. A value too large for `Number` fails as well, and so does "-1" for an
// unsigned type.
template <typename Number> std::optional<Number> wholeNumber(const std::string& text)
{
    Number value{};
    const auto [end, fault] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || fault != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// True for empty text, so the caller has to check the length itself.
bool isLowerHex(const std::string& text)
{
    return std::all_of(
        text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::string UpdateManifest::text() const
{
    // A line break inside a value would start a line of its own: the version "1\nbuild 9" would
    // add a second build line. An empty version gives no text either, since `parse` would refuse
    // it.
    if (version.empty() || version.find_first_of("\r\n") != std::string::npos ||
        information.find_first_of("\r\n") != std::string::npos)
        return {};
    std::string text = std::string(kHeader) + "\nversion " + version + "\nbuild " + std::to_string(build) + "\n";
    if (informationOnly)
        text += "informationOnly true\n";
    else
        text += "length " + std::to_string(length) + "\nsha256 " + sha256 + "\n";
    if (!information.empty())
        text += "information " + information + "\n";
    return text;
}

std::variant<UpdateManifest, std::string> UpdateManifest::parse(const std::string& text)
{
    std::map<std::string, std::string> values;
    std::size_t start = 0;
    bool first = true;
    // A final "\n" leaves `start` at the size and ends the loop, so it makes no empty last line; a
    // last line without "\n" is read too. Empty text skips the loop and is refused below for
    // having no version.
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (first) {
            if (line != kHeader)
                return std::string("the signed details are not of a kind this version knows");
            first = false;
            continue;
        }
        const auto space = line.find(' ');
        // A blank line after the header is refused here. "version " with nothing after the space
        // passes with an empty value, which the check further down catches.
        if (space == std::string::npos || space == 0)
            return "the signed details have a line without a value";
        // The split is at the first space only, so "version 0.2.0 beta" gives the value "0.2.0
        // beta".
        const std::string name = line.substr(0, space);
        // `emplace` keeps the first value and reports the second, so no name can carry two
        // meanings. This holds for names that are otherwise ignored, too.
        if (!values.emplace(name, line.substr(space + 1)).second)
            return "the signed details name " + name + " twice";
    }
    UpdateManifest manifest;
    // Read before the other values because it settles whether length and sha256 are required.
    if (auto flag = values.find("informationOnly"); flag != values.end()) {
        if (flag->second != "true" && flag->second != "false")
            return std::string("the signed informationOnly is neither true nor false");
        manifest.informationOnly = flag->second == "true";
    }
    for (const char* name : {"version", "build"}) {
        if (!values.count(name))
            return std::string("the signed details have no ") + name;
    }
    // An archive's length and checksum are what an installation rests on; a page has neither.
    for (const char* name : {"length", "sha256"}) {
        if (!manifest.informationOnly && !values.count(name))
            return std::string("the signed details have no ") + name;
    }
    manifest.version = values["version"];
    const auto build = wholeNumber<std::int64_t>(values["build"]);
    if (manifest.version.empty())
        return std::string("the signed details have an empty version");
    if (!build)
        return std::string("the signed build is not a whole number");
    manifest.build = *build;
    // For an information-only version, any length or sha256 line is left unread and the members
    // stay 0 and empty.
    if (!manifest.informationOnly) {
        const auto length = wholeNumber<std::uint64_t>(values["length"]);
        if (!length || *length == 0)
            return std::string("the signed length is not a positive whole number");
        manifest.length = *length;
        manifest.sha256 = values["sha256"];
        if (manifest.sha256.size() != 64 || !isLowerHex(manifest.sha256))
            return std::string("the signed SHA-256 is not 64 lower-case hex digits");
    }
    if (auto page = values.find("information"); page != values.end()) {
        if (!isWebAddress(page->second))
            return std::string("the signed page is not an absolute http or https address");
        manifest.information = page->second;
    }
    return manifest;
}

std::variant<UpdateManifest, std::string> trustedManifest(
    const UpdateItem& item, const std::string& publicKey, std::int64_t currentBuild)
{
    // This flag is still the feed's unproven word. An item cannot escape these checks by calling
    // itself information only, because the flag must match the signed one further down.
    if (!item.informationOnly) {
        if (auto why = whyNotUpdateTransport(item.archiveURL))
            return "its archive address " + *why;
        // The signed length must equal this one, so the limit is judged once, before any signature.
        if (item.length > kUpdateArchiveLimitBytes)
            return "it announces " + std::to_string(item.length) + " bytes, more than the " +
                std::to_string(kUpdateArchiveLimitBytes) + " an update may have";
    }
    if (item.manifest.empty() || item.manifestSignature.empty())
        return std::string("the feed gives no signed details for it");
    std::string error;
    // The signature covers the text exactly as the feed gave it, and it is checked before `parse`
    // sees any of it.
    if (!verifySignature(item.manifest, item.manifestSignature, publicKey, error))
        return error;
    auto parsed = UpdateManifest::parse(item.manifest);
    if (auto* problem = std::get_if<std::string>(&parsed))
        return *problem;
    const auto& manifest = std::get<UpdateManifest>(parsed);
    // The feed's members are what older copies read: a feed that tells them something else than
    // the signed details is not to be trusted by anyone.
    if (manifest.build != item.buildNumber)
        return "the feed lists build " + std::to_string(item.buildNumber) + ", but its signed build is " +
            std::to_string(manifest.build);
    if (manifest.version != item.displayVersion)
        return "the feed lists version " + item.displayVersion + ", but its signed version is " + manifest.version;
    if (item.informationOnly && !manifest.informationOnly)
        return std::string("the feed lists it as information only, but its signed details do not");
    if (!item.informationOnly && manifest.informationOnly)
        return std::string("the feed lists an archive, but its signed details are information only");
    if (!manifest.informationOnly && manifest.length != item.length)
        return "the feed lists " + std::to_string(item.length) + " bytes, but its signed length is " +
            std::to_string(manifest.length);
    // Details signed before the page was signed leave the feed's page unused, never trusted.
    if (!manifest.information.empty() && !item.informationURL.empty() && manifest.information != item.informationURL)
        return "the feed lists the page " + item.informationURL + ", but its signed page is " + manifest.information;
    if (manifest.informationOnly && manifest.information.empty())
        return std::string("it is information only, but its signed details name no page");
    if (!manifest.information.empty()) {
        if (auto why = whyNotUpdateTransport(manifest.information))
            return "its page address " + *why;
    }
    // An equal build is refused too: at running build 42, a signed 42 fails and 43 passes.
    if (manifest.build <= currentBuild)
        return "its signed build " + std::to_string(manifest.build) + " is not newer than the running build " +
            std::to_string(currentBuild);
    return manifest;
}

std::optional<TrustedUpdate> newestTrustedUpdate(const std::vector<UpdateItem>& items, const std::string& publicKey,
    std::int64_t currentBuild, const std::set<std::int64_t>& skippedBuilds, std::vector<std::string>& refusals)
{
    // Points into `items`, which stays unchanged for the whole call.
    std::vector<const UpdateItem*> newer;
    for (const auto& item : items) {
        if (item.buildNumber > currentBuild && !skippedBuilds.count(item.buildNumber))
            newer.push_back(&item);
    }
    // Stable, so items of the same build keep the feed's order: builds 43, 45, 43 are tried as 45,
    // the first 43, the second 43.
    std::stable_sort(newer.begin(), newer.end(),
        [](const UpdateItem* a, const UpdateItem* b) { return a->buildNumber > b->buildNumber; });
    for (const UpdateItem* item : newer) {
        auto trusted = trustedManifest(*item, publicKey, currentBuild);
        if (auto* why = std::get_if<std::string>(&trusted)) {
            refusals.push_back("Corvandel " + item->displayVersion + " was refused: " + *why);
            continue;
        }
        TrustedUpdate offered{*item, std::get<UpdateManifest>(std::move(trusted))};
        // The flags already agree here, but the page may not: when the signed text names none,
        // this clears the feed's.
        offered.item.informationOnly = offered.manifest.informationOnly;
        offered.item.informationURL = offered.manifest.information;
        return offered;
    }
    // Reached when nothing was newer or when every candidate was refused; `refusals` is only
    // appended to, so entries from before the call remain.
    return std::nullopt;
}

}  // namespace corvandel
