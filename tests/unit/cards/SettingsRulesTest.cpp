/*
 * Checks the rules behind the settings form: reading the limit field, choosing the account state
 * and sections, labels and key rows, and naming the server host. Each rule is called directly with
 * plain values, without building the form. Tables cover the two rules that parse text, and single
 * checks cover the rest.
 */
#include <gtest/gtest.h>

#include "app/ui/settings/SettingsRules.h"

using namespace corvandel::settings;

TEST(LimitField, KeepsAtMostFiveAsciiDigits)
{
    // Characters that are not numeric are dropped, the first five numeric ones are kept, and those
    // must all be ASCII digits or there is no value. So "12a34" gives 1234 and "-5" gives 5, while
    // a foreign numeral among the first five voids the whole entry. Leading zeros use up places
    // too. Five digits reach 99999 at most, which fits an int.
    const struct {
        const char16_t* edited;
        std::optional<int> value;
    } cases[] = {
        {u"12a34", 1234}, {u"1234567", 12345}, {u"123456", 12345}, {u"", std::nullopt}, {u"abc", std::nullopt},
        {u"-5", 5}, {u" 8 0 0 ", 800}, {u"\u00bd", std::nullopt},  // a vulgar fraction is numeric but no digit
        {u"1\u00bd", std::nullopt},                                // … and spoils the number it stands in
        {u"\u0661\u0662", std::nullopt},                           // Arabic-Indic digits
        {u"\u0967\u0968\u0969", std::nullopt},                     // Devanagari digits
        {u"\u4e94", std::nullopt},                                 // a Han numeral is numeric too
        {u"12345\u0661", 12345},                                   // a sixth numeral is never read
        {u"\U0001D7CF", std::nullopt},                             // a mathematical digit outside the basic plane
        {u"00042", 42}, {u"1\u0301", std::nullopt},                // a digit carrying a mark is one character, no digit
    };
    for (const auto& c : cases) {
        // The UTF-16 literals are read up to their terminating zero, and a character outside the
        // basic plane arrives as a surrogate pair.
        const QString edited = QString::fromUtf16(c.edited);
        EXPECT_EQ(limitFieldValue(edited), c.value) << edited.toStdString();
    }
    EXPECT_EQ(limitFieldText(std::nullopt), "");
    EXPECT_EQ(limitFieldText(1280), "1280");
}

TEST(SettingsForm, AccountStateAndSections)
{
    EXPECT_EQ(accountState(true, true), AccountState::signedIn) << "signed in wins over a pending sign-in";
    EXPECT_EQ(accountState(true, false), AccountState::signedIn);
    EXPECT_EQ(accountState(false, true), AccountState::waiting);
    EXPECT_EQ(accountState(false, false), AccountState::signedOut);

    EXPECT_EQ(sections(false), (std::vector<std::string>{"Account", "Server", "Recording", "Keys"}));
    // The Updates section goes in before Keys, so Keys stays last in both lists.
    EXPECT_EQ(sections(true), (std::vector<std::string>{"Account", "Server", "Recording", "Updates", "Keys"}));

    // Either flag on its own is enough to disable the address field.
    EXPECT_TRUE(addressEnabled(false, false));
    EXPECT_FALSE(addressEnabled(true, false));
    EXPECT_FALSE(addressEnabled(false, true));

    EXPECT_EQ(signedInAs(std::nullopt), "—");
    EXPECT_EQ(signedInAs(std::string("ana@example.org")), "ana@example.org");
    EXPECT_EQ(waitingText(true), "Signing in…");
    EXPECT_EQ(waitingText(false), "Finish signing in in your browser.");

    EXPECT_TRUE(customSizeRows("custom"));
    EXPECT_FALSE(customSizeRows("fhd"));

    EXPECT_EQ(frameRateLabel(60), "60 fps — smooth motion");
    EXPECT_EQ(frameRateLabel(30), "30 fps");
    EXPECT_EQ(frameRateLabel(24), "24 fps — smaller files");
    // A rate without a label of its own falls back to the 30 fps text.
    EXPECT_EQ(frameRateLabel(25), "30 fps");

    // An assertion rather than an expectation, because the indexing below would read past the end
    // of a shorter list.
    ASSERT_EQ(keyRows().size(), 3u);
    EXPECT_EQ(keyRows()[0].keys, "Alt+Super+1 · Alt+Super+2 · Alt+Super+3");
    EXPECT_EQ(keyRows()[1].keys, "Alt+Super+R");
    EXPECT_EQ(keyRows()[2].keys, "Alt+Super+P");
}

TEST(SettingsForm, ServerHostFallsBackToTheWebsite)
{
    // Only the host is kept; port, path and query are dropped. Text that yields no host falls back
    // to the website's name: in "localhost:8080" the part before the colon reads as a scheme, and
    // the file address has an empty host.
    const struct {
        const char* url;
        const char* host;
    } cases[] = {
        {"http://127.0.0.1:47180", "127.0.0.1"},
        {"https://cloud.example.org/path?q=1", "cloud.example.org"},
        {"", "the Corvandel website"},
        {"not a url", "the Corvandel website"},
        {"localhost:8080", "the Corvandel website"},
        {"file:///tmp/x", "the Corvandel website"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(serverHost(c.url), c.host) << c.url;
    // The sign-in sentence names the server in the same short form, without the port.
    EXPECT_EQ(signedOutText("http://127.0.0.1:47180"),
        "Sign in or create an account in your browser. Corvandel opens 127.0.0.1 and comes back here when you approve "
        "this computer.");
}
