// corvandel-upload-drive never hides a loss: every job the queue gave up is named on stderr with
// the count, and the exit status says so.
#include "Process.h"
#include "QueueFixture.h"
#include "service/LocalService.h"

namespace corvandel::testing {
namespace {

// Each case runs the real program as a child process against a service living in this process, and
// judges it only by its exit status and what it wrote to stderr. The account and service are
// shared by the cases, so whatever one case sets on the service has to be reset before the next.
TEST(DriveLosses, DroppedJobsAreCountedAndFailTheRun)
{
    TemporaryFolder data;
    LocalService service{{data.path() / "service", "", 0}};
    service.start();
    const std::string token = service.createAccount("ada@example.test", "Ada");

    struct Case {
        std::string name;
        std::vector<std::string> options;
        std::vector<std::pair<std::string, LocalService::Answer>> scripts;  // PUT/POST path → answer
        int exitStatus;
        std::string summary;  // last line of stderr; empty: stderr stays empty
        // Fragments looked for anywhere in stderr. They stop at "rec_" because the program picks
        // the rest of the recording id itself.
        std::vector<std::string> named;
        std::chrono::milliseconds answerDelay{0};
    };
    const std::vector<Case> cases = {
        {"nothing lost", {}, {}, 0, "", {}},
        {"refused for good and by the plan", {},
            {{".*/segments/1", {409, R"({"error":"no"})"}}, {".*/finish", {402, R"({"error":"Plan full"})"}}}, 1,
            "corvandel-upload-drive: 2 jobs were dropped",
            {"dropped segment 1 of rec_", ": Server refused segment 1 (409)", "dropped finish of rec_", ": Plan full"}},
        // The slow create holds everything back: the init and segment 0 fill the spool.
        {"no room in memory or spool", {"--memory-limit", "0", "--disk-limit", "250000"}, {}, 1,
            "corvandel-upload-drive: 2 jobs were dropped",
            {"dropped segment 1 of rec_", "dropped segment 2 of rec_", ": Upload buffer full — a segment was dropped"},
            std::chrono::milliseconds(1000)},
    };
    for (const Case& c : cases) {
        // Scripts added with -1 never run out, so the 409 and 402 of one case would otherwise
        // still be answered in the next.
        service.clearScripts();
        service.setAnswerDelay(c.answerDelay);
        for (const auto& [path, answer] : c.scripts)
            service.script("*", path, answer, -1);
        // A new spool for each case keeps jobs left by one run from being picked up and counted by
        // another.
        TemporaryFolder spool;
        std::vector<std::string> arguments = {CORVANDEL_UPLOAD_DRIVE, "--server", service.baseUrl(), "--spool",
            spool.path().string(), "--disk-reserve", "0", "--segments", "3", "--segment-bytes", "100000"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const ProcessResult result = runProcess(arguments, {{"CORVANDEL_TOKEN", token}});
        EXPECT_EQ(result.exitStatus, c.exitStatus) << c.name << "\n" << result.standardError << result.standardOutput;
        // With no summary expected, stderr must be exactly empty; a stray warning in a run without
        // losses fails the case.
        if (c.summary.empty()) {
            EXPECT_EQ(result.standardError, "") << c.name;
        } else {
            std::string lastLine = result.standardError;
            while (!lastLine.empty() && lastLine.back() == '\n')
                lastLine.pop_back();
            // When stderr holds a single line, rfind gives npos, and npos + 1 wraps to 0, so the
            // whole text is kept. The newlines at the end had to go first, or the last line would
            // come out empty.
            lastLine = lastLine.substr(lastLine.rfind('\n') + 1);
            EXPECT_EQ(lastLine, c.summary) << c.name << "\n" << result.standardError << result.standardOutput;
        }
        for (const std::string& text : c.named)
            EXPECT_NE(result.standardError.find(text), std::string::npos) << c.name << ": " << text;
    }
}

}  // namespace
}  // namespace corvandel::testing
