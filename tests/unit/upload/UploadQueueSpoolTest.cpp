// Admission, memory buffer, spool files, reload and persistAll of the upload queue.
#include "QueueFixture.h"

#include "core/upload/SpoolFiles.h"

#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>

namespace corvandel::testing {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;
using nlohmann::json;

std::string readFile(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::filesystem::path& file, const std::string& text)
{
    std::ofstream(file, std::ios::binary) << text;
}

std::string record(std::int64_t id, const UploadJob& job, bool hasPayload)
{
    return json{{"id", id}, {"job", job.toJson()}, {"hasPayload", hasPayload}, {"baseURL", "http://x"}}.dump();
}

class QueueSpool : public QueueTest { };

TEST_F(QueueSpool, ExactlySixtyFourMebibytesStayInMemory)
{
    auto queue = makeQueue({UploadQueue::defaultMemoryLimitBytes, UploadQueue::defaultDiskLimitBytes, 0, 3});
    queue->start();
    admit(*queue, {{segmentJob(recA, 0), bytesOf(67'108'864)}});
    EXPECT_EQ(lastStatus().memoryBytes, 67'108'864);
    EXPECT_EQ(lastStatus().diskBytes, 0);
    EXPECT_EQ(spoolFiles(), Names());

    admit(*queue, {{segmentJob(recA, 1), bytesOf(1)}});
    EXPECT_EQ(lastStatus().memoryBytes, 67'108'864);
    EXPECT_EQ(lastStatus().diskBytes, 1);
    EXPECT_EQ(spoolFiles(), Names({"000000000001.bin", "000000000001.json"}));
}

TEST_F(QueueSpool, SpillsToTheSpoolThenDropsWhenBothAreFull)
{
    LogCapture log;
    auto queue = makeQueue({.memoryLimitBytes = 10, .diskLimitBytes = 25, .concurrency = 1});
    queue->start();
    admit(*queue, {{createJob(recA), nullptr}});  // holds the recording's segments back
    for (int seq = 0; seq < 5; ++seq)
        queue->enqueue(segmentJob(recA, seq), bytesOf(8, static_cast<std::uint8_t>(seq)));
    executor->runReady();

    const UploadStatus status = lastStatus();
    EXPECT_EQ(status.memoryBytes, 8);
    EXPECT_EQ(status.diskBytes, 24);
    EXPECT_EQ(status.pendingJobs, 5);
    EXPECT_EQ(status.droppedSegments, 1);
    EXPECT_EQ(status.lastError, "Upload buffer full — a segment was dropped");
    EXPECT_TRUE(log.contains(LogLevel::error, "dropped segment 4: memory 8 B, spool 24 B"));
    EXPECT_EQ(spoolFiles(),
        Names({"000000000000.json", "000000000002.bin", "000000000002.json", "000000000003.bin", "000000000003.json",
            "000000000004.bin", "000000000004.json"}));
    EXPECT_EQ(readFile(folder.path() / "000000000003.bin"), std::string(8, '\2'));

    // The dropped job's id stays used.
    admit(*queue, {{finishJob(recA, 5), nullptr}});
    EXPECT_TRUE(std::filesystem::exists(folder.path() / "000000000006.json"));

    // Room returns: later segments are admitted again.
    sender.answer("create");
    executor->runReady();
    sender.answerAll();
    executor->runReady();
    admit(*queue, {{segmentJob(recB, 0), bytesOf(8)}});
    EXPECT_EQ(lastStatus().droppedSegments, 1);
}

TEST_F(QueueSpool, DiskReserveAndFreeSpaceQuestion)
{
    struct Case {
        std::optional<std::uint64_t> freeBytes;
        bool spooled;
    };
    const std::vector<Case> cases = {
        {1000 + 8, true},      // exactly the reserve left after the write
        {1000 + 7, false},     // one byte short
        {std::nullopt, true},  // the question failed: spooling goes on
    };
    for (const Case& c : cases) {
        auto queue = makeQueue({.memoryLimitBytes = 0, .diskLimitBytes = 100, .diskReserveBytes = 1000},
            [&](const std::filesystem::path&) { return c.freeBytes; });
        queue->start();
        admit(*queue, {{createJob(recA), nullptr}, {segmentJob(recA, 0), bytesOf(8)}});
        EXPECT_EQ(lastStatus().diskBytes, c.spooled ? 8 : 0);
        EXPECT_EQ(lastStatus().droppedSegments, c.spooled ? 0 : 1);
        queue.reset();
        std::filesystem::remove_all(folder.path());
        statuses.clear();
        sender.reset();
    }
}

TEST_F(QueueSpool, RecordsHoldTheJobButNeverTheToken)
{
    auto queue = makeQueue({.memoryLimitBytes = 0});
    queue->start();
    admit(*queue, {{createJob(recA), nullptr}, {segmentJob(recA, 0), bytesOf(4)}});
    const json create = json::parse(readFile(folder.path() / "000000000000.json"));
    EXPECT_EQ(create, json::parse(R"({"id":0,"hasPayload":false,"baseURL":"http://127.0.0.1:9/base",
        "job":{"create":{"recordingId":"rec_AAAAAAAAAAAAAAAAAAAA","title":"Recording","width":1920,"height":1080,
        "codecs":"avc1.640028","fps":30}}})"));
    const json segment = json::parse(readFile(folder.path() / "000000000001.json"));
    EXPECT_EQ(segment["hasPayload"], true);
    queue->persistAll();
    executor->runReady();
    for (const std::string& name : spoolFiles())
        EXPECT_EQ(readFile(folder.path() / name).find("secret-token"), std::string::npos) << name;
}

TEST_F(QueueSpool, ReloadFixtureKeepsBrokenRecordsAndIdsAboveThem)
{
    LogCapture log;
    writeFile(folder.path() / "000000000003.json", record(3, createJob(recA), false));
    writeFile(folder.path() / "000000000005.json", "{broken");
    writeFile(folder.path() / "000000000007.json", record(7, segmentJob(recA, 0), true));

    auto queue = makeQueue();
    queue->start();
    executor->runReady();
    EXPECT_EQ(sender.openLabels(), std::vector<std::string>({"rec_A create"}));

    // The recording left open gets its finish, whose id lies above the kept broken record: 6, not
    // 4, so nothing overwrites it.
    EXPECT_EQ(lastStatus().pendingJobs, 2);
    EXPECT_EQ(spoolFiles(), Names({"000000000003.json", "000000000005.json", "000000000006.json"}));
    EXPECT_EQ(json::parse(readFile(folder.path() / "000000000006.json"))["job"], finishJob(recA, 0).toJson());
    EXPECT_EQ(readFile(folder.path() / "000000000005.json"), "{broken");
}

TEST_F(QueueSpool, ReloadTable)
{
    // What a link in the spool could lead to: a record and a mark that would be sent if followed.
    TemporaryFolder outside;
    writeFile(outside.path() / "record.json", record(2, createJob(recB), false));
    writeFile(outside.path() / "mark.open", R"({"recordingId":")" + recB + R"(","segmentCount":5})");
    const std::string markA = spool::openMarkName(recA);

    // A file's text, or what stands there instead: "->target" a symbolic link, "<fifo>", "<folder>",
    // "<sparse N>" a file of N bytes that takes no room.
    struct Case {
        std::string name;
        std::map<std::string, std::string> files;  // before start
        std::vector<std::string> loadedLabels;     // in order
        Names filesAfter;
        std::int64_t nextId;
        std::string logged = "";  // an error line of the upload log, when one is expected
        std::string told = "";    // a line of the default level, when one is expected
        std::optional<std::int64_t> finishCount = std::nullopt;  // of the first finish sent
    };
    const std::vector<Case> cases = {
        {"record naming another id is kept and skipped", {{"000000000002.json", record(9, createJob(recA), false)}}, {},
            {"000000000002.json"}, 3},
        {"payload file present: loaded with its size, sorted by id",
            {{"000000000011.json", record(11, segmentJob(recA, 1), true)}, {"000000000011.bin", "abcd"},
                {"000000000010.json", record(10, segmentJob(recA, 0), false)}},
            {"segment 0", "segment 1"},
            {"000000000010.json", "000000000011.bin", "000000000011.json", "000000000012.json"}, 13},
        {"orphan payload (a kill between its record's removal and its own) is removed, ids stay above it",
            {{"000000000020.bin", "xx"}, {"000000000001.json", record(1, initJob(recA), false)}}, {"init"},
            {"000000000001.json", "000000000021.json"}, 22, "",
            "removed spool payload 000000000020.bin: it has no job record"},
        {"record missing a member is kept",
            {{"000000000004.json", R"({"id":4,"job":{"delete":{"recordingId":"r"}},"hasPayload":false})"}}, {},
            {"000000000004.json"}, 5},
        {"leftover temporary file of a cut-short write is removed",
            {{".000000000008.bin.tmp-Ab12Cd", "partial"}, {"notes.txt", "x"}}, {}, {"notes.txt"}, 0},
        {"segment number out of range is kept and skipped",
            {{"000000000001.json", record(1, segmentJob(recA, -1), false)},
                {"000000000002.json", record(2, UploadJob::Segment{recA, 100'000'000, 4.0}, false)},
                {"000000000003.json", record(3, segmentJob(recA, 3), false)}},
            {"segment 3"}, {"000000000001.json", "000000000002.json", "000000000003.json", "000000000004.json"}, 5,
            "kept unreadable spool record 000000000001.json: its segment number is out of range"},
        {"duration out of range is kept and skipped",
            {{"000000000001.json", record(1, UploadJob::Segment{recA, 0, 1e300}, false)},
                {"000000000002.json", record(2, UploadJob::Segment{recA, 1, -4.0}, false)}},
            {}, {"000000000001.json", "000000000002.json"}, 3,
            "kept unreadable spool record 000000000001.json: its duration is out of range"},
        {"segment count out of range is kept and skipped",
            {{"000000000001.json", record(1, finishJob(recA, -2), false)}}, {}, {"000000000001.json"}, 2,
            "kept unreadable spool record 000000000001.json: its segment count is out of range"},
        {"payload that is a symbolic link is kept and not followed",
            {{"000000000004.json", record(4, segmentJob(recA, 0), true)}, {"000000000004.bin", "->/etc/hostname"}}, {},
            {"000000000004.bin", "000000000004.json"}, 5,
            "kept unreadable spool record 000000000004.json: its payload file is a symbolic link"},
        {"payload larger than the memory and the spool hold is kept and not sent",
            {{"000000000004.json", record(4, segmentJob(recA, 0), true)}, {"000000000004.bin", "<sparse 3000000>"}}, {},
            {"000000000004.bin", "000000000004.json"}, 5,
            "kept unreadable spool record 000000000004.json: its payload file is 3000000 bytes long, more than "
            "1048576"},
        {"record that is a FIFO is kept, and the reload goes on",
            {{"000000000950.json", "<fifo>"}, {"000000000001.json", record(1, createJob(recA), false)}}, {"create"},
            {"000000000001.json", "000000000950.json", "000000000951.json"}, 952,
            "kept unreadable spool record 000000000950.json: it is a FIFO"},
        {"record that is a symbolic link is not read through",
            {{"000000000002.json", "->" + outside.file("record.json")}}, {}, {"000000000002.json"}, 3,
            "kept unreadable spool record 000000000002.json: it is a symbolic link"},
        {"record that is a folder is kept", {{"000000000003.json", "<folder>"}}, {}, {"000000000003.json"}, 4,
            "kept unreadable spool record 000000000003.json: it is a folder"},
        {"record far larger than a record is not read", {{"000000000004.json", "<sparse 209715200>"}}, {},
            {"000000000004.json"}, 5,
            "kept unreadable spool record 000000000004.json: it is 209715200 bytes long, more than 16384"},
        {"folder named like a payload without a record is left alone, and said so", {{"000000000020.bin", "<folder>"}},
            {}, {"000000000020.bin"}, 21, "", "left spool entry 000000000020.bin alone: it is a folder, not a payload"},
        {"FIFO named like an open mark tells of no recording", {{markA, "<fifo>"}}, {}, {}, 0,
            "kept unreadable spool mark " + markA + ": it is a FIFO"},
        {"open mark that is a symbolic link is not read through", {{markA, "->" + outside.file("mark.open")}}, {}, {},
            0, "kept unreadable spool mark " + markA + ": it is a symbolic link"},
        {"open mark with a count no take can reach finishes with what the spool holds",
            {{markA, R"({"segmentCount":9223372036854775807,"segmentsDone":2})"},
                {"000000000001.json", record(1, segmentJob(recA, 3), false)}},
            {"segment 3"}, {"000000000001.json", "000000000002.json"}, 3,
            "spool mark " + markA + " is damaged: its \"segmentCount\" is not a count a take can reach", "", 4},
    };
    for (const Case& c : cases) {
        std::filesystem::create_directories(folder.path());
        for (const auto& [name, text] : c.files) {
            const std::filesystem::path file = folder.path() / name;
            if (text.rfind("->", 0) == 0) {
                std::filesystem::create_symlink(text.substr(2), file);
            } else if (text == "<fifo>") {
                ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
            } else if (text == "<folder>") {
                std::filesystem::create_directories(file / "inside");
            } else if (text.rfind("<sparse ", 0) == 0) {
                writeFile(file, "");
                std::filesystem::resize_file(file, std::stoull(text.substr(8)));
            } else {
                writeFile(file, text);
            }
        }
        LogCapture log;
        auto queue = makeQueue();
        queue->start();
        executor->runReady();
        // Unanswered sends keep their files; the loaded jobs all start at once, in id order.
        std::vector<std::string> labels;
        for (const UploadJob& job : sender.started())
            labels.push_back(job.label());
        EXPECT_EQ(labels, c.loadedLabels) << c.name;
        EXPECT_EQ(spoolFiles(), c.filesAfter) << c.name;
        if (!c.logged.empty()) {
            EXPECT_TRUE(log.contains(LogLevel::error, c.logged)) << c.name;
        }
        if (!c.told.empty()) {
            EXPECT_TRUE(log.contains(LogLevel::notice, c.told)) << c.name;
            EXPECT_FALSE(log.contains(LogLevel::error, c.told)) << c.name << ": a warning, not an error";
        }
        // What the log calls removed is gone, and what was not read through stays where it was.
        for (const std::string& line : log.messages()) {
            if (line.rfind("removed spool ", 0) != 0)
                continue;
            const std::string named = line.substr(line.find(' ', 14) + 1, line.find(':') - line.find(' ', 14) - 1);
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(folder.path() / named))) << line;
        }
        for (const auto& [name, text] : c.files) {
            if (text.front() == '<' || text.rfind("->", 0) == 0) {
                EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(folder.path() / name)))
                    << c.name << ": " << name;
            }
        }
        if (c.finishCount) {
            const std::vector<UploadJob> started = sender.started();
            ASSERT_FALSE(started.empty()) << c.name;
            sender.answerAll();
            executor->runReady();
            ASSERT_FALSE(sender.started().empty());
            EXPECT_EQ(sender.started().back(), finishJob(recA, int(*c.finishCount))) << c.name;
        }
        // The next admitted job shows the next id.
        queue->enqueue(UploadJob::Delete{recB});
        executor->runReady();
        EXPECT_TRUE(std::filesystem::exists(folder.path() / spool::recordName(c.nextId))) << c.name;
        queue.reset();
        std::filesystem::remove_all(folder.path());
        sender.reset();
    }
}

TEST_F(QueueSpool, SpooledPayloadGoneOrChangedIsDroppedNotRetried)
{
    for (const bool vanish : {true, false}) {
        LogCapture log;
        auto queue = makeQueue({.memoryLimitBytes = 0, .concurrency = 1});
        queue->start();
        admit(
            *queue, {{createJob(recA), nullptr}, {segmentJob(recA, 0), bytesOf(8)}, {segmentJob(recA, 1), bytesOf(8)}});
        if (vanish)
            std::filesystem::remove(folder.path() / "000000000001.bin");
        else
            writeFile(folder.path() / "000000000001.bin", "short");
        sender.answer("create");
        executor->runReady();
        const std::string why =
            vanish ? "The spooled payload of segment 0 is missing" : "The spooled payload of segment 0 changed size";
        EXPECT_TRUE(log.contains(LogLevel::error, "segment 0 dropped: " + why)) << why;
        EXPECT_EQ(lastStatus().lastError, why);
        EXPECT_TRUE(lastStatus().online);
        // Not paused: the next segment goes at once.
        EXPECT_EQ(sender.openLabels(), std::vector<std::string>({"rec_A segment 1"}));
        sender.answerAll();
        executor->runReady();
        queue.reset();
        sender.reset();
        std::filesystem::remove_all(folder.path());  // the recording was left open
    }
}

// A take cut off by a kill leaves its recording open at the service; the next start finishes it
// after whatever of it is still waiting, counting every segment the take made.
TEST_F(QueueSpool, ARecordingLeftOpenIsFinishedAtTheNextStart)
{
    const std::filesystem::path mark = folder.path() / spool::openMarkName(recA);
    auto markedCount = [&]() -> std::optional<std::int64_t> {
        if (!std::filesystem::exists(mark))
            return std::nullopt;
        return json::parse(readFile(mark)).at("segmentCount").get<std::int64_t>();
    };

    // Everything went up at once, as on a good network: only the mark tells of the recording.
    auto queue = makeQueue({.memoryLimitBytes = 8, .diskLimitBytes = 0});
    queue->start();
    admit(*queue, {{createJob(recA), nullptr}});
    EXPECT_EQ(markedCount(), 0);
    sender.answerAll();
    admit(*queue, {{initJob(recA), bytesOf(2)}, {segmentJob(recA, 0), bytesOf(2)}, {segmentJob(recA, 1), bytesOf(2)}});
    // No room for this one: it is lost, yet the take made it.
    admit(*queue, {{segmentJob(recA, 2), bytesOf(9)}});
    EXPECT_EQ(markedCount(), 3);
    sender.answerAll();
    executor->runReady();
    EXPECT_EQ(spoolFiles(), Names());
    queue.reset();  // killed: no finish, no persistAll

    LogCapture log;
    EXPECT_EQ(sendAllFromANewQueue(), Names({"finish"}));
    EXPECT_EQ(sender.started(), std::vector<UploadJob>({finishJob(recA, 3)}));
    EXPECT_TRUE(log.contains(LogLevel::notice,
        "recording " + recA + " was cut off before its end: its finish is queued after its last job, with 3 segments"));
    EXPECT_EQ(markedCount(), std::nullopt);
    EXPECT_EQ(spoolFiles(), Names());

    // Spooled jobs of an open recording, without a mark (an earlier version wrote them): the finish
    // follows the last of them and counts up to the highest segment; a recording whose finish or
    // delete is waiting already, and one closed meanwhile, get nothing more.
    std::filesystem::create_directories(folder.path());
    writeFile(folder.path() / "000000000001.json", record(1, createJob(recA), false));
    writeFile(folder.path() / "000000000002.json", record(2, segmentJob(recA, 4), false));
    writeFile(folder.path() / "000000000003.json", record(3, segmentJob(recB, 0), false));
    writeFile(folder.path() / "000000000004.json", record(4, finishJob(recB, 1), false));
    writeFile(folder.path() / spool::openMarkName(recB), R"({"recordingId":"x","segmentCount":7})");
    EXPECT_EQ(sendAllFromANewQueue(), Names({"create", "segment 4", "segment 0", "finish", "finish"}));
    EXPECT_EQ(sender.started().back(), finishJob(recA, 5));
    EXPECT_EQ(spoolFiles(), Names());
    EXPECT_FALSE(std::filesystem::exists(folder.path() / spool::openMarkName(recB)));

    // A finished or discarded recording leaves no mark behind.
    queue = makeQueue();
    queue->start();
    admit(*queue, {{createJob(recA), nullptr}, {createJob(recB), nullptr}});
    admit(*queue, {{finishJob(recA, 0), nullptr}});
    queue->discard(recB);
    executor->runReady();
    EXPECT_FALSE(std::filesystem::exists(mark));
    EXPECT_FALSE(std::filesystem::exists(folder.path() / spool::openMarkName(recB)));
}

TEST_F(QueueSpool, PersistAllWritesEveryPayloadAndEveryMissingRecord)
{
    auto queue = makeQueue({.concurrency = 1});
    queue->start();
    admit(*queue, {{createJob(recA), nullptr}, {initJob(recA), bytesOf(5)}, {segmentJob(recA, 0), bytesOf(7)}});
    queue->submit(segmentJob(recA, 1), bytesOf(9));                // still in the inbox
    std::filesystem::remove(folder.path() / "000000000000.json");  // a record whose write failed
    EXPECT_EQ(lastStatus().memoryBytes, 12);

    std::optional<int> notSaved;
    queue->persistAll([&](int count) { notSaved = count; });
    executor->runReady();
    ASSERT_EQ(notSaved, 0);
    EXPECT_EQ(lastStatus().memoryBytes, 0);
    EXPECT_EQ(lastStatus().diskBytes, 21);
    EXPECT_EQ(spoolFiles(),
        Names({"000000000000.json", "000000000001.bin", "000000000001.json", "000000000002.bin", "000000000002.json",
            "000000000003.bin", "000000000003.json"}));
    EXPECT_EQ(json::parse(readFile(folder.path() / "000000000003.json"))["job"], segmentJob(recA, 1).toJson());

    // A new queue on the same spool finds all four, in order, and finishes the recording that the
    // end cut off after its last segment.
    queue.reset();
    EXPECT_EQ(sendAllFromANewQueue(), Names({"create", "init", "segment 0", "segment 1", "finish"}));
    EXPECT_EQ(spoolFiles(), Names());
}

// Mend: at the end nothing is lost silently. On a volume that takes small files only (the file
// size limit stands in for a full disk: the same failing writes), everything that fits is written,
// each job that does not is logged with its recording, and the total is told.
TEST_F(QueueSpool, PersistAllOnAFullVolumeSavesWhatFitsAndNamesWhatIsLost)
{
    LogCapture log;
    auto queue = makeQueue({.memoryLimitBytes = 8 << 20, .concurrency = 1});
    queue->start();
    admit(*queue,
        {{createJob(recA), nullptr}, {segmentJob(recA, 0), bytesOf(600'000)}, {segmentJob(recA, 1), bytesOf(2'000)},
            {segmentJob(recA, 2), bytesOf(600'000)}});
    queue->submit(finishJob(recA, 3));

    struct rlimit saved { };
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto previousSignal = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 100'000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::optional<int> notSaved;
    queue->persistAll([&](int count) { notSaved = count; });
    executor->runReady();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousSignal);

    EXPECT_EQ(notSaved, 2);
    EXPECT_TRUE(log.contains(
        LogLevel::error, "could not save segment 0 of " + recA + " to the spool: it is lost when the program ends"));
    EXPECT_TRUE(log.contains(
        LogLevel::error, "could not save segment 2 of " + recA + " to the spool: it is lost when the program ends"));
    EXPECT_TRUE(log.contains(
        LogLevel::error, "2 waiting jobs could not be saved to the spool " + folder.path().string() + " and are lost"));
    EXPECT_EQ(lastStatus().memoryBytes, 1'200'000) << "what could not be written stays in memory";
    for (const std::string& name : spoolFiles())
        EXPECT_FALSE(spool::isLeftoverTemporary(name)) << "no cut-short file is left: " << name;

    // The next start finds what was saved, in order.
    queue.reset();
    EXPECT_EQ(sendAllFromANewQueue(), Names({"create", "segment 1", "finish"}));
}

// Mend: two queues never share a spool. The second keeps its jobs in memory, says so, and leaves
// the first one's files alone; once the first is gone the spool can be taken again.
TEST_F(QueueSpool, OneQueueAtATimeHoldsTheSpool)
{
    auto first = makeQueue({.memoryLimitBytes = 0});
    first->start();
    admit(*first, {{createJob(recA), nullptr}, {segmentJob(recA, 0), bytesOf(4)}});
    const Names firstFiles = spoolFiles();
    EXPECT_EQ(firstFiles, Names({"000000000000.json", "000000000001.bin", "000000000001.json"}));

    std::string why;
    EXPECT_FALSE(SpoolLock::acquire(folder.path(), &why));
    EXPECT_EQ(why, folder.path().string() + " is in use by another copy of Corvandel");

    statuses.clear();
    auto second = makeQueue({.memoryLimitBytes = 0});
    second->start();
    executor->runReady();
    EXPECT_EQ(lastStatus().lastError, "The upload spool is in use by another copy of Corvandel");
    admit(*second, {{createJob(recB), nullptr}, {segmentJob(recB, 0), bytesOf(4)}});
    EXPECT_EQ(lastStatus().pendingJobs, 1) << "the payload had no room: memory 0 and no spool";
    EXPECT_EQ(lastStatus().droppedSegments, 1);
    std::optional<int> notSaved;
    second->persistAll([&](int count) { notSaved = count; });
    executor->runReady();
    EXPECT_EQ(notSaved, 1);
    EXPECT_EQ(spoolFiles(), firstFiles);

    second.reset();
    first.reset();
    EXPECT_TRUE(SpoolLock::acquire(folder.path()));
}

TEST_F(QueueSpool, EnqueueBeforeStartDoesNotOverwriteAnEarlierRun)
{
    writeFile(folder.path() / "000000000000.json", record(0, createJob(recA), false));
    auto queue = makeQueue();
    queue->enqueue(createJob(recB));
    executor->runReady();
    EXPECT_EQ(json::parse(readFile(folder.path() / "000000000000.json"))["job"], createJob(recA).toJson());
    EXPECT_TRUE(std::filesystem::exists(folder.path() / "000000000001.json"));
    EXPECT_EQ(sender.openCount(), 0);  // nothing is sent before start()
    queue->start();
    executor->runReady();
    EXPECT_EQ(sender.openCount(), 2);
}

TEST_F(QueueSpool, DiscardedRecordingsJobsTakeNoId)
{
    auto queue = makeQueue();
    queue->start();
    queue->discard(recA);  // the delete takes id 0
    queue->enqueue(segmentJob(recA, 0), bytesOf(3));
    queue->enqueue(createJob(recB));
    executor->runReady();
    EXPECT_EQ(spoolFiles(), Names({"000000000000.json", "000000000001.json"}));
    EXPECT_EQ(json::parse(readFile(folder.path() / "000000000001.json"))["job"], createJob(recB).toJson());
}

TEST_F(QueueSpool, TheSpoolFolderIsPrivateToThePerson)
{
    namespace fs = std::filesystem;
    auto mode = [](const fs::path& path) {
        struct stat info { };
        return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0u;
    };
    // A fresh spool, as the queue makes it before its first write: the folders it makes are 0700,
    // the one that was there keeps its mode.
    ::chmod(folder.path().c_str(), 0755);
    const fs::path fresh = folder.path() / "data" / "Brimwell" / "spool";
    UploadQueueHooks hooks;
    hooks.executor = executor;
    hooks.send = sender.hook();
    UploadQueue queue(
        CorvandelClient("http://127.0.0.1:9", "t"), fresh, 0, 1 << 20, 0, 1, [](const UploadStatus&) {}, hooks);
    queue.start();
    queue.enqueue(createJob(recA));
    queue.enqueue(initJob(recA), bytesOf(10));
    executor->runReady();
    EXPECT_EQ(mode(folder.path()), 0755u);
    for (const fs::path& made : {fresh.parent_path().parent_path(), fresh.parent_path(), fresh})
        EXPECT_EQ(mode(made), 0700u) << made;
    EXPECT_EQ(mode(fresh / spool::payloadName(1)), 0600u);

    // One an earlier version left open is closed; a link in the spool's place is not followed.
    const fs::path open = folder.path() / "open";
    fs::create_directory(open);
    ::chmod(open.c_str(), 0755);
    spool::ensureFolder(open);
    EXPECT_EQ(mode(open), 0700u);
    const fs::path shared = folder.path() / "shared";
    fs::create_directory(shared);
    ::chmod(shared.c_str(), 0755);
    fs::create_directory_symlink(shared, folder.path() / "link");
    spool::ensureFolder(folder.path() / "link");
    EXPECT_EQ(mode(shared), 0755u);
}

TEST_F(QueueSpool, DefaultSpoolFollowsXdgDataHome)
{
    const char* saved = std::getenv("XDG_DATA_HOME");
    const std::string savedText = saved ? saved : "";
    setenv("XDG_DATA_HOME", "/data/home", 1);
    EXPECT_EQ(UploadQueue::defaultSpool(), std::filesystem::path("/data/home/Brimwell/spool"));
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(UploadQueue::defaultSpool(), std::filesystem::path(std::getenv("HOME")) / ".local/share/Brimwell/spool");
    if (saved)
        setenv("XDG_DATA_HOME", savedText.c_str(), 1);
}

}  // namespace
}  // namespace corvandel::testing
