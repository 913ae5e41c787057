// The signing tool and the installed form, as a release would use them.

#include "Process.h"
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

TEST(UpdateSignTool, PrintsAFeedEntryTheEngineTrusts)
{
    Folder folder;
    const fs::path archive = folder.path() / "corvandel-0.2.0.tar.gz";
    std::ofstream(archive, std::ios::binary) << "archive bytes";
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
        EXPECT_EQ(entry["length"], 13);
        EXPECT_EQ(entry["information"], "https://example.invalid/0.2.0");
        std::string error;
        EXPECT_EQ(entry["manifest"],
            "corvandel-update-manifest 1\nversion 0.2.0\nbuild 2\nlength 13\nsha256 " + *sha256OfFile(archive, error) +
                "\n");
        // Copies from before the signed details check the archive's own signature.
        EXPECT_TRUE(verifySignature(readFile(archive), entry["ed25519"], kTestUpdatePublicKey, error)) << error;

        // The entry, served as a feed, is one the engine trusts.
        auto parsed = UpdateFeed::parse(nlohmann::json{{"versions", {entry}}}.dump(), "https://example.invalid/feed");
        ASSERT_TRUE(std::holds_alternative<UpdateFeed>(parsed)) << std::get<std::string>(parsed);
        auto trusted = trustedManifest(std::get<UpdateFeed>(parsed).items.at(0), kTestUpdatePublicKey, 1);
        EXPECT_TRUE(std::holds_alternative<UpdateManifest>(trusted)) << std::get<std::string>(trusted);

        result = run({"--public-key"});
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
        EXPECT_EQ(result.standardOutput, std::string(kTestUpdatePublicKey) + "\n");
    }
}

TEST(UpdateSignTool, NeverTakesAKeyFromTheCommandLineAndRefusesWhatItCannotSign)
{
    Folder folder;
    const fs::path archive = folder.path() / "a.tar.gz";
    std::ofstream(archive, std::ios::binary) << "archive bytes";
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
    EXPECT_EQ(whyFolderNotReplaceable(prefix), std::nullopt);
    EXPECT_EQ(whyNotInstallation(prefix, "bin/corvandel"), std::nullopt);
}

}  // namespace
}  // namespace corvandel
