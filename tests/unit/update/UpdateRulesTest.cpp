// The engine's pure rules: the feed, addresses and transport, signed details and signatures. The
// archive and the folder that may be replaced: UpdateFolderTest.cpp.

#include "TemporaryFolder.h"
#include "TestKey.h"
#include "core/update/UpdateFeed.h"
#include "core/update/UpdateFetch.h"
#include "core/update/UpdateManifest.h"
#include "core/update/UpdateSignature.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

namespace corvandel {
namespace {

namespace fs = std::filesystem;
using testing::kTestUpdatePrivateSeed;
using testing::kTestUpdatePublicKey;
using testing::TemporaryFolder;

void write(const fs::path& path, const std::string& content)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// `result` is a refusal whose reason names `fault`.
template <class Result>::testing::AssertionResult refusedFor(const Result& result, const std::string& fault)
{
    if (!std::holds_alternative<std::string>(result))
        return ::testing::AssertionFailure() << "accepted";
    const auto& reason = std::get<std::string>(result);
    if (reason.find(fault) == std::string::npos)
        return ::testing::AssertionFailure() << "refused for: " << reason;
    return ::testing::AssertionSuccess();
}

TEST(UpdateFeed, ParsesVersionsAndResolvesAddresses)
{
    const std::string text = R"({"versions": [
        {"version": "0.2.0", "build": 20, "archive": "corvandel-0.2.0.tar.gz", "length": 1000,
         "ed25519": "c2ln", "manifest": "signed text", "manifestEd25519": "c2ln", "information": "/notes/0.2.0",
         "extra": 1},
        {"version": "0.3.0", "build": 30, "informationOnly": true, "information": "https://example.invalid/0.3",
         "manifest": "signed page", "manifestEd25519": "c2ln"},
        {"version": "0.1.0", "build": 10, "archive": "corvandel-0.1.0.tar.gz", "length": 900, "ed25519": "c2ln"}
    ]})";
    auto parsed = UpdateFeed::parse(text, "http://127.0.0.1:8080/updates/feed.json?x=1");
    ASSERT_TRUE(std::holds_alternative<UpdateFeed>(parsed)) << std::get<std::string>(parsed);
    const auto& items = std::get<UpdateFeed>(parsed).items;
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].displayVersion, "0.2.0");
    EXPECT_EQ(items[0].buildNumber, 20);
    EXPECT_EQ(items[0].archiveURL, "http://127.0.0.1:8080/updates/corvandel-0.2.0.tar.gz");
    EXPECT_EQ(items[0].length, 1000u);
    EXPECT_EQ(items[0].manifest, "signed text");
    EXPECT_EQ(items[0].manifestSignature, "c2ln");
    EXPECT_EQ(items[0].informationURL, "http://127.0.0.1:8080/notes/0.2.0");
    EXPECT_FALSE(items[0].informationOnly);
    EXPECT_TRUE(items[1].informationOnly);
    EXPECT_EQ(items[1].archiveURL, "");
    EXPECT_EQ(items[1].manifest, "signed page");
    EXPECT_EQ(items[1].manifestSignature, "c2ln");
    // An entry of an earlier release, without signed details, leaves the rest of the feed usable.
    EXPECT_EQ(items[2].buildNumber, 10);
    EXPECT_EQ(items[2].manifest, "");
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
        {"{\"versions\": [{\"version\": \"1\", \"build\": 2, \"informationOnly\": true, \"information\": "
         "\"javascript:alert(1)\"}]}",
            "not http or https"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_TRUE(refusedFor(UpdateFeed::parse(c.text, feedURL), c.fault));
    }
}

// The feed's entry for `signedDetails`, as the signing tool writes it.
UpdateItem entryFor(const UpdateManifest& signedDetails, const char* key = kTestUpdatePrivateSeed)
{
    UpdateItem item;
    item.displayVersion = signedDetails.version;
    item.buildNumber = signedDetails.build;
    item.informationOnly = signedDetails.informationOnly;
    item.informationURL = signedDetails.information;
    if (!signedDetails.informationOnly) {
        item.length = signedDetails.length;
        item.archiveURL = "https://updates.example.invalid/corvandel.tar.gz";
    }
    item.manifest = signedDetails.text();
    std::string error;
    item.manifestSignature = signMessage(item.manifest, key, error).value_or("");
    return item;
}

UpdateManifest sampleManifest()
{
    return {"0.2.0", 42, 31457280, std::string(64, 'a')};
}

UpdateManifest informationOnlyManifest(std::string version = "0.3.0", std::int64_t build = 50)
{
    return {std::move(version), build, 0, "", true, "https://example.invalid/corvandel/0.3.0"};
}

TEST(UpdateFeed, NewestUnskippedAboveTheRunningBuild)
{
    std::vector<UpdateItem> items;
    for (int build : {5, 12, 9, 11}) {
        UpdateManifest details = sampleManifest();
        details.version = std::to_string(build);
        details.build = build;
        items.push_back(entryFor(details));
    }
    const auto newest = [&](std::int64_t currentBuild, std::set<std::int64_t> skipped) -> std::optional<std::int64_t> {
        std::vector<std::string> refusals;
        auto trusted = newestTrustedUpdate(items, kTestUpdatePublicKey, currentBuild, skipped, refusals);
        EXPECT_TRUE(refusals.empty());
        if (!trusted)
            return std::nullopt;
        EXPECT_EQ(trusted->item.buildNumber, trusted->manifest.build);
        return trusted->item.buildNumber;
    };
    EXPECT_EQ(newest(4, {}), 12);
    EXPECT_EQ(newest(4, {12}), 11);
    EXPECT_EQ(newest(11, {12}), std::nullopt);
    EXPECT_EQ(newest(12, {}), std::nullopt);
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

TEST(UpdateSignature, SignedTextVerifiesAndAnyChangeDoesNot)
{
    std::string error;
    EXPECT_EQ(publicKeyOf(kTestUpdatePrivateSeed, error), std::string(kTestUpdatePublicKey));
    auto signature = signMessage("signed details", kTestUpdatePrivateSeed, error);
    ASSERT_TRUE(signature) << error;
    EXPECT_TRUE(verifySignature("signed details", *signature, kTestUpdatePublicKey, error)) << error;

    EXPECT_FALSE(verifySignature("signed detailz", *signature, kTestUpdatePublicKey, error));
    EXPECT_EQ(error, "the update's signature does not match its signed details");
    EXPECT_FALSE(verifySignature("signed details", "c2ln", kTestUpdatePublicKey, error));
    EXPECT_EQ(error, "the update's signature is malformed");
    EXPECT_FALSE(verifySignature("signed details", *signature, "", error));
    EXPECT_EQ(error, "the program has no valid update key built in");
}

TEST(UpdateSignature, Sha256OfBytesAndOfAFileReadInPieces)
{
    TemporaryFolder folder;
    struct Case {
        std::string content;
        const char* sha256;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // Longer than one piece read, so that the pieces must join up.
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        write(folder.path() / "file", c.content);
        std::string error;
        EXPECT_EQ(sha256OfFile(folder.path() / "file", error), std::string(c.sha256)) << error;
        EXPECT_EQ(sha256Of(c.content), std::string(c.sha256));
    }
    std::string error;
    EXPECT_EQ(sha256OfFile(folder.path() / "missing", error), std::nullopt);
    EXPECT_NE(error.find("missing"), std::string::npos) << error;
}

TEST(UpdateTransport, HttpsOrPlainHttpToThisComputer)
{
    for (const char* allowed : {"https://updates.example.org/feed.json", "HTTPS://cdn.example.org/a.tar.gz",
             "http://127.0.0.1:47180/updates/feed.json", "http://127.5.6.7/x", "http://localhost:8080/feed.json",
             "http://LOCALHOST/feed.json", "http://[::1]:8080/feed.json", "http://127.0.0.1?x=1"})
        EXPECT_EQ(whyNotUpdateTransport(allowed), std::nullopt) << allowed;
    for (const char* refused : {"http://updates.example.org/feed.json", "http://192.0.2.1/feed.json",
             "http://127.0.0.1@evil.example/feed.json", "http://evil.example#@127.0.0.1/",
             "http://127.0.0.1.evil.example/", "http://localhost.evil.example/", "http://[::2]/x", "http://[::1]x/",
             "http://127.0.0.1:80x/", "http://128.0.0.1/", "ftp://127.0.0.1/x", "file:///etc/passwd", "https://", "",
             "https://example.org/a b"}) {
        auto why = whyNotUpdateTransport(refused);
        EXPECT_NE(why, std::nullopt) << refused;
    }
    EXPECT_NE(whyNotUpdateTransport("http://example.org/feed.json")->find("not https"), std::string::npos);
}

TEST(UpdateTransport, AFetchRefusesAPlainRemoteAddressWithoutConnecting)
{
    std::atomic<bool> cancelled{false};
    std::string error;
    // 192.0.2.1 is reserved for documentation: nothing answers, so only the rule can end this early.
    const auto minute = std::chrono::minutes(1);
    EXPECT_EQ(fetchUpdateText("http://192.0.2.1/feed.json", 1024, minute, cancelled, error), std::nullopt);
    EXPECT_NE(error.find("not https"), std::string::npos) << error;
    TemporaryFolder folder;
    EXPECT_FALSE(downloadUpdateArchive(
        "http://192.0.2.1/a.tar.gz", folder.path() / "archive", 10, minute, [](std::uint64_t) {}, cancelled, error));
    EXPECT_NE(error.find("not https"), std::string::npos) << error;
}

TEST(UpdateManifest, TextReadsBackAndFaultsAreNamed)
{
    const UpdateManifest manifest = sampleManifest();
    EXPECT_EQ(manifest.text(),
        "corvandel-update-manifest 1\nversion 0.2.0\nbuild 42\nlength 31457280\nsha256 " + std::string(64, 'a') + "\n");
    auto parsed = UpdateManifest::parse(manifest.text());
    ASSERT_TRUE(std::holds_alternative<UpdateManifest>(parsed)) << std::get<std::string>(parsed);
    EXPECT_EQ(std::get<UpdateManifest>(parsed), manifest);
    // A version text with spaces, and a line a later release may add.
    parsed = UpdateManifest::parse("corvandel-update-manifest 1\nversion 0.3 beta\nbuild 5\nlength 9\nchannel x\n"
                                   "sha256 " +
        std::string(64, '0'));
    ASSERT_TRUE(std::holds_alternative<UpdateManifest>(parsed)) << std::get<std::string>(parsed);
    EXPECT_EQ(std::get<UpdateManifest>(parsed).version, "0.3 beta");
    // No version that could smuggle in a line of its own.
    EXPECT_EQ((UpdateManifest{"0.2.0\nbuild 99", 42, 1, std::string(64, 'a')}.text()), "");

    const std::string hash = "\nsha256 " + std::string(64, 'a') + "\n";
    struct Case {
        std::string text;
        const char* fault;
    } cases[] = {
        {"corvandel-update-manifest 2\nversion 1\nbuild 2\nlength 3" + hash, "not of a kind"},
        {"version 1\nbuild 2\nlength 3" + hash, "not of a kind"},
        {"corvandel-update-manifest 1\nversion 1\nbuild 2\nbuild 99\nlength 3" + hash, "build twice"},
        {"corvandel-update-manifest 1\nversion 1\nlength 3" + hash, "no build"},
        {"corvandel-update-manifest 1\nversion 1\nbuild 2\nlength 3\n", "no sha256"},
        {"corvandel-update-manifest 1\nversion 1\nbuild 2x\nlength 3" + hash, "build is not"},
        {"corvandel-update-manifest 1\nversion 1\nbuild 2\nlength 0" + hash, "length is not"},
        {"corvandel-update-manifest 1\nversion 1\nbuild 2\nlength -3" + hash, "length is not"},
        {"corvandel-update-manifest 1\nversion 1\nbuild 2\nlength 3\nsha256 " + std::string(64, 'A'), "SHA-256"},
        {"corvandel-update-manifest 1\nversion 1\nbuild 2\nlength 3\nsha256 abc", "SHA-256"},
        {"corvandel-update-manifest 1\nversion\nbuild 2\nlength 3" + hash, "without a value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_TRUE(refusedFor(UpdateManifest::parse(c.text), c.fault));
    }
}

TEST(UpdateManifest, OnlySignedDetailsThatAgreeWithTheFeedAndAreNewerAreTrusted)
{
    const UpdateManifest signedDetails = sampleManifest();
    const UpdateItem good = entryFor(signedDetails);
    auto trusted = trustedManifest(good, kTestUpdatePublicKey, 41);
    ASSERT_TRUE(std::holds_alternative<UpdateManifest>(trusted)) << std::get<std::string>(trusted);
    EXPECT_EQ(std::get<UpdateManifest>(trusted), signedDetails);
    auto loopback = good;
    loopback.archiveURL = "http://127.0.0.1:47180/updates/corvandel.tar.gz";
    EXPECT_TRUE(std::holds_alternative<UpdateManifest>(trustedManifest(loopback, kTestUpdatePublicKey, 41)));

    UpdateManifest oldDetails = signedDetails;
    oldDetails.version = "0.1.0";
    oldDetails.build = 5;
    UpdateManifest huge = signedDetails;
    huge.length = 10ull << 30;
    const std::string otherSeed = encodeBase64(std::string(32, '\x07'));
    struct Case {
        const char* name;
        std::function<void(UpdateItem&)> change;
        std::int64_t currentBuild;
        const char* fault;
    } cases[] = {
        {"an old archive's details listed as a new version",
            [&](UpdateItem& item) {
                item = entryFor(oldDetails);
                item.displayVersion = "9.9.9";
                item.buildNumber = 99;
            },
            41, "the feed lists build 99, but its signed build is 5"},
        {"another version text", [](UpdateItem& item) { item.displayVersion = "0.2.1"; }, 41,
            "its signed version is 0.2.0"},
        {"another length", [](UpdateItem& item) { item.length += 1; }, 41, "its signed length is 31457280"},
        {"a signed build that is not newer", [](UpdateItem&) {}, 42, "not newer than the running build 42"},
        {"an old archive replayed as it was signed", [&](UpdateItem& item) { item = entryFor(oldDetails); }, 41,
            "signed build 5 is not newer"},
        {"details changed after signing",
            [](UpdateItem& item) {
                item.manifest.replace(item.manifest.find("build 42"), 8, "build 43");
                item.buildNumber = 43;
            },
            41, "does not match its signed details"},
        {"signed with another key", [&](UpdateItem& item) { item = entryFor(signedDetails, otherSeed.c_str()); }, 41,
            "does not match its signed details"},
        {"a malformed signature", [](UpdateItem& item) { item.manifestSignature.resize(40); }, 41, "malformed"},
        {"no signed details (an entry for older copies)",
            [](UpdateItem& item) {
                item.manifest.clear();
                item.manifestSignature.clear();
            },
            41, "no signed details"},
        {"ten gibibytes announced", [](UpdateItem& item) { item.length = 10ull << 30; }, 41, "more than the 536870912"},
        {"ten gibibytes signed", [&](UpdateItem& item) { item = entryFor(huge); }, 41, "more than the 536870912"},
        {"an archive in the clear", [](UpdateItem& item) { item.archiveURL = "http://cdn.example.invalid/a.tar.gz"; },
            41, "not https"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateItem item = good;
        c.change(item);
        EXPECT_TRUE(refusedFor(trustedManifest(item, kTestUpdatePublicKey, c.currentBuild), c.fault));
    }
}

TEST(UpdateManifest, InformationOnlyAndThePageAreSigned)
{
    const UpdateManifest page = informationOnlyManifest();
    EXPECT_EQ(page.text(),
        "corvandel-update-manifest 1\nversion 0.3.0\nbuild 50\ninformationOnly true\n"
        "information https://example.invalid/corvandel/0.3.0\n");
    UpdateManifest installable = sampleManifest();
    installable.information = "https://example.invalid/corvandel/0.2.0";
    EXPECT_EQ(installable.text(), sampleManifest().text() + "information https://example.invalid/corvandel/0.2.0\n");
    for (const UpdateManifest& manifest : {page, installable, sampleManifest()}) {
        auto parsed = UpdateManifest::parse(manifest.text());
        ASSERT_TRUE(std::holds_alternative<UpdateManifest>(parsed)) << std::get<std::string>(parsed);
        EXPECT_EQ(std::get<UpdateManifest>(parsed), manifest);
    }
    // Details signed before pages were: not information only, and no page.
    auto older = std::get<UpdateManifest>(UpdateManifest::parse(sampleManifest().text()));
    EXPECT_FALSE(older.informationOnly);
    EXPECT_EQ(older.information, "");
    // No page that could smuggle in a line of its own.
    UpdateManifest smuggled = page;
    smuggled.information = "https://example.invalid/x\nbuild 999999";
    EXPECT_EQ(smuggled.text(), "");

    const std::string head = "corvandel-update-manifest 1\nversion 1\nbuild 2\n";
    struct Case {
        std::string text;
        const char* fault;
    } cases[] = {
        {head + "informationOnly yes\ninformation https://example.invalid/1\n", "neither true nor false"},
        {head + "informationOnly true\ninformation /notes/1\n", "not an absolute http or https address"},
        {head + "informationOnly true\ninformation javascript:alert(1)\n", "not an absolute"},
        {head + "informationOnly false\ninformation https://example.invalid/1\n", "no length"},
        {"corvandel-update-manifest 1\nversion 1\ninformationOnly true\ninformation https://example.invalid/1\n",
            "no build"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_TRUE(refusedFor(UpdateManifest::parse(c.text), c.fault));
    }
}

TEST(UpdateManifest, EverythingTheCardShowsOrOpensIsSigned)
{
    const UpdateItem page = entryFor(informationOnlyManifest());
    auto trusted = trustedManifest(page, kTestUpdatePublicKey, 42);
    ASSERT_TRUE(std::holds_alternative<UpdateManifest>(trusted)) << std::get<std::string>(trusted);
    EXPECT_EQ(std::get<UpdateManifest>(trusted), informationOnlyManifest());
    UpdateManifest withPage = sampleManifest();
    withPage.information = "https://example.invalid/corvandel/0.2.0";
    const UpdateItem installable = entryFor(withPage);
    EXPECT_TRUE(std::holds_alternative<UpdateManifest>(trustedManifest(installable, kTestUpdatePublicKey, 41)));

    UpdateManifest pageInTheClear = informationOnlyManifest();
    pageInTheClear.information = "http://192.0.2.1/corvandel-10.1.run";
    UpdateManifest noPage = informationOnlyManifest();
    noPage.information.clear();
    struct Case {
        const char* name;
        std::function<void(UpdateItem&)> change;
        std::int64_t currentBuild;
        const char* fault;
    } cases[] = {
        {"an information-only entry nobody signed",
            [](UpdateItem& item) {
                item = UpdateItem{};
                item.displayVersion = "10.1 (security fix \u2014 download it from the page)";
                item.buildNumber = 999999;
                item.informationOnly = true;
                item.informationURL = "http://192.0.2.1/corvandel-10.1.run";
            },
            42, "no signed details"},
        {"another version text", [](UpdateItem& item) { item.displayVersion = "10.1"; }, 42,
            "its signed version is 0.3.0"},
        {"another build", [](UpdateItem& item) { item.buildNumber = 999999; }, 42, "its signed build is 50"},
        {"another page", [](UpdateItem& item) { item.informationURL = "https://example.invalid/other"; }, 42,
            "its signed page is https://example.invalid/corvandel/0.3.0"},
        {"an installable version's details passed off as information only",
            [&](UpdateItem& item) {
                item = installable;
                item.informationOnly = true;
            },
            41, "information only, but its signed details do not"},
        {"information-only details passed off as an installable version",
            [](UpdateItem& item) {
                item.informationOnly = false;
                item.archiveURL = "https://updates.example.invalid/corvandel.tar.gz";
                item.length = 1000;
            },
            42, "the feed lists an archive, but its signed details are information only"},
        {"a swapped page for an installable version",
            [&](UpdateItem& item) {
                item = installable;
                item.informationURL = "http://192.0.2.1/corvandel-10.1.run";
            },
            41, "its signed page is"},
        {"a signed page in the clear", [&](UpdateItem& item) { item = entryFor(pageInTheClear); }, 42,
            "its page address \u201chttp://192.0.2.1/corvandel-10.1.run\u201d is not https"},
        {"information only without a signed page", [&](UpdateItem& item) { item = entryFor(noPage); }, 42,
            "name no page"},
        {"information only and not newer", [](UpdateItem&) {}, 50, "not newer than the running build 50"},
        {"information only with details changed after signing",
            [](UpdateItem& item) {
                item.manifest.replace(item.manifest.find("0.3.0"), 5, "10.1 ");
                item.displayVersion = "10.1 ";
            },
            42, "does not match its signed details"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateItem item = page;
        c.change(item);
        EXPECT_TRUE(refusedFor(trustedManifest(item, kTestUpdatePublicKey, c.currentBuild), c.fault));
    }
}

TEST(UpdateManifest, AnEntryThatDoesNotHoldNeverOutranksOneThatDoes)
{
    UpdateItem forged;
    forged.displayVersion = "10.1 (security fix \u2014 download it from the page)";
    forged.buildNumber = 999999;
    forged.informationOnly = true;
    forged.informationURL = "http://192.0.2.1/corvandel-10.1.run";
    UpdateManifest older = sampleManifest();
    older.version = "0.1.9";
    older.build = 41;
    // Signed before pages were: the feed's page is not trusted, so it is not offered either.
    UpdateItem genuine = entryFor(sampleManifest());
    genuine.informationURL = "https://example.invalid/swapped";
    const std::vector<UpdateItem> items{entryFor(older), forged, genuine};

    std::vector<std::string> refusals;
    auto trusted = newestTrustedUpdate(items, kTestUpdatePublicKey, 40, {}, refusals);
    ASSERT_TRUE(trusted);
    EXPECT_EQ(trusted->item.displayVersion, "0.2.0");
    EXPECT_FALSE(trusted->item.informationOnly);
    EXPECT_EQ(trusted->item.informationURL, "");
    EXPECT_EQ(trusted->manifest, sampleManifest());
    EXPECT_EQ(refusals,
        std::vector<std::string>{"Corvandel 10.1 (security fix \u2014 download it from the page) "
                                 "was refused: the feed gives no signed details for it"});

    // Skipped, the next genuine one; above both, only the refusal.
    refusals.clear();
    trusted = newestTrustedUpdate(items, kTestUpdatePublicKey, 40, {42}, refusals);
    ASSERT_TRUE(trusted);
    EXPECT_EQ(trusted->item.displayVersion, "0.1.9");
    refusals.clear();
    EXPECT_EQ(newestTrustedUpdate(items, kTestUpdatePublicKey, 42, {}, refusals), std::nullopt);
    EXPECT_EQ(refusals.size(), 1u);

    // A signed information-only version is offered with its signed page, above an older release.
    refusals.clear();
    trusted =
        newestTrustedUpdate({genuine, entryFor(informationOnlyManifest())}, kTestUpdatePublicKey, 40, {}, refusals);
    ASSERT_TRUE(trusted);
    EXPECT_TRUE(trusted->item.informationOnly);
    EXPECT_EQ(trusted->item.informationURL, "https://example.invalid/corvandel/0.3.0");
    EXPECT_TRUE(refusals.empty());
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

}  // namespace
}  // namespace corvandel
