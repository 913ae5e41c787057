// corvandel-service as a process: reports its address, a token and its approval secret, serves,
// ends on SIGTERM; keeps its data folder to itself while it runs; answers only the names it listens as, refuses bodies
// it does not take before reading them, answers one range at most and keeps its memory while it serves large files.

#include "HttpFetch.h"
#include "Process.h"
#include "ServiceProcess.h"
#include "TemporaryFolder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace corvandel {
namespace {

namespace fs = std::filesystem;
using testing::RawAnswer;
using testing::rawExchange;
using testing::ServiceProcess;
using testing::statusKilobytes;
using testing::TemporaryFolder;

// Covers one life of the service from its first printed line to its exit, then a second start on
// the same data folder. Port 0 lets the system choose a free port, so the tests learn the real one
// from the "listening" line.
TEST(ServiceProgram, reportsItsLoopbackAddressATokenAndItsApprovalSecretServesAndStopsOnSigterm)
{
    // Declared before the service, so it is destroyed after it: the process has ended by the time
    // its folder goes.
    TemporaryFolder folder;
    const fs::path data = folder.path() / "data";
    ServiceProcess service({CORVANDEL_SERVICE_PROGRAM, "--port", "0", "--data", data.string(), "--base-path", "/v1",
        "--issue-token", "dev@localhost"});
    ASSERT_GT(service.pid, 0);
    // An assertion that ends the test, because the lines are indexed next. The third line is the
    // approval secret, at which the constructor stops reading.
    ASSERT_EQ(service.lines.size(), 3u);
    ASSERT_EQ(service.lines[0].rfind("listening http://127.0.0.1:", 0), 0u) << service.lines[0];
    ASSERT_EQ(service.lines[1].rfind("token ", 0), 0u);
    // The base path given on the command line is part of the printed address, so every URL built
    // from base below carries it.
    EXPECT_EQ(service.base.substr(service.base.size() - 3), "/v1");
    EXPECT_EQ(service.approvalSecret.size(), 19u) << service.approvalSecret;

    EXPECT_EQ(testing::httpFetch("GET", service.base + "/api/recordings", service.bearer()).status, 200);
    EXPECT_EQ(
        testing::httpFetch("GET", service.base + "/api/recordings", {{"authorization", "Bearer nope"}}).status, 401);
    // Exit status 0 means that the program handled SIGTERM; had the signal killed it, stop would
    // return -1. The service also has to be gone before the next one starts, since a data folder
    // serves one process at a time.
    EXPECT_EQ(service.stop(), 0);
    EXPECT_TRUE(fs::exists(data / "accounts.json"));

    // The secret is the person's to type: it stays the same from one start to the next.
    ServiceProcess again({CORVANDEL_SERVICE_PROGRAM, "--port", "0", "--data", data.string()});
    // Without --issue-token there is no token line, which leaves the address and the secret.
    ASSERT_EQ(again.lines.size(), 2u);
    EXPECT_EQ(again.approvalSecret, service.approvalSecret);
}

// Two services on one folder would disagree on what is stored and overwrite each other's accounts.
TEST(ServiceProgram, aSecondServiceOnTheSameDataFolderRefusesAndTheFirstKeepsServing)
{
    TemporaryFolder folder;
    const fs::path data = folder.path() / "data";
    ServiceProcess first(
        {CORVANDEL_SERVICE_PROGRAM, "--port", "0", "--data", data.string(), "--issue-token", "dev@localhost"});
    ASSERT_GT(first.port, 0);
    auto text = [](const fs::path& file) {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // Taken before the second service starts. That one asks for a token for another address, so an
    // account written by it would show as a difference in this file.
    const std::string accounts = text(data / "accounts.json");

    const fs::path errors = folder.path() / "errors";
    // The constructor returns as soon as this process ends, because its pipe then closes. Its
    // standard error goes to a file, as only standard output is read through the pipe.
    ServiceProcess second(
        {CORVANDEL_SERVICE_PROGRAM, "--port", "0", "--data", data.string(), "--issue-token", "other@localhost"}, {}, {},
        errors);
    // Status 1 is the program's own refusal. A service that went on running would give -2 here,
    // after being stopped.
    EXPECT_EQ(second.waitForExit(std::chrono::seconds(20)), 1);
    EXPECT_NE(
        text(errors).find("another local service already uses the data folder " + data.string()), std::string::npos)
        << text(errors);
    EXPECT_EQ(second.port, 0) << "it never listened";
    EXPECT_EQ(text(data / "accounts.json"), accounts) << "it wrote nothing";
    EXPECT_EQ(testing::httpFetch("GET", first.base + "/api/recordings", first.bearer()).status, 200);

    // The lock goes with the process: the folder is free again at once, also after a kill.
    ::kill(first.pid, SIGKILL);
    // Waits until the killed process is really gone and its lock with it, and sets pid to -1 so
    // that the destructor sends no signal. The result is -1 after a kill, so it is not checked.
    first.waitForExit(std::chrono::seconds(20));
    ServiceProcess again({CORVANDEL_SERVICE_PROGRAM, "--port", "0", "--data", data.string()});
    EXPECT_GT(again.port, 0);
    // The strings read at the start outlive the process, so the secret of the killed service can
    // still be compared.
    EXPECT_EQ(again.approvalSecret, first.approvalSecret);
    EXPECT_EQ(again.stop(), 0);
}

// Sends the same requests under different Host headers. A name the service does not listen as gets
// 421 whatever else the request carries; under its own names the usual rules apply: 401 for the
// library without a login, 200 with a token, and 200 for a recording's page.
TEST(ServiceProgram, answersOnlyTheNamesItListensAsAndShowsTheLibraryOnlyToItsAccount)
{
    TemporaryFolder folder;
    ServiceProcess service({CORVANDEL_SERVICE_PROGRAM, "--port", "0", "--data", (folder.path() / "data").string(),
        "--issue-token", "dev@localhost"});
    ASSERT_GT(service.port, 0);
    const std::string id = "rec_ABCDEFGHIJabcdefghij";
    auto headers = service.bearer();
    headers["content-type"] = "application/json";
    // Stores a recording with a recognisable title and id, the two strings that must not turn up
    // in answers to strangers.
    ASSERT_EQ(testing::httpFetch("POST", service.base + "/api/recordings", headers,
                  R"({"id":")" + id + R"(","title":"Secret plans","width":640,"height":480,"codecs":"avc1"})")
                  .status,
        201);

    const std::string port = std::to_string(service.port);
    struct Case {
        std::string host;
        int status;  // of the library page without a login
    };
    // The first five are foreign: another name without and with the right port, the loopback
    // address without a port and with the wrong one, and a name that merely begins with the
    // address. With port 43210 the wrong one is 43211. The last four are the service's own names;
    // "LocalHost" shows that case does not matter.
    const std::vector<Case> cases = {
        {"rebind.example.test", 421},
        {"rebind.example.test:" + port, 421},
        {"127.0.0.1", 421},
        {"127.0.0.1:" + std::to_string(service.port + 1), 421},
        {"127.0.0.1.rebind.example.test:" + port, 421},
        {"127.0.0.1:" + port, 401},
        {"localhost:" + port, 401},
        {"LocalHost:" + port, 401},
        {"[::1]:" + port, 401},
    };
    for (const Case& c : cases) {
        // The connection goes to the same address each time; only the Host header changes.
        auto library = testing::httpFetch("GET", service.base + "/", {{"host", c.host}});
        EXPECT_EQ(library.status, c.status) << c.host;
        EXPECT_EQ(library.body.find("Secret plans"), std::string::npos) << c.host;
        EXPECT_EQ(library.body.find(id), std::string::npos) << c.host;
        // Under a foreign name nothing is answered, not even with a token or a recording's address.
        const auto withToken = testing::httpFetch(
            "GET", service.base + "/api/recordings", {{"host", c.host}, {"authorization", "Bearer " + service.token}});
        const auto page = testing::httpFetch("GET", service.base + "/r/" + id, {{"host", c.host}});
        EXPECT_EQ(withToken.status, c.status == 421 ? 421 : 200) << c.host;
        EXPECT_EQ(page.status, c.status == 421 ? 421 : 200) << c.host;
        // Under its own names the page is open to everyone and may show the title, so the title is
        // looked for only in refusals.
        if (c.status == 421) {
            EXPECT_EQ(page.body.find("Secret plans"), std::string::npos) << c.host;
        }
    }
    // The counterpart to the searches above: with the token the id does appear in the library, so
    // its absence there means something.
    auto library = testing::httpFetch("GET", service.base + "/", service.bearer());
    EXPECT_EQ(library.status, 200);
    EXPECT_NE(library.body.find(id), std::string::npos);
    // A shared link opens without a login.
    EXPECT_EQ(testing::httpFetch("GET", service.base + "/r/" + id).status, 200);
}

// Offers each request 300 MiB of body and checks three things: the expected status line, that the
// service stopped taking the body before its end, and that its peak memory hardly grew. The
// requests go through rawExchange, because an ordinary HTTP client would not send heads like
// these.
TEST(ServiceProgram, refusesUnsignedAndOversizedBodiesBeforeReadingThem)
{
    TemporaryFolder folder;
    ServiceProcess service({CORVANDEL_SERVICE_PROGRAM, "--port", "0", "--data", (folder.path() / "data").string(),
        "--issue-token", "dev@localhost"});
    ASSERT_GT(service.port, 0);
    // VmHWM is the highest resident size so far and does not fall again as memory is freed. One
    // reading before the cases therefore bounds them together, not one by one.
    const long peakBefore = statusKilobytes(service.pid, "VmHWM");
    ASSERT_GT(peakBefore, 0);

    // Each head is followed by far more body than the service takes.
    constexpr std::uint64_t hugeBytes = 300ull << 20;
    const std::string putSegment = "PUT /api/recordings/rec_ABCDEFGHIJabcdefghij/segments/0 HTTP/1.1\r\n";
    const std::string postSignIn = "POST /api/auth/device/token HTTP/1.1\r\n";
    const std::string host = "Host: 127.0.0.1:" + std::to_string(service.port) + "\r\n";
    const std::string auth = "Authorization: Bearer " + service.token + "\r\n";
    // Ends with the empty line that closes the head, so it has to be the last piece wherever it is
    // used.
    const std::string hugeLength = "Content-Length: " + std::to_string(hugeBytes) + "\r\n\r\n";
    struct Case {
        std::string what;
        std::string head;
        std::string status;
    };
    // The order of the checks shows in the statuses: a foreign name gets 421 even with a valid
    // token, and a missing or wrong token gets 401 although the length alone would be refused too.
    // Only a request that passes both reaches the size limit and its 413.
    const std::vector<Case> cases = {
        {"without a token", putSegment + host + hugeLength, "HTTP/1.1 401 Unauthorized"},
        {"waiting for 100 Continue without a token", putSegment + host + "Expect: 100-continue\r\n" + hugeLength,
            "HTTP/1.1 401 Unauthorized"},
        {"with a wrong token", putSegment + host + "Authorization: Bearer nope\r\n" + hugeLength,
            "HTTP/1.1 401 Unauthorized"},
        {"to a foreign name", putSegment + "Host: rebind.example.test\r\n" + auth + hugeLength,
            "HTTP/1.1 421 Misdirected Request"},
        {"larger than a segment may be", putSegment + host + auth + "Content-Type: video/iso.segment\r\n" + hugeLength,
            "HTTP/1.1 413 Payload Too Large"},
        {"larger than a sign-in may be", postSignIn + host + "Content-Type: application/json\r\n" + hugeLength,
            "HTTP/1.1 413 Payload Too Large"},
        {"of no stated length", postSignIn + host + "Transfer-Encoding: chunked\r\n\r\n",
            "HTTP/1.1 411 Length Required"},
        // A request line of no end: its target is too long long before the head would be.
        {"a request line of no end", "GET /", "HTTP/1.1 414 URI Too Long"},
        // No route serves these methods, so nothing but their heads is read, whatever they say of a body.
        {"PRI with a chunked body", "PRI / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n",
            "HTTP/1.1 501 Not Implemented"},
        {"PRI with a length", "PRI / HTTP/1.1\r\n" + host + hugeLength, "HTTP/1.1 501 Not Implemented"},
        {"PRI of no stated length", "PRI / HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 501 Not Implemented"},
        {"PROPFIND with a token", "PROPFIND /api/recordings HTTP/1.1\r\n" + host + auth + hugeLength,
            "HTTP/1.1 501 Not Implemented"},
        // Served from the head; the body is left unread and the connection ends with the answer.
        {"a GET with a chunked body",
            "GET /api/recordings HTTP/1.1\r\n" + host + auth + "Transfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 200 OK"},
        {"a POST to a page that takes no body",
            "POST /r/rec_ABCDEFGHIJabcdefghij HTTP/1.1\r\n" + host + "Content-Length: 1000000\r\n\r\n",
            "HTTP/1.1 404 Not Found"},
        {"a body to an account route that takes none",
            "POST /api/recordings/rec_ABCDEFGHIJabcdefghij HTTP/1.1\r\n" + host + auth +
                "Content-Length: 1000000\r\n\r\n",
            "HTTP/1.1 405 Method Not Allowed"},
    };
    for (const Case& c : cases) {
        const RawAnswer answer = rawExchange(service.port, c.head, hugeBytes);
        EXPECT_EQ(answer.statusLine, c.status) << c.what;
        // The count is what the system accepted for sending, socket buffers included, so it may
        // exceed what the service read. It reaches the full 300 MiB only if the connection stayed
        // open to the end.
        EXPECT_LT(answer.bodyBytesSent, hugeBytes) << c.what << ": the service read the whole body";
        const long peak = statusKilobytes(service.pid, "VmHWM");
        // Both figures are in kB, so the limit is 64 MiB, far below the 300 MiB offered.
        EXPECT_LT(peak - peakBefore, 64 * 1024) << c.what << ": peak " << peak << " kB, before " << peakBefore;
    }
    // Refusals end their connections; the service goes on serving.
    EXPECT_EQ(testing::httpFetch("GET", service.base + "/api/recordings", service.bearer()).status, 200);
}

// Serves two files from the updates folder: a small one with known bytes for range requests, and
// one of 160 MiB to show that a long answer does not pass through memory as a whole. No token is
// issued or sent, so these files are open without a login.
TEST(ServiceProgram, answersOneRangeAtMostAndStreamsUpdateFiles)
{
    TemporaryFolder folder;
    const fs::path updates = folder.path() / "updates";
    fs::create_directories(updates);
    std::string archive(2'000'000, '\0');
    // Gives neighbouring bytes different values, so a range that starts one byte off does not
    // match. Byte 1000 is 7919000 >> 8 = 30933, which leaves 213 in the low eight bits; byte 1001
    // comes out as 244.
    for (std::size_t i = 0; i < archive.size(); ++i)
        archive[i] = static_cast<char>((i * 7919) >> 8);
    std::ofstream(updates / "corvandel-0.2.0.tar.gz", std::ios::binary) << archive;
    // Larger than any memory the service should need, and no disk taken: a file with a hole.
    constexpr std::uint64_t bigBytes = 160ull << 20;
    // The file has to exist before resize_file can stretch it.
    std::ofstream(updates / "big.tar.gz").close();
    fs::resize_file(updates / "big.tar.gz", bigBytes);
    ServiceProcess service({CORVANDEL_SERVICE_PROGRAM, "--port", "0", "--data", (folder.path() / "data").string(),
        "--updates", updates.string()});
    ASSERT_GT(service.port, 0);
    const long peakBefore = statusKilobytes(service.pid, "VmHWM");
    const std::string url = service.base + "/updates/corvandel-0.2.0.tar.gz";

    // Builds "bytes=0-1999999,10-1999999," and so on up to "2990-1999999". Answering these 300
    // overlapping ranges one by one would take almost 600 MB from a file of 2 MB.
    std::string ranges = "bytes=";
    for (int i = 0; i < 300; ++i)
        ranges += (i ? "," : "") + std::to_string(i * 10) + "-1999999";
    auto many = testing::httpFetch("GET", url, {{"range", ranges}});
    EXPECT_EQ(many.status, 416);
    EXPECT_LE(many.body.size(), archive.size());

    auto one = testing::httpFetch("GET", url, {{"range", "bytes=1000-1999"}});
    EXPECT_EQ(one.status, 206);
    // Both ends of a range count, so 1000-1999 is 1000 bytes.
    EXPECT_EQ(one.body, archive.substr(1000, 1000));
    EXPECT_EQ(one.headers["content-range"], "bytes 1000-1999/2000000");
    // The last byte has index 1999999, so this range starts just past the end. The refusal still
    // tells the file's size, after a star in place of the range.
    auto past = testing::httpFetch("GET", url, {{"range", "bytes=2000000-"}});
    EXPECT_EQ(past.status, 416);
    EXPECT_EQ(past.headers["content-range"], "bytes */2000000");
    auto whole = testing::httpFetch("GET", url);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, archive);

    const std::string host = "Host: 127.0.0.1:" + std::to_string(service.port) + "\r\n";
    // Sends no body and goes straight to reading. "Connection: close" makes the service end the
    // connection after the answer; otherwise the reading would wait another 20 s for more.
    const RawAnswer big =
        rawExchange(service.port, "GET /updates/big.tar.gz HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
    EXPECT_EQ(big.statusLine, "HTTP/1.1 200 OK");
    // Strictly more than the file's size, because the head of the answer is counted too.
    EXPECT_GT(big.bytesReceived, bigBytes);
    const long peak = statusKilobytes(service.pid, "VmHWM");
    EXPECT_LT(peak - peakBefore, 32 * 1024) << "peak " << peak << " kB, before " << peakBefore;
}

// Uploads a recording of 64 MiB, reads parts of it back as one video, and looks at memory and file
// permissions on the way. The limits on memory lie below the size of the upload, so a service that
// held the bodies in memory would miss them.
TEST(ServiceProgram, keepsBodiesOnDiskServesRangesFromFilesAndKeepsItsDataPrivate)
{
    TemporaryFolder folder;
    const fs::path data = folder.path() / "data";
    ServiceProcess service(
        {CORVANDEL_SERVICE_PROGRAM, "--port", "0", "--data", data.string(), "--issue-token", "dev@localhost"});
    ASSERT_GT(service.pid, 0);
    const pid_t pid = service.pid;
    const std::string& base = service.base;
    const std::map<std::string, std::string> auth = service.bearer();
    // Adds the authorization header and the content type to whatever else a request needs. The map
    // is taken by value, so each call starts from its own copy.
    auto with = [&](const std::string& contentType, std::map<std::string, std::string> more = {}) {
        more.insert(auth.begin(), auth.end());
        more["content-type"] = contentType;
        return more;
    };

    // 64 MB of segments, each filled with its own letter.
    const std::string id = "rec_ABCDEFGHIJabcdefghij";
    constexpr std::size_t segmentBytes = 4 << 20;
    constexpr int segments = 16;
    ASSERT_EQ(testing::httpFetch("POST", base + "/api/recordings", with("application/json"),
                  R"({"id":")" + id + R"(","title":"T","width":640,"height":480,"codecs":"avc1"})")
                  .status,
        201);
    ASSERT_EQ(
        testing::httpFetch("PUT", base + "/api/recordings/" + id + "/init", with("video/mp4"), "INIT").status, 200);
    // Segment 0 is filled with 'a' and segment 15 with 'p', so a byte read back tells which
    // segment it came from.
    for (int seq = 0; seq < segments; ++seq) {
        const auto answer =
            testing::httpFetch("PUT", base + "/api/recordings/" + id + "/segments/" + std::to_string(seq),
                with("video/iso.segment", {{"x-segment-duration", "4.000000"}}),
                std::string(segmentBytes, static_cast<char>('a' + seq)));
        ASSERT_EQ(answer.status, 200) << seq;
    }
    // Uploaded bodies are on disk, not in the service's memory.
    const long afterUploadKb = statusKilobytes(pid, "VmRSS");
    // statusKilobytes gives -1 when it cannot read the field, which would pass the upper limit
    // unnoticed.
    EXPECT_GT(afterUploadKb, 0);
    EXPECT_LT(afterUploadKb, 40 * 1024);

    // Ranges come straight from the segment files, also across two of them.
    const std::string video = base + "/r/" + id + "/video.mp4";
    // The video is the 4 bytes of "INIT" followed by the segments in order: 4 + 16 * 4194304 =
    // 67108868 bytes. The boundary, 4 + 3 * 4194304 = 12582916, is the first byte of segment 3,
    // the first 'd'.
    const std::size_t total = 4 + segments * segmentBytes;
    const std::size_t boundary = 4 + 3 * segmentBytes;
    struct Case {
        std::string range;
        std::string body;
        std::string contentRange;
    };
    // The first range runs from the init part into segment 0. The second, 12582866-12582965, takes
    // the last 50 bytes of segment 2 and the first 50 of segment 3. The third asks for the last 3
    // bytes, which the answer has to state as 67108865-67108867.
    const std::vector<Case> cases = {
        {"bytes=0-5", "INITaa", "bytes 0-5/" + std::to_string(total)},
        {"bytes=" + std::to_string(boundary - 50) + "-" + std::to_string(boundary + 49),
            std::string(50, 'c') + std::string(50, 'd'),
            "bytes " + std::to_string(boundary - 50) + "-" + std::to_string(boundary + 49) + "/" +
                std::to_string(total)},
        {"bytes=-3", "ppp",
            "bytes " + std::to_string(total - 3) + "-" + std::to_string(total - 1) + "/" + std::to_string(total)},
    };
    for (const Case& c : cases) {
        const auto answer = testing::httpFetch("GET", video, {{"range", c.range}});
        EXPECT_EQ(answer.status, 206) << c.range;
        EXPECT_EQ(answer.body, c.body) << c.range;
        // A missing header is compared as an empty string, so it fails the check instead of
        // throwing from at.
        EXPECT_EQ(answer.headers.count("content-range") ? answer.headers.at("content-range") : "", c.contentRange)
            << c.range;
    }
    // The peak since the start, which covers the uploads and the ranges alike: 56 MiB, still less
    // than the recording.
    EXPECT_LT(statusKilobytes(pid, "VmHWM"), 56 * 1024);

    // Nobody else may read the data folder or anything in it.
    std::vector<fs::path> entries = {data};
    for (const auto& entry : fs::recursive_directory_iterator(data))
        entries.push_back(entry.path());
    // Guards against a walk that finds next to nothing and lets the permission checks pass without
    // checking much.
    EXPECT_GT(entries.size(), 5u);
    // Permissions are compared as octal text so that a failure reads as "644" against "600".
    auto octal = [](fs::perms permissions) {
        char text[8];
        std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(permissions));
        return std::string(text);
    };
    for (const fs::path& entry : entries)
        EXPECT_EQ(octal(fs::status(entry).permissions()), fs::is_directory(entry) ? "700" : "600") << entry;

    EXPECT_EQ(service.stop(), 0);
}

// An argument the program does not know makes it exit instead of starting without it. Status 2
// with a usage text sets this apart from the 1 for a data folder in use.
TEST(ServiceProgram, refusesUnknownArguments)
{
    auto result = testing::runProcess({CORVANDEL_SERVICE_PROGRAM, "--host", "0.0.0.0"});
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_NE(result.standardError.find("usage"), std::string::npos);
}

}  // namespace
}  // namespace corvandel
