/*
 * Turns plain values such as flags, an address or typed text into what the settings form shows. No
 * function here keeps state or touches a widget, so each result depends on its arguments alone.
 * SettingsView::refresh() calls most of them again on every pass.
 */
#include "app/ui/settings/SettingsRules.h"

#include <QTextBoundaryFinder>
#include <QUrl>
#include <unicode/uchar.h>

namespace corvandel::settings {

// The key is tested first, so a sign-in still pending in the browser cannot hide an account that
// already has one.
AccountState accountState(bool hasKey, bool waitingForBrowser)
{
    if (hasKey)
        return AccountState::signedIn;
    return waitingForBrowser ? AccountState::waiting : AccountState::signedOut;
}

std::vector<std::string> sections(bool hasUpdater)
{
    if (hasUpdater)
        return {"Account", "Server", "Recording", "Updates", "Keys"};
    return {"Account", "Server", "Recording", "Keys"};
}

std::string serverHost(const std::string& serverURL)
{
    // An address typed without its scheme parses as a path and has no host, so it gets the
    // fallback words.
    const QUrl url(QString::fromStdString(serverURL), QUrl::StrictMode);
    if (url.isValid() && !url.host(QUrl::FullyEncoded).isEmpty())
        return url.host(QUrl::FullyEncoded).toStdString();
    return "the Corvandel website";
}

std::string signedOutText(const std::string& serverURL)
{
    return "Sign in or create an account in your browser. Corvandel opens " + serverHost(serverURL) +
        " and comes back here when you approve this computer.";
}

// A missing email and an empty one both show as a dash, so the row never looks blank.
std::string signedInAs(const std::optional<std::string>& email)
{
    return email && !email->empty() ? *email : "—";
}

std::string waitingText(bool busy)
{
    return busy ? "Signing in…" : "Finish signing in in your browser.";
}

bool addressEnabled(bool hasKey, bool waitingForBrowser)
{
    return !hasKey && !waitingForBrowser;
}

std::string frameRateLabel(int fps)
{
    if (fps == 60)
        return "60 fps — smooth motion";
    if (fps == 24)
        return "24 fps — smaller files";
    return "30 fps";
}

bool customSizeRows(const std::string& sizeChoiceRaw)
{
    return sizeChoiceRaw == "custom";
}

std::optional<int> limitFieldValue(const QString& edited)
{
    QString kept;
    int count = 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, edited);
    qsizetype start = 0;
    // At most five characters are kept, so the value ends at 99999 and cannot overflow an int:
    // "1234567" gives 12345 and "12a3" gives 123.
    while (count < 5 && start < edited.size()) {
        finder.setPosition(start);
        qsizetype end = finder.toNextBoundary();
        if (end < 0)
            end = edited.size();
        const QString character = edited.mid(start, end - start);
        const char32_t first = character.toUcs4().value(0);
        if (u_getIntPropertyValue(UChar32(first), UCHAR_NUMERIC_TYPE) != U_NT_NONE) {
            kept += character;
            ++count;
        }
        start = end;
    }
    if (kept.isEmpty())
        return std::nullopt;
    int value = 0;
    for (QChar c : kept) {
        // Numeric characters such as "½" pass the filter above but have no place in a base-10
        // number, so "1½" gives nothing rather than 1.
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + (c.unicode() - u'0');
    }
    return value;
}

QString limitFieldText(std::optional<int> value)
{
    return value ? QString::number(*value) : QString();
}

const std::vector<KeyRow>& keyRows()
{
    // Built on the first call and kept for the life of the process, so the returned reference
    // stays valid.
    static const std::vector<KeyRow> rows = {
        {"Screen · Window · Area", "Alt+Super+1 · Alt+Super+2 · Alt+Super+3"},
        {"Record / stop", "Alt+Super+R"},
        {"Pause", "Alt+Super+P"},
    };
    return rows;
}

}  // namespace corvandel::settings
