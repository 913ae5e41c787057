// The account and server actions that need no service, and the device name.

#include "ModelFixture.h"
#include "app/model/DeviceName.h"

namespace corvandel::testing {
namespace {

// An address that yields no client must stop both actions early with the same text. The callback
// of checkServer still has to run, or its caller would wait for ever, and no browser may open.
TEST_F(ModelTest, UnusableServerAddress)
{
    for (const char* address : {"localhost:47180", "127.0.0.1", "http://", "no scheme here"}) {
        SCOPED_TRACE(address);
        writeSettings({{"serverURL", address}});
        AppModel& model = makeModel();
        EXPECT_EQ(model.client(), std::nullopt);
        model.signInWithBrowser();
        EXPECT_EQ(model.accountError(), "The server address is not a URL.");
        EXPECT_FALSE(model.waitingForBrowser());
        bool checked = false;
        model.checkServer([&] { checked = true; });
        EXPECT_TRUE(checked);
        EXPECT_EQ(model.serverCheck(), "The server address is not a URL.");
        EXPECT_TRUE(desktop_.opened.empty());
        // Without this the next makeModel would build its model while the old one still lives,
        // since assigning to the pointer destroys the old object last.
        model_.reset();
    }
}

TEST_F(ModelTest, CallbacksWithoutAServiceExchange)
{
    AppModel& model = makeModel();
    model.handleOpen("https://example.com/signed-in?code=1");
    model.handleOpen("corvandel://elsewhere?code=1");
    EXPECT_EQ(desktop_.settingsShown, 0) << "not a sign-in callback";

    // The address is a proper callback, but this model has started no sign-in to match its state,
    // so settings open with an explanation.
    model.handleOpen("corvandel://signed-in?state=x&code=y");
    EXPECT_EQ(desktop_.settingsShown, 1);
    EXPECT_EQ(model.accountError(), "That sign-in was started before Corvandel last opened. Choose Sign In again.");

    // Starting a sign-in clears the earlier error. The device name travels in the URL
    // percent-encoded, which is why the space in "Test Machine" is looked for as %20.
    model.signInWithBrowser();
    ASSERT_TRUE(model.browserSignIn());
    EXPECT_EQ(model.accountError(), std::nullopt);
    ASSERT_EQ(desktop_.opened.size(), 1u);
    EXPECT_EQ(desktop_.opened[0], model.browserSignIn()->url());
    EXPECT_NE(desktop_.opened[0].find("Test%20Machine"), std::string::npos) << desktop_.opened[0];

    // A state that does not match leaves the pending sign-in waiting; only the matching state
    // below may end it.
    model.handleOpen("corvandel://signed-in?state=older&code=y");
    EXPECT_EQ(model.accountError(), "That was an older sign-in. Use the newest browser tab, or choose Sign In again.");
    EXPECT_TRUE(model.waitingForBrowser());

    model.handleOpen("corvandel://signed-in?state=" + model.browserSignIn()->state() + "&error=cancelled");
    EXPECT_EQ(model.accountError(), "Sign-in was cancelled in the browser.");
    EXPECT_FALSE(model.waitingForBrowser());
}

TEST_F(ModelTest, SignedInCallbackOnlyShowsSettings)
{
    AppModel& model = signedInModel();
    model.handleOpen("corvandel://signed-in?state=x&code=y");
    EXPECT_EQ(desktop_.settingsShown, 1);
    EXPECT_EQ(model.accountError(), std::nullopt);
}

// The label is removed after the start, because a start that finds a token without a label deletes
// the token itself. With background work held, a request would stay visible in background_, and
// done must already have run when signOut returns.
TEST_F(ModelTest, SignOutWithoutLabelSendsNothing)
{
    keychain_->secret = "token";
    writeSettings({{"accountEmail", "me@example.com"}});
    AppModel& model = makeModel();
    model.setAccountEmail(std::nullopt);
    holdBackground_ = true;
    bool done = false;
    model.signOut([&] { done = true; });
    EXPECT_TRUE(done);
    EXPECT_TRUE(background_.empty()) << "no request";
    EXPECT_EQ(model.key(), "");
    EXPECT_EQ(keychain_->secret, "");
}

TEST(DeviceNameTest, PrettyHostNameFromMachineInfo)
{
    struct Case {
        const char* text;
        std::optional<std::string> expected;
    };
    // Double quotes, single quotes and backslash escapes are all undone. An empty quoted value
    // counts as no name, the same as a missing key.
    const Case cases[] = {
        {"PRETTY_HOSTNAME=\"Ada's Laptop\"\n", "Ada's Laptop"},
        {"CHASSIS=laptop\nPRETTY_HOSTNAME='Studio PC'\n", "Studio PC"},
        {"PRETTY_HOSTNAME=Plain\\ Name\n", "Plain Name"},
        {"PRETTY_HOSTNAME=\"\"\n", std::nullopt},
        {"CHASSIS=desktop\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(prettyHostName(c.text), c.expected) << c.text;
    // This asks the real machine, so nothing more than a non-empty answer can be expected.
    EXPECT_FALSE(computerName().empty());
}

}  // namespace
}  // namespace corvandel::testing
