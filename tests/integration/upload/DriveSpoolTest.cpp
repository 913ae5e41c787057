// corvandel-upload-drive never touches the person's own spool unless told to: without --spool it
// refuses to run, and the spool it is given is made private to the person.
#include "Process.h"
#include "QueueFixture.h"
#include "service/LocalService.h"

#include <sys/stat.h>

#include <fstream>

namespace corvandel::testing {
namespace {

namespace fs = std::filesystem;

// Every file of a folder with its bytes and modification time.
std::map<std::string, std::pair<std::string, fs::file_time_type>> snapshot(const fs::path& folder)
{
    std::map<std::string, std::pair<std::string, fs::file_time_type>> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        files[entry.path().filename().string()] = {
            std::string(std::istreambuf_iterator<char>(in), {}), fs::last_write_time(entry.path())};
    }
    return files;
}

TEST(DriveSpool, WithoutSpoolTheProgramsOwnIsLeftAloneAndTheGivenOneIsPrivate)
{
    TemporaryFolder data;
    LocalService service{{.dataDir = data.path() / "service", .keepReceived = true}};
    service.start();
    const std::string token = service.createAccount("ada@example.test", "Ada");

    // The person's own spool, with an upload waiting in it.
    const fs::path home = data.path() / "home";
    const fs::path own = home / "Brimwell" / "spool";
    fs::create_directories(own);
    std::ofstream(own / "000000000007.json")
        << R"({"id":7,"job":{"finish":{"recordingId":"rec_ABCDEFGHIJabcdefghij","segmentCount":3}},)"
        << R"("hasPayload":false,"baseURL":"http://127.0.0.1:47180"})";
    const auto before = snapshot(own);
    service.clearReceived();

    const ProcessResult refused =
        runProcess({CORVANDEL_UPLOAD_DRIVE, "--server", service.baseUrl(), "--recordings", "0", "--disk-reserve", "0"},
            {{"CORVANDEL_TOKEN", token}, {"XDG_DATA_HOME", home.string()}});
    EXPECT_EQ(refused.exitStatus, 2) << refused.standardError;
    EXPECT_NE(refused.standardError.find("--spool DIR is needed"), std::string::npos) << refused.standardError;
    EXPECT_EQ(snapshot(own), before);
    EXPECT_TRUE(service.received().empty());

    const fs::path given = data.path() / "drive" / "spool";
    const ProcessResult ran =
        runProcess({CORVANDEL_UPLOAD_DRIVE, "--server", service.baseUrl(), "--spool", given.string(), "--memory-limit",
                       "0", "--segments", "2", "--segment-bytes", "1000", "--disk-reserve", "0"},
            {{"CORVANDEL_TOKEN", token}, {"XDG_DATA_HOME", home.string()}});
    EXPECT_EQ(ran.exitStatus, 0) << ran.standardError;
    EXPECT_EQ(service.recordingIds().size(), 1u);
    EXPECT_EQ(snapshot(own), before);
    struct stat info { };
    ASSERT_EQ(::stat(given.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace corvandel::testing
