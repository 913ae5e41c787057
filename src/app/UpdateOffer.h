#pragma once
// The state of an update as the person sees it: produced by the update driver, held by the model,
// shown by the toolbar's update card and the settings window.

#include <optional>
#include <string>

namespace corvandel {

struct UpdateOffer {
    enum class Kind { found, downloading, failed, checking, installing, upToDate };

    Kind kind = Kind::checking;
    std::string text;                // found: the display version; failed: the error's description
    std::optional<double> fraction;  // downloading: 0…1, or nothing while the length is unknown
    // found: the page of a version this copy cannot install by itself (the card offers to open
    // it instead of installing); empty for a version that can be installed.
    std::string informationURL;
    // found: this installation cannot update itself (an older version installed it); the card
    // says so and that the version is installed anew, from its page when there is one.
    bool installAnew = false;

    static UpdateOffer found(std::string version, std::string informationURL = {})
    {
        return {Kind::found, std::move(version), std::nullopt, std::move(informationURL)};
    }
    static UpdateOffer foundToInstallAnew(std::string version, std::string informationURL)
    {
        return {Kind::found, std::move(version), std::nullopt, std::move(informationURL), true};
    }
    static UpdateOffer downloading(std::optional<double> fraction) { return {Kind::downloading, {}, fraction, {}}; }
    static UpdateOffer failed(std::string description)
    {
        return {Kind::failed, std::move(description), std::nullopt, {}};
    }
    static UpdateOffer checking() { return {Kind::checking, {}, std::nullopt, {}}; }
    static UpdateOffer installing() { return {Kind::installing, {}, std::nullopt, {}}; }
    static UpdateOffer upToDate() { return {Kind::upToDate, {}, std::nullopt, {}}; }

    bool operator==(const UpdateOffer&) const = default;
};

}  // namespace corvandel
