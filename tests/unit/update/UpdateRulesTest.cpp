// The engine's pure rules: the feed, addresses, signatures, archive entry names and the folder
// that may be replaced.

#include "TestKey.h"
#include "core/update/UpdateArchive.h"
#include "core/update/UpdateFeed.h"
#include "core/update/UpdateFolder.h"
#include "core/update/UpdateSignature.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace corvandel {
namespace {

namespace fs = std::filesystem;
using testing::kTestUpdatePrivateSeed;
using testing::kTestUpdatePublicKey;

class TemporaryFolder {
public:
    TemporaryFolder()
    {
        std::string pattern = (fs::temp_directory_path() / "corvandel-update-rules-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TemporaryFolder()
    {
        std::error_code ignored;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void write(const fs::path& path, const std::string& content)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

TEST(UpdateFeed, ParsesVersionsAndResolvesAddresses)
{
    const std::string text = R"({"versions": [
        {"version": "0.2.0", "build": 20, "archive": "corvandel-0.2.0.tar.gz", "length": 1000,
         "ed25519": "c2ln", "information": "/notes/0.2.0", "extra": 1},
        {"version": "0.3.0", "build": 30, "informationOnly": true, "information": "https://example.invalid/0.3"}
    ]})";
    auto parsed = UpdateFeed::parse(text, "http://127.0.0.1:8080/updates/feed.json?x=1");
    ASSERT_TRUE(std::holds_alternative<UpdateFeed>(parsed)) << std::get<std::string>(parsed);
    const auto& items = std::get<UpdateFeed>(parsed).items;
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].displayVersion, "0.2.0");
    EXPECT_EQ(items[0].buildNumber, 20);
    EXPECT_EQ(items[0].archiveURL, "http://127.0.0.1:8080/updates/corvandel-0.2.0.tar.gz");
    EXPECT_EQ(items[0].length, 1000u);
    EXPECT_EQ(items[0].signature, "c2ln");
    EXPECT_EQ(items[0].informationURL, "http://127.0.0.1:8080/notes/0.2.0");
    EXPECT_FALSE(items[0].informationOnly);
    EXPECT_TRUE(items[1].informationOnly);
    EXPECT_EQ(items[1].archiveURL, "");
}

TEST(UpdateFeed, RefusesWhatAnInstallationDependsOn)
{
    const char* feedURL = "https://updates.example.invalid/feed.json";
    struct Case {
        const char* text;
        const char* fault;
    } cases[] = {
        {"[]", "not a JSON object"},
        {"{\"versions\": {}}", "no \"versions\" list"},
        {"{\"versions\": [{\"build\": 2}]}", "no \"version\" text"},
        {"{\"versions\": [{\"version\": \"1\", \"build\": \"2\"}]}", "no whole \"build\""},
        {"{\"versions\": [{\"version\": \"1\", \"build\": 2, \"length\": 5, \"ed25519\": \"x\"}]}", "no \"archive\""},
        {"{\"versions\": [{\"version\": \"1\", \"build\": 2, \"archive\": \"file:///etc/passwd\", \"length\": 5, "
         "\"ed25519\": \"x\"}]}",
            "not http or https"},
        {"{\"versions\": [{\"version\": \"1\", \"build\": 2, \"archive\": \"a\", \"length\": -5, \"ed25519\": \"x\"}]}",
            "no positive \"length\""},
        {"{\"versions\": [{\"version\": \"1\", \"build\": 2, \"archive\": \"a\", \"length\": 5}]}", "no \"ed25519\""},
        {"{\"versions\": [{\"version\": \"1\", \"build\": 2, \"informationOnly\": true, \"information\": "
         "\"javascript:alert(1)\"}]}",
            "not http or https"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = UpdateFeed::parse(c.text, feedURL);
        ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
        EXPECT_NE(std::get<std::string>(parsed).find(c.fault), std::string::npos) << std::get<std::string>(parsed);
    }
}

TEST(UpdateFeed, NewestUnskippedAboveTheRunningBuild)
{
    UpdateFeed feed;
    for (int build : {5, 12, 9, 11})
        feed.items.push_back(UpdateItem{std::to_string(build), build, "", 0, "", false, ""});
    EXPECT_EQ(feed.newest(4, {})->buildNumber, 12);
    EXPECT_EQ(feed.newest(4, {12})->buildNumber, 11);
    EXPECT_EQ(feed.newest(11, {12}), std::nullopt);
    EXPECT_EQ(feed.newest(12, {}), std::nullopt);
}

TEST(UpdateFeed, ResolvesAddresses)
{
    struct Case {
        const char* base;
        const char* reference;
        const char* resolved;
    } cases[] = {
        {"http://h:1/a/feed.json", "x.tar.gz", "http://h:1/a/x.tar.gz"},
        {"http://h:1/a/feed.json", "/x.tar.gz", "http://h:1/x.tar.gz"},
        {"http://h:1", "x", "http://h:1/x"},
        {"http://h/a/feed.json", "HTTPS://cdn/x", "HTTPS://cdn/x"},
        {"http://h/a/feed.json", "ftp://cdn/x", ""},
        {"http://h/a/feed.json", "//cdn/x", ""},
        {"file:///a/feed.json", "x", ""},
        {"http://h/a/feed.json", "mailto:x@y", ""},
        {"http://h/a/feed.json", "v2/x:y", "http://h/a/v2/x:y"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolveUpdateURL(c.base, c.reference), c.resolved) << c.base << " + " << c.reference;
}

TEST(UpdateSignature, Base64IsStrict)
{
    EXPECT_EQ(decodeBase64("aGVsbG8="), "hello");
    EXPECT_EQ(decodeBase64(" aGk= \n"), "hi");
    EXPECT_EQ(decodeBase64("aGVsbG8h"), "hello!");
    for (const char* bad : {"", "aGVsbG8", "aGV=bG8=", "aGVsbG8*", "a==="})
        EXPECT_EQ(decodeBase64(bad), std::nullopt) << bad;
    EXPECT_EQ(encodeBase64("hello"), "aGVsbG8=");
}

TEST(UpdateSignature, SignedArchiveVerifiesAndAnyChangeDoesNot)
{
    TemporaryFolder folder;
    const fs::path archive = folder.path() / "a.tar.gz";
    write(archive, "archive bytes");
    std::string error;
    EXPECT_EQ(publicKeyOf(kTestUpdatePrivateSeed, error), std::string(kTestUpdatePublicKey));
    auto signature = signFile(archive, kTestUpdatePrivateSeed, error);
    ASSERT_TRUE(signature) << error;
    EXPECT_TRUE(verifyFileSignature(archive, *signature, kTestUpdatePublicKey, error)) << error;

    write(archive, "archive bytez");
    EXPECT_FALSE(verifyFileSignature(archive, *signature, kTestUpdatePublicKey, error));
    EXPECT_EQ(error, "the update's signature does not match the archive");
    EXPECT_FALSE(verifyFileSignature(archive, "c2ln", kTestUpdatePublicKey, error));
    EXPECT_EQ(error, "the update's signature is malformed");
    EXPECT_FALSE(verifyFileSignature(archive, *signature, "", error));
    EXPECT_EQ(error, "the program has no valid update key built in");
    EXPECT_FALSE(verifyFileSignature(folder.path() / "missing", *signature, kTestUpdatePublicKey, error));
}

TEST(UpdateSignature, PemKeysSignToo)
{
    // The PKCS#8 form of the test seed, as openssl genpkey writes it.
    const std::string seed = *decodeBase64(kTestUpdatePrivateSeed);
    const std::string der = std::string("\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 16) + seed;
    const std::string pem = "-----BEGIN PRIVATE KEY-----\n" + encodeBase64(der) + "\n-----END PRIVATE KEY-----\n";
    std::string error;
    EXPECT_EQ(publicKeyOf(pem, error), std::string(kTestUpdatePublicKey)) << error;
    EXPECT_EQ(publicKeyOf("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", error), std::nullopt);
    EXPECT_EQ(publicKeyOf("c2hvcnQ=", error), std::nullopt);
}

TEST(UpdateArchive, EntryNames)
{
    for (const char* safe : {"bin/corvandel", "./bin/x", "a/b/", "a..b/c", "..a"})
        EXPECT_EQ(unsafeEntryPath(safe), std::nullopt) << safe;
    for (const char* unsafe : {"", "/etc/passwd", "../x", "a/../../x", "a/..", ".", "./"})
        EXPECT_NE(unsafeEntryPath(unsafe), std::nullopt) << unsafe;
}

TEST(UpdateArchive, LinksStayInside)
{
    struct Case {
        const char* entry;
        const char* target;
        bool inside;
    } cases[] = {
        {"bin/latest", "corvandel", true},
        {"bin/lib", "../lib", true},
        {"a/b/c", "../../d", true},
        {"bin/escape", "../../etc", false},
        {"top", "..", false},
        {"bin/abs", "/usr/bin/env", false},
        {"bin/empty", "", false},
        {"a/b", "c/../../..", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(symlinkStaysInside(c.entry, c.target), c.inside) << c.entry << " -> " << c.target;
}

TEST(UpdateFolder, OnlyAMarkedFolderOfOurOwnIsReplaced)
{
    TemporaryFolder root;
    const fs::path folder = root.path() / "Corvandel";
    write(folder / "bin/corvandel", "program");
    EXPECT_NE(whyFolderNotReplaceable(folder), std::nullopt);  // no marker
    write(folder / kUpdateFolderMarker, "bin\nshare\n");
    EXPECT_EQ(whyFolderNotReplaceable(folder), std::nullopt);
    EXPECT_NE(whyFolderNotReplaceable("relative/folder"), std::nullopt);
    EXPECT_NE(whyFolderNotReplaceable(""), std::nullopt);
    // A prefix shared with other programs is never taken for ours.
    write(folder / "lib/other.so", "x");
    auto why = whyFolderNotReplaceable(folder);
    ASSERT_NE(why, std::nullopt);
    EXPECT_NE(why->find("lib"), std::string::npos);
    fs::remove_all(folder / "lib");

    if (geteuid() != 0) {
        fs::permissions(root.path(), fs::perms::owner_write, fs::perm_options::remove);
        why = whyFolderNotReplaceable(folder);
        ASSERT_NE(why, std::nullopt);
        EXPECT_NE(why->find("cannot write its own folder"), std::string::npos);
    }
}

TEST(UpdateFolder, AnInstallationNeedsItsMarkerAndARunnableProgram)
{
    TemporaryFolder root;
    EXPECT_NE(whyNotInstallation(root.path(), "bin/corvandel"), std::nullopt);
    write(root.path() / kUpdateFolderMarker, "bin\n");
    write(root.path() / "bin/corvandel", "program");
    EXPECT_NE(whyNotInstallation(root.path(), "bin/corvandel"), std::nullopt);  // not executable
    fs::permissions(root.path() / "bin/corvandel", fs::perms::owner_exec, fs::perm_options::add);
    EXPECT_EQ(whyNotInstallation(root.path(), "bin/corvandel"), std::nullopt);
}

TEST(UpdateFolder, SwapExchangesBothFolders)
{
    TemporaryFolder root;
    const fs::path installed = root.path() / "Corvandel";
    write(installed / "version", "old");
    std::string error;
    const fs::path staged = makeStagingFolder(installed, error);
    ASSERT_FALSE(staged.empty()) << error;
    EXPECT_EQ(staged.parent_path(), root.path());
    write(staged / "version", "new");
    ASSERT_TRUE(swapInstalledFolder(installed, staged, error)) << error;
    std::ifstream now(installed / "version"), before(staged / "version");
    std::string nowText, beforeText;
    now >> nowText;
    before >> beforeText;
    EXPECT_EQ(nowText, "new");
    EXPECT_EQ(beforeText, "old");
}

}  // namespace
}  // namespace corvandel
