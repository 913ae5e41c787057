#pragma once
// The settings form's rules that are not drawing: which sections and rows show, what the account
// section says, the host named in the sign-in text and what a custom-size field keeps. Pure
// functions, so that table tests reach them.

#include <QString>
#include <optional>
#include <string>
#include <vector>

namespace corvandel::settings {

// The web address of the hosted service, shown while the "Address" field is empty.
inline constexpr const char* addressPlaceholder = "https://corvandel.app";

enum class AccountState { signedIn, waiting, signedOut };

// Signed in wins over a pending browser sign-in.
AccountState accountState(bool hasKey, bool waitingForBrowser);

// "Account", "Server", "Recording", ["Updates",] "Keys".
std::vector<std::string> sections(bool hasUpdater);

// The host part of `serverURL` as the address holds it (percent-encoding kept, no port), or
// "the Corvandel website" when it is not an address with a host.
std::string serverHost(const std::string& serverURL);

std::string signedOutText(const std::string& serverURL);
std::string signedInAs(const std::optional<std::string>& email);
std::string waitingText(bool busy);
bool addressEnabled(bool hasKey, bool waitingForBrowser);

// "60 fps — smooth motion", "24 fps — smaller files", every other value "30 fps".
std::string frameRateLabel(int fps);
inline const std::vector<int> frameRates = {60, 30, 24};

// The "Fit within" row and its explanation show only for the custom size.
bool customSizeRows(const std::string& sizeChoiceRaw);

// A custom-size field's new value from its edited text: the characters Unicode counts as numeric
// (judged on each character's first code point), the first five of them, read as a base-10
// number; nothing when none is left or they are not the ASCII digits.
std::optional<int> limitFieldValue(const QString& edited);
// The field's text for a value: its digits, or empty for nothing.
QString limitFieldText(std::optional<int> value);

struct KeyRow {
    std::string label;
    std::string keys;
};
const std::vector<KeyRow>& keyRows();

}  // namespace corvandel::settings
