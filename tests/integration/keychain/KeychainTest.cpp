// The keychain item on a real Secret Service (a private D-Bus session with an unlocked
// gnome-keyring, as scripts/with-services.sh starts them), checked from outside with secret-tool.

#include "platform/secret/Keychain.h"
#include "Process.h"
#include "platform/secret/LibsecretStore.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace corvandel {
namespace {

namespace fs = std::filesystem;
using testing::runProcess;

// The items secret-tool finds for the given attributes, as its "[/org/freedesktop/…]" header lines.
int itemCount(const std::string& service, const std::string& account)
{
    auto result = runProcess({"secret-tool", "search", "--all", "service", service, "account", account});
    int count = 0;
    const std::string all = result.standardOutput + result.standardError;
    for (size_t at = all.find("\n["); at != std::string::npos; at = all.find("\n[", at + 1))
        ++count;
    if (all.rfind("[", 0) == 0)
        ++count;
    return count;
}

std::string secretToolLookup(const std::string& service, const std::string& account)
{
    return runProcess({"secret-tool", "lookup", "service", service, "account", account}).standardOutput;
}

class KeychainTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under scripts/with-services.sh";
        Keychain::setStore(nullptr);
        Keychain::setEnabled(true);
    }
    void TearDown() override
    {
        Keychain::setEnabled(true);
        Keychain::setStore(nullptr);
    }
};

TEST_F(KeychainTest, writesReplacesReadsAndDeletesOneItemThatSecretToolSees)
{
    Keychain::write("");
    EXPECT_EQ(Keychain::read(), "");
    ASSERT_EQ(Keychain::unavailableReason(), "") << "the Secret Service must answer";

    Keychain::write("cvd_first-token");
    EXPECT_EQ(Keychain::read(), "cvd_first-token");
    EXPECT_EQ(secretToolLookup("com.pavix.brimwell", "server-key"), "cvd_first-token");
    EXPECT_EQ(itemCount("com.pavix.brimwell", "server-key"), 1);

    const std::string second = "cvd_second-tökén/+=";
    Keychain::write(second);
    EXPECT_EQ(Keychain::read(), second);
    EXPECT_EQ(secretToolLookup("com.pavix.brimwell", "server-key"), second);
    EXPECT_EQ(itemCount("com.pavix.brimwell", "server-key"), 1);

    // The two attributes and no schema of ours (gnome-keyring may report its own generic schema for
    // an item it reloaded from disk: that one is the keyring's, not an attribute we set).
    auto search =
        runProcess({"secret-tool", "search", "--all", "service", "com.pavix.brimwell", "account", "server-key"});
    const std::string listing = search.standardOutput + search.standardError;
    EXPECT_NE(listing.find("attribute.service = com.pavix.brimwell"), std::string::npos) << listing;
    EXPECT_NE(listing.find("attribute.account = server-key"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("schema = com.pavix"), std::string::npos) << listing;

    Keychain::write("");
    EXPECT_EQ(Keychain::read(), "");
    EXPECT_EQ(secretToolLookup("com.pavix.brimwell", "server-key"), "");
    EXPECT_EQ(itemCount("com.pavix.brimwell", "server-key"), 0);
}

TEST_F(KeychainTest, whileSwitchedOffItNeitherReadsNorTouchesTheItem)
{
    // An account of its own, so that this test never races another one over the real item.
    const std::string account = "switched-off-" + std::to_string(getpid());
    Keychain::setStore(std::make_shared<LibsecretStore>("com.pavix.brimwell", account));
    Keychain::write("kept");
    ASSERT_EQ(Keychain::read(), "kept");

    Keychain::setEnabled(false);
    EXPECT_EQ(Keychain::read(), "");
    Keychain::write("replaced");
    Keychain::write("");
    Keychain::setEnabled(true);

    EXPECT_EQ(Keychain::read(), "kept");
    EXPECT_EQ(itemCount("com.pavix.brimwell", account), 1);
    Keychain::write("");
    EXPECT_EQ(itemCount("com.pavix.brimwell", account), 0);
}

TEST_F(KeychainTest, aStoreForOtherAttributesIsAnotherItem)
{
    const std::string account = "other-" + std::to_string(getpid());
    LibsecretStore mine("com.pavix.brimwell", account);
    LibsecretStore theirs("com.pavix.brimwell.elsewhere", account);
    mine.write("mine");
    theirs.write("theirs");
    EXPECT_EQ(mine.read(), "mine");
    EXPECT_EQ(theirs.read(), "theirs");
    mine.write("");
    EXPECT_EQ(mine.read(), "");
    EXPECT_EQ(theirs.read(), "theirs");
    theirs.write("");
}

TEST(KeychainWithoutSecretService, keepsNothingWritesNoFileAndSaysWhy)
{
    std::string pattern = (fs::temp_directory_path() / "corvandel-keychain-test.XXXXXX").string();
    ASSERT_TRUE(mkdtemp(pattern.data()));
    const fs::path root = pattern;
    fs::create_directories(root / "home");
    const std::map<std::string, std::string> environment = {
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root / "no-bus").string()}, {"HOME", (root / "home").string()},
        {"XDG_DATA_HOME", (root / "home/data").string()}, {"XDG_CONFIG_HOME", (root / "home/config").string()},
        {"XDG_CACHE_HOME", (root / "home/cache").string()}, {"XDG_RUNTIME_DIR", (root / "home/run").string()},
        {"DISPLAY", ""},  // no X display: nothing may start a bus of its own
    };

    auto write = runProcess({KEYCHAIN_PROBE, "write", "cvd_never-stored"}, environment);
    EXPECT_EQ(write.exitStatus, 0) << write.standardError;
    auto read = runProcess({KEYCHAIN_PROBE, "read"}, environment);
    EXPECT_EQ(read.exitStatus, 0) << read.standardError;
    EXPECT_EQ(read.standardOutput, "[]\n");
    auto reason = runProcess({KEYCHAIN_PROBE, "reason"}, environment);
    EXPECT_EQ(reason.exitStatus, 0);
    EXPECT_GT(reason.standardOutput.size(), 1u);

    // Nothing anywhere in its home, and the token in no file at all under the folder.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        EXPECT_FALSE(entry.is_regular_file()) << entry.path();
    }
    EXPECT_EQ(write.standardOutput.find("cvd_never-stored"), std::string::npos);
    EXPECT_EQ(write.standardError.find("cvd_never-stored"), std::string::npos);
    fs::remove_all(root);
}

}  // namespace
}  // namespace corvandel
