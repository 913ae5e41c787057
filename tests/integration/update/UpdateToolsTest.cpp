// The signing tool and the installed form, as a release would use them.

#include "Process.h"
#include "ReleaseMarker.h"
#include "TemporaryFolder.h"
#include "TestKey.h"
#include "core/update/UpdateFeed.h"
#include "core/update/UpdateFolder.h"
#include "core/update/UpdateManifest.h"
#include "core/update/UpdateSignature.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace corvandel {
namespace {

namespace fs = std::filesystem;
using testing::kTestUpdatePrivateSeed;
using testing::kTestUpdatePublicKey;
using testing::ProcessResult;
using testing::runProcess;
using testing::spawnProcess;
using Folder = testing::TemporaryFolder;

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Runs `arguments` with standard input read from `input`, as a shell's "< input" would.
ProcessResult runWithInput(const std::vector<std::string>& arguments, const fs::path& input, const fs::path& folder)
{
    const fs::path out = folder / "stdout", err = folder / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int pid = -1;
    const int spawned = spawnProcess(arguments, {}, &actions, pid);
    posix_spawn_file_actions_destroy(&actions);
    ProcessResult result;
    if (spawned != 0)
        return result;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.standardOutput = readFile(out);
    result.standardError = readFile(err);
    return result;
}

void writeFile(const fs::path& path, const std::string& content)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// A release folder with its marker, as `change` leaves it afterwards, with its contents archived
// as release scripts do ("./" first, holes of sparse files kept as holes) into `archive`.
void makeRelease(
    const fs::path& folder, const fs::path& archive, const std::function<void(const fs::path&)>& change = {})
{
    writeFile(folder / "bin/corvandel", "#!/bin/sh\n");
    fs::permissions(folder / "bin/corvandel", fs::perms::owner_all);
    testing::writeReleaseMarker(folder);
    if (change)
        change(folder);
    auto tar = runProcess({"tar", "-C", folder.string(), "--sparse", "-czf", archive.string(), "."});
    ASSERT_EQ(tar.exitStatus, 0) << tar.standardError;
}

// What the engine makes of `entry` served as the whole feed of a program at build 1.
std::variant<TrustedUpdate, std::string> asTheEngineReadsIt(const nlohmann::json& entry)
{
    auto parsed = UpdateFeed::parse(nlohmann::json{{"versions", {entry}}}.dump(), "https://example.invalid/feed");
    if (auto* problem = std::get_if<std::string>(&parsed))
        return *problem;
    std::vector<std::string> refusals;
    auto trusted = newestTrustedUpdate(std::get<UpdateFeed>(parsed).items, kTestUpdatePublicKey, 1, {}, refusals);
    if (!trusted)
        return refusals.empty() ? std::string("nothing newer") : refusals.front();
    return *trusted;
}

TEST(UpdateSignTool, PrintsAFeedEntryTheEngineTrusts)
{
    Folder folder;
    const fs::path archive = folder.path() / "corvandel-0.2.0.tar.gz";
    makeRelease(folder.path() / "release", archive);
    const auto archiveLength = fs::file_size(archive);
    // The PKCS#8 PEM form of the test key, as openssl genpkey writes it, in a file; and the raw
    // seed on standard input.
    const std::string der = std::string("\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 16) +
        *decodeBase64(kTestUpdatePrivateSeed);
    const fs::path keyFile = folder.path() / "key.pem";
    std::ofstream(keyFile) << "-----BEGIN PRIVATE KEY-----\n" << encodeBase64(der) << "\n-----END PRIVATE KEY-----\n";
    const fs::path seedFile = folder.path() / "seed";
    std::ofstream(seedFile) << kTestUpdatePrivateSeed << "\n";

    for (const bool fromStandardInput : {false, true}) {
        SCOPED_TRACE(fromStandardInput ? "--key-file -" : "--key-file FILE");
        const auto run = [&](std::vector<std::string> rest) {
            std::vector<std::string> arguments{
                CORVANDEL_UPDATE_SIGN, "--key-file", fromStandardInput ? "-" : keyFile.string()};
            arguments.insert(arguments.end(), rest.begin(), rest.end());
            return runWithInput(arguments, fromStandardInput ? seedFile : fs::path("/dev/null"), folder.path());
        };
        auto result = run(
            {archive.string(), "--version", "0.2.0", "--build", "2", "--information", "https://example.invalid/0.2.0"});
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
        auto entry = nlohmann::json::parse(result.standardOutput);
        EXPECT_EQ(entry["version"], "0.2.0");
        EXPECT_EQ(entry["build"], 2);
        EXPECT_EQ(entry["archive"], "corvandel-0.2.0.tar.gz");
        EXPECT_EQ(entry["length"], archiveLength);
        EXPECT_EQ(entry["information"], "https://example.invalid/0.2.0");
        std::string error;
        EXPECT_EQ(entry["manifest"],
            "corvandel-update-manifest 1\nversion 0.2.0\nbuild 2\nlength " + std::to_string(archiveLength) +
                "\nsha256 " + *sha256OfFile(archive, error) + "\ninformation https://example.invalid/0.2.0\n");
        // Copies from before the signed details check the archive's own signature.
        EXPECT_TRUE(verifySignature(readFile(archive), entry["ed25519"], kTestUpdatePublicKey, error)) << error;

        // The entry, served as a feed, is one the engine trusts, with its page.
        auto trusted = asTheEngineReadsIt(entry);
        ASSERT_TRUE(std::holds_alternative<TrustedUpdate>(trusted)) << std::get<std::string>(trusted);
        EXPECT_EQ(std::get<TrustedUpdate>(trusted).item.informationURL, "https://example.invalid/0.2.0");

        // An information-only version: its version, build and page signed, no archive.
        result = run({"--information-only", "--version", "0.3.0", "--build", "3", "--information",
            "https://example.invalid/0.3.0"});
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
        entry = nlohmann::json::parse(result.standardOutput);
        EXPECT_EQ(entry["informationOnly"], true);
        EXPECT_FALSE(entry.contains("archive"));
        EXPECT_EQ(entry["manifest"],
            "corvandel-update-manifest 1\nversion 0.3.0\nbuild 3\ninformationOnly true\n"
            "information https://example.invalid/0.3.0\n");
        trusted = asTheEngineReadsIt(entry);
        ASSERT_TRUE(std::holds_alternative<TrustedUpdate>(trusted)) << std::get<std::string>(trusted);
        EXPECT_TRUE(std::get<TrustedUpdate>(trusted).item.informationOnly);
        EXPECT_EQ(std::get<TrustedUpdate>(trusted).item.informationURL, "https://example.invalid/0.3.0");

        result = run({"--public-key"});
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
        EXPECT_EQ(result.standardOutput, std::string(kTestUpdatePublicKey) + "\n");
    }
}

TEST(UpdateSignTool, NeverTakesAKeyFromTheCommandLineAndRefusesWhatItCannotSign)
{
    Folder folder;
    const fs::path archive = folder.path() / "a.tar.gz";
    makeRelease(folder.path() / "release", archive);
    // Archives no copy would install: not an archive, no program, a link out of the folder.
    const fs::path notAnArchive = folder.path() / "bytes.tar.gz";
    std::ofstream(notAnArchive, std::ios::binary) << "archive bytes";
    const fs::path noProgram = folder.path() / "no-program.tar.gz";
    makeRelease(folder.path() / "no-program", noProgram,
        [](const fs::path& release) { fs::remove(release / "bin/corvandel"); });
    const fs::path leadsOut = folder.path() / "leads-out.tar.gz";
    makeRelease(folder.path() / "leads-out", leadsOut,
        [](const fs::path& release) { fs::create_directory_symlink("../..", release / "bin/up"); });
    const fs::path unlisted = folder.path() / "unlisted.tar.gz";
    makeRelease(folder.path() / "unlisted", unlisted,
        [](const fs::path& release) { writeFile(release / "share/notes.txt", "mine"); });
    const fs::path olderMarker = folder.path() / "older-marker.tar.gz";
    makeRelease(folder.path() / "older-marker", olderMarker,
        [](const fs::path& release) { writeFile(release / kUpdateFolderMarker, "bin\n"); });
    // Markers that promise what the archive lacks, or that are past their bounds.
    const auto withMarkerLines = [&](const std::string& name, const std::string& lines) {
        const fs::path made = folder.path() / (name + ".tar.gz");
        makeRelease(folder.path() / name, made, [&](const fs::path& release) {
            std::ofstream(release / kUpdateFolderMarker, std::ios::app | std::ios::binary) << lines;
        });
        return made.string();
    };
    const std::string missingFile = withMarkerLines("missing-file", "file 6 share/my-notes.txt\n");
    const std::string missingLink = withMarkerLines("missing-link", "link share/my-link\n");
    const std::string hugeMarker = withMarkerLines("huge-marker", std::string(32 << 20, '\n'));
    std::string deepPath = "a";
    while (deepPath.size() < 128 * 1024)
        deepPath += "/a";
    const std::string deepMarker = withMarkerLines("deep-marker", "file 1 " + deepPath + "\n");
    const std::string deeperThanAllowed = withMarkerLines("deeper", "file 1 " + deepPath.substr(0, 2 * 33 - 1) + "\n");
    const fs::path seedFile = folder.path() / "seed";
    std::ofstream(seedFile) << kTestUpdatePrivateSeed;
    const fs::path shortKey = folder.path() / "short";
    std::ofstream(shortKey) << "c2hvcnQ=";

    auto refused = runProcess({CORVANDEL_UPDATE_SIGN, "--key", kTestUpdatePrivateSeed, "--public-key"});
    EXPECT_EQ(refused.exitStatus, 2);
    EXPECT_EQ(refused.standardOutput, "");
    EXPECT_NE(refused.standardError.find("--key-file -"), std::string::npos) << refused.standardError;

    struct Case {
        std::vector<std::string> arguments;
        int exitStatus;
        const char* message;
    } cases[] = {
        {{archive.string(), "--version", "1", "--build", "2"}, 2, "usage"},
        {{"--key-file", seedFile.string(), archive.string(), "--version", "1", "--build", "two"}, 2, "usage"},
        {{"--key-file", seedFile.string(), archive.string(), "--version", "1\nbuild 99", "--build", "2"}, 2,
            "one line"},
        {{"--key-file", shortKey.string(), "--public-key"}, 1, "32-byte seed"},
        {{"--key-file", (folder.path() / "missing").string(), "--public-key"}, 1, "cannot read"},
        {{"--key-file", seedFile.string(), (folder.path() / "missing.tar.gz").string(), "--version", "1", "--build",
             "2"},
            1, "cannot read"},
        {{"--key-file", seedFile.string(), notAnArchive.string(), "--version", "1", "--build", "2"}, 1,
            "no copy of Corvandel would install"},
        {{"--key-file", seedFile.string(), noProgram.string(), "--version", "1", "--build", "2"}, 1,
            "no program at bin/corvandel"},
        {{"--key-file", seedFile.string(), leadsOut.string(), "--version", "1", "--build", "2"}, 1, "may lead outside"},
        {{"--key-file", seedFile.string(), unlisted.string(), "--version", "1", "--build", "2"}, 1,
            "the archive holds share/notes.txt, which its .corvandel-folder does not list"},
        {{"--key-file", seedFile.string(), olderMarker.string(), "--version", "1", "--build", "2"}, 1,
            "lists no files with their sizes"},
        {{"--key-file", seedFile.string(), missingFile, "--version", "1", "--build", "2"}, 1,
            "the archive's .corvandel-folder lists share/my-notes.txt, which the archive does not hold"},
        {{"--key-file", seedFile.string(), missingLink, "--version", "1", "--build", "2"}, 1,
            "the archive's .corvandel-folder lists share/my-link, which the archive does not hold"},
        {{"--key-file", seedFile.string(), hugeMarker, "--version", "1", "--build", "2"}, 1,
            "the archive's .corvandel-folder is larger than the 1048576 bytes a marker may have"},
        {{"--key-file", seedFile.string(), deepMarker, "--version", "1", "--build", "2"}, 1,
            "the archive's .corvandel-folder lists a path longer than 1024 bytes"},
        {{"--key-file", seedFile.string(), deeperThanAllowed, "--version", "1", "--build", "2"}, 1,
            "the archive's .corvandel-folder lists a path more than 32 levels deep"},
        {{"--key-file", seedFile.string(), archive.string(), "--version", "1", "--build", "2", "--information",
             "http://example.invalid/1"},
            2, "the page \u201chttp://example.invalid/1\u201d is not https"},
        {{"--key-file", seedFile.string(), archive.string(), "--version", "1", "--build", "2", "--information",
             "/notes/1"},
            2, "is not an https address"},
        {{"--key-file", seedFile.string(), archive.string(), "--information-only", "--version", "1", "--build", "2",
             "--information", "https://example.invalid/1"},
            2, "usage"},
        {{"--key-file", seedFile.string(), "--information-only", "--version", "1", "--build", "2"}, 2, "usage"},
        {{"--key-file", seedFile.string(), "--information-only", "--version", "1", "--build", "2", "--information",
             "https://example.invalid/1\nbuild 99"},
            2, "one line"},
    };
    for (auto& c : cases) {
        c.arguments.insert(c.arguments.begin(), CORVANDEL_UPDATE_SIGN);
        SCOPED_TRACE(c.arguments[1]);
        auto result = runProcess(c.arguments);
        EXPECT_EQ(result.exitStatus, c.exitStatus);
        EXPECT_NE(result.standardError.find(c.message), std::string::npos) << result.standardError;
        EXPECT_EQ(result.standardOutput, "");
    }
}

TEST(UpdateSignTool, RefusesASparseArchiveThatDeclaresMoreThanAnUpdateMayUnpackTo)
{
    // Three files of 1.9 GiB that are holes only: a few hundred bytes of archive that would unpack
    // to 5.7 GiB. The marker lists them, so that nothing else stands in the way.
    Folder folder;
    const fs::path archive = folder.path() / "sparse.tar.gz";
    const std::uint64_t each = 1900ull << 20;
    makeRelease(folder.path() / "release", archive, [&](const fs::path& release) {
        for (const char* name : {"a", "b", "c"}) {
            writeFile(release / "share" / name, "");
            fs::resize_file(release / "share" / name, each);
        }
        testing::writeReleaseMarker(release);
    });
    ASSERT_LT(fs::file_size(archive), 16u * 1024) << "not archived as sparse files";
    const fs::path seedFile = folder.path() / "seed";
    std::ofstream(seedFile) << kTestUpdatePrivateSeed;

    auto result = runProcess(
        {CORVANDEL_UPDATE_SIGN, "--key-file", seedFile.string(), archive.string(), "--version", "1", "--build", "2"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(result.standardError.find("no copy of Corvandel would install"), std::string::npos)
        << result.standardError;
    EXPECT_NE(result.standardError.find("the archive unpacks to more than the 2147483648 bytes an update may take"),
        std::string::npos)
        << result.standardError;
    EXPECT_EQ(result.standardOutput, "");
}

TEST(UpdateKeyCheck, ABuildThatTrustsTheTestKeySaysSoLoudlyWhenItIsConfigured)
{
    // The check the project's configuration runs on CORVANDEL_UPDATE_PUBLIC_KEY and the build type.
    Folder folder;
    const fs::path script = folder.path() / "check.cmake";
    std::ofstream(script) << "include(\"" CORVANDEL_SOURCE_DIR "/cmake/UpdateKey.cmake\")\n"
                             "corvandel_check_update_key(\"${KEY}\" \"${TYPE}\")\n";
    struct Case {
        std::string key;
        const char* type;
        bool warns;
    } cases[] = {
        {kTestUpdatePublicKey, "Release", true},
        {std::string(" ") + kTestUpdatePublicKey + " ", "Release", true},
        {kTestUpdatePublicKey, "RelWithDebInfo", true},
        {kTestUpdatePublicKey, "Debug", false},
        {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "Release", false},
        {"", "Release", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + " " + c.type);
        auto result = runProcess({"cmake", "-DKEY=" + c.key, std::string("-DTYPE=") + c.type, "-P", script.string()});
        EXPECT_EQ(result.exitStatus, 0) << result.standardError;
        const bool warned = result.standardError.find("CMake Warning") != std::string::npos &&
            result.standardError.find("is the repository's TEST key") != std::string::npos &&
            result.standardError.find(std::string("this ") + c.type + " build of Corvandel would install any") !=
                std::string::npos;
        EXPECT_EQ(warned, c.warns) << result.standardError;
    }
}

TEST(UpdateInstall, CmakeInstallMakesAFolderTheUpdaterMayReplace)
{
    Folder folder;
    const fs::path prefix = folder.path() / "Corvandel";
    auto result = runProcess({"cmake", "--install", CORVANDEL_BINARY_DIR, "--prefix", prefix.string()});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    for (const char* name : {"bin/corvandel", "bin/corvandel-service"}) {
        EXPECT_TRUE(fs::is_regular_file(prefix / name)) << name;
        EXPECT_EQ(access((prefix / name).c_str(), X_OK), 0) << name;
    }
    std::ifstream entry(prefix / "share/applications/corvandel.desktop");
    std::stringstream text;
    text << entry.rdbuf();
    EXPECT_NE(text.str().find("Exec=\"" + (prefix / "bin/corvandel").string() + "\" %u"), std::string::npos)
        << text.str();
    EXPECT_NE(text.str().find("MimeType=x-scheme-handler/corvandel;"), std::string::npos);

    // The marker lists every file the install wrote, with its size, after the top-level names.
    std::string expected = "corvandel-folder 2\nbin\nshare\n";
    for (const char* name : {"bin/corvandel", "bin/corvandel-service", "share/applications/corvandel.desktop"})
        expected += "file " + std::to_string(fs::file_size(prefix / name)) + " " + name + "\n";
    EXPECT_EQ(readFile(prefix / kUpdateFolderMarker), expected);
    EXPECT_EQ(whyFolderNotReplaceable(prefix), std::nullopt);
    EXPECT_EQ(whyNotInstallation(prefix, "bin/corvandel"), std::nullopt);

    // The person's own file, deep in the folder, stops an update and names itself.
    writeFile(prefix / "share/exports/take.mp4", "a take");
    EXPECT_EQ(whyFolderNotReplaceable(prefix),
        prefix.string() + " holds share/exports/take.mp4, which is not part of Corvandel");
}

}  // namespace
}  // namespace corvandel
