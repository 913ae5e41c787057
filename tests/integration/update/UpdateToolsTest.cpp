// The signing tool and the installed form, as a release would use them.

#include "Process.h"
#include "TestKey.h"
#include "core/update/UpdateFolder.h"
#include "core/update/UpdateSignature.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvandel {
namespace {

namespace fs = std::filesystem;
using testing::kTestUpdatePrivateSeed;
using testing::kTestUpdatePublicKey;
using testing::runProcess;

class Folder {
public:
    Folder()
    {
        std::string pattern = (fs::temp_directory_path() / "corvandel-update-tools-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~Folder()
    {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

TEST(UpdateSignTool, PrintsAFeedEntryTheEngineAccepts)
{
    Folder folder;
    const fs::path archive = folder.path() / "corvandel-0.2.0.tar.gz";
    std::ofstream(archive, std::ios::binary) << "archive bytes";
    // The PKCS#8 PEM form of the test key, as openssl genpkey writes it, in a file.
    const std::string der = std::string("\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 16) +
        *decodeBase64(kTestUpdatePrivateSeed);
    const fs::path keyFile = folder.path() / "key.pem";
    std::ofstream(keyFile) << "-----BEGIN PRIVATE KEY-----\n" << encodeBase64(der) << "\n-----END PRIVATE KEY-----\n";

    for (const std::vector<std::string>& key :
        {std::vector<std::string>{"--key", kTestUpdatePrivateSeed}, {"--key-file", keyFile.string()}}) {
        SCOPED_TRACE(key[0]);
        auto arguments = std::vector<std::string>{CORVANDEL_UPDATE_SIGN};
        arguments.insert(arguments.end(), key.begin(), key.end());
        auto signing = arguments;
        signing.insert(signing.end(),
            {archive.string(), "--version", "0.2.0", "--build", "2", "--information", "https://example.invalid/0.2.0"});
        auto result = runProcess(signing);
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
        auto entry = nlohmann::json::parse(result.standardOutput);
        EXPECT_EQ(entry["version"], "0.2.0");
        EXPECT_EQ(entry["build"], 2);
        EXPECT_EQ(entry["archive"], "corvandel-0.2.0.tar.gz");
        EXPECT_EQ(entry["length"], 13);
        EXPECT_EQ(entry["information"], "https://example.invalid/0.2.0");
        std::string error;
        EXPECT_TRUE(verifyFileSignature(archive, entry["ed25519"], kTestUpdatePublicKey, error)) << error;

        arguments.push_back("--public-key");
        result = runProcess(arguments);
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
        EXPECT_EQ(result.standardOutput, std::string(kTestUpdatePublicKey) + "\n");
    }

    EXPECT_EQ(runProcess({CORVANDEL_UPDATE_SIGN, archive.string(), "--version", "1", "--build", "2"}).exitStatus, 2);
    EXPECT_EQ(runProcess({CORVANDEL_UPDATE_SIGN, "--key", kTestUpdatePrivateSeed, archive.string(), "--version", "1",
                             "--build", "two"})
                  .exitStatus,
        2);
    auto refused = runProcess({CORVANDEL_UPDATE_SIGN, "--key", "c2hvcnQ=", "--public-key"});
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_NE(refused.standardError.find("32-byte seed"), std::string::npos);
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
