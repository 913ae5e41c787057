// The local service over real HTTP on loopback: the recording requests, authorisation, order and
// idempotence, path safety, scripting, the received log, the pages and persistence across restarts.

#include "service/LocalService.h"
#include "HttpFetch.h"
#include "LatencyProxy.h"
#include "Process.h"
#include "ServiceProcess.h"
#include "TemporaryFolder.h"
#include "core/upload/CorvandelClient.h"
#include "service/ServiceServer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace corvandel {
namespace {

using nlohmann::json;
using testing::httpFetch;
using testing::TemporaryFolder;
namespace fs = std::filesystem;

// The form the service takes for a recording: rec_ and then twenty letters. The helpers below use
// it by default, so calls without an id all act on one recording, and a second create() is a
// repeat of the first.
const std::string kId = "rec_ABCDEFGHIJabcdefghij";

// Works the digest out here with OpenSSL, so the owner-proof tests compare the service's answer
// with a value that the service did not compute itself. The result is lower-case hex, 64
// characters for SHA-256.
std::string sha256Hex(const std::string& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // Room for two hex digits and the terminating zero that snprintf writes. The %02x keeps
        // the leading zero of small bytes: 7 becomes 07, without which the digits of later bytes
        // would shift.
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

// Gives each test its own folder, running service and account, as GoogleTest builds a new fixture
// object for each. The helpers send real HTTP requests as whichever account token_ belongs to.
// Tests that need other options start a second service in a subfolder of data_ and address it
// through its own baseUrl().
class LocalServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        service_ = std::make_unique<LocalService>(options());
        service_->start();
        token_ = service_->createAccount("ada@example.com", "Ada");
    }

    // The service of these tests keeps its received log, which some of them read.
    LocalService::Options options() const
    {
        // The base path puts the service's routes below /api/v1, so a recording request goes to
        // /api/v1/api/recordings. Services that tests start with their own options set no base
        // path and are addressed at the root. No port is asked for, so a restarted service may
        // listen on another one.
        return {.dataDir = data_.path() / "service", .basePath = "/api/v1", .keepReceived = true};
    }
    // Asks the service for its base address at each call, so paths stay right after a test has
    // replaced service_. The path is given without a leading slash, since one is put in here.
    std::string url(const std::string& path) const { return service_->baseUrl() + "/" + path; }
    // Reads token_ at the time of the call, so a test changes accounts by assigning another token.
    // The map is the caller's own copy, to which putSegment() and others add headers.
    std::map<std::string, std::string> auth(const std::string& contentType = {}) const
    {
        std::map<std::string, std::string> headers{{"authorization", "Bearer " + token_}};
        if (!contentType.empty())
            headers["content-type"] = contentType;
        return headers;
    }
    // Sends the same fields each time, which makes a second call with one id a true repeat: 201 at
    // first, then 200 for the same account. Another account that sends the same id gets 409.
    testing::HttpAnswer create(const std::string& id = kId)
    {
        return httpFetch("POST", url("api/recordings"), auth("application/json"),
            json{{"id", id}, {"title", "Recording 1"}, {"width", 1920}, {"height", 1080},
                {"codecs", "avc1.640028,mp4a.40.2"}, {"fps", 30}}
                .dump());
    }
    // Each segment claims to last four seconds, whatever its bytes are, and the service reads that
    // from the header alone. Tests that leave the header out or change the content type build the
    // request themselves.
    testing::HttpAnswer putSegment(int seq, const std::string& bytes, const std::string& id = kId)
    {
        auto headers = auth("video/iso.segment");
        headers["x-segment-duration"] = "4.000000";
        return httpFetch("PUT", url("api/recordings/" + id + "/segments/" + std::to_string(seq)), headers, bytes);
    }
    testing::HttpAnswer putInit(const std::string& bytes, const std::string& id = kId)
    {
        return httpFetch("PUT", url("api/recordings/" + id + "/init"), auth("video/mp4"), bytes);
    }
    // The count is the number of segments, not the last number: after segments 0, 1 and 2 it is 3.
    testing::HttpAnswer finish(int count, const std::string& id = kId)
    {
        return httpFetch("POST", url("api/recordings/" + id + "/finish"), auth("application/json"),
            json{{"segmentCount", count}}.dump());
    }

    // Declared before service_ so that it is destroyed after it: members go in reverse order, and
    // the service must be gone before the folder it writes to.
    TemporaryFolder data_;
    std::unique_ptr<LocalService> service_;
    std::string token_;
};

// Sends segments 2, 0 and 1 and expects them joined by number after the init part, both from the
// service object and over HTTP.
TEST_F(LocalServiceTest, storesARecordingAndAssemblesItInOrder)
{
    EXPECT_EQ(create().status, 201);
    EXPECT_EQ(putInit("INIT").status, 200);
    // Sent out of order, as concurrent uploads arrive.
    EXPECT_EQ(putSegment(2, "-two").status, 200);
    EXPECT_EQ(putSegment(0, "-zero").status, 200);
    EXPECT_EQ(putSegment(1, "-one").status, 200);
    EXPECT_EQ(finish(3).status, 200);

    auto info = service_->recording(kId);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->title, "Recording 1");
    EXPECT_EQ(info->width, 1920);
    EXPECT_EQ(info->fps, 30);
    EXPECT_TRUE(info->finished);
    EXPECT_EQ(info->segmentCount, 3);
    EXPECT_EQ(info->segments.size(), 3u);
    // The duration comes from the x-segment-duration header that putSegment() sends, kept under
    // the segment's number.
    EXPECT_DOUBLE_EQ(info->segments.at(1), 4.0);
    EXPECT_EQ(service_->assembledRecording(kId), "INIT-zero-one-two");
    EXPECT_TRUE(fs::exists(service_->recordingFolder(kId) / "recording.json"));

    auto video = httpFetch("GET", url("r/" + kId + "/video.mp4"));
    EXPECT_EQ(video.status, 200);
    EXPECT_EQ(video.headers["content-type"], "video/mp4");
    EXPECT_EQ(video.body, "INIT-zero-one-two");
    // Both ends of a byte range are included. INIT fills bytes 0 to 3, so bytes 4 to 8 are the
    // five of -zero, the first segment by number though it was sent second.
    auto range = httpFetch("GET", url("r/" + kId + "/video.mp4"), {{"range", "bytes=4-8"}});
    EXPECT_EQ(range.status, 206);
    EXPECT_EQ(range.body, "-zero");

    auto list = httpFetch("GET", url("api/recordings"), auth());
    ASSERT_EQ(list.status, 200);
    auto recordings = json::parse(list.body).at("recordings");
    ASSERT_EQ(recordings.size(), 1u);
    EXPECT_EQ(recordings[0].at("id"), kId);
}

// Walks one recording through its whole life, with the refusals that belong to each stage, and
// checks the status that each request gets.
TEST_F(LocalServiceTest, answersEveryRequestAsTheClientExpects)
{
    struct Case {
        const char* what;
        std::function<testing::HttpAnswer()> request;
        int status;
    };
    // Well formed but not created in this test, so requests for it get 404 because nothing is
    // there and not 400 for a bad id.
    const std::string other = "rec_ZZZZZZZZZZzzzzzzzzzz";
    // The rows run from top to bottom and build on each other, so their order matters. The
    // repeated create gives 200 only because the row before made the recording, a segment gives
    // 409 only once finish has run, and the second delete gives 404 because the first one worked.
    // A new row must fit the state at its place.
    std::vector<Case> cases = {
        {"init before create", [&] { return putInit("I", other); }, 404},
        {"segment before create", [&] { return putSegment(0, "S", other); }, 404},
        {"finish before create", [&] { return finish(0, other); }, 404},
        {"delete of nothing", [&] { return httpFetch("DELETE", url("api/recordings/" + other), auth()); }, 404},
        {"create", [&] { return create(); }, 201},
        {"repeated create", [&] { return create(); }, 200},
        {"init", [&] { return putInit("I"); }, 200},
        {"segment", [&] { return putSegment(0, "S"); }, 200},
        {"same segment again", [&] { return putSegment(0, "S"); }, 200},
        {"segment without duration",
            [&] {
                return httpFetch("PUT", url("api/recordings/" + kId + "/segments/1"), auth("video/iso.segment"), "S");
            },
            400},
        {"segment of the wrong type",
            [&] {
                auto headers = auth("application/octet-stream");
                headers["x-segment-duration"] = "4.000000";
                return httpFetch("PUT", url("api/recordings/" + kId + "/segments/1"), headers, "S");
            },
            415},
        {"segment number that is no number",
            [&] {
                auto headers = auth("video/iso.segment");
                headers["x-segment-duration"] = "4.000000";
                return httpFetch("PUT", url("api/recordings/" + kId + "/segments/x"), headers, "S");
            },
            400},
        {"rename",
            [&] {
                return httpFetch("PATCH", url("api/recordings/" + kId), auth("application/json"), R"({"title":"New"})");
            },
            200},
        {"create without codecs",
            [&] {
                return httpFetch("POST", url("api/recordings"), auth("application/json"),
                    R"({"id":"rec_YYYYYYYYYYyyyyyyyyyy","title":"t","width":1,"height":1})");
            },
            400},
        {"create with a bad id",
            [&] {
                return httpFetch("POST", url("api/recordings"), auth("application/json"),
                    R"({"id":"../../evil","title":"t","width":1,"height":1,"codecs":"c"})");
            },
            400},
        {"connection check", [&] { return httpFetch("GET", url("api/recordings"), auth()); }, 200},
        {"me", [&] { return httpFetch("GET", url("api/auth/me"), auth()); }, 200},
        {"finish", [&] { return finish(1); }, 200},
        {"segment after finish", [&] { return putSegment(1, "S"); }, 409},
        {"delete", [&] { return httpFetch("DELETE", url("api/recordings/" + kId), auth()); }, 200},
        {"delete again", [&] { return httpFetch("DELETE", url("api/recordings/" + kId), auth()); }, 404},
        {"unknown route", [&] { return httpFetch("GET", url("api/nothing"), auth()); }, 404},
        {"outside the base path", [&] { return httpFetch("GET", service_->baseUrl() + "x/api/recordings", auth()); },
            404},
    };
    // The requests are made here and not while the table is built, as each row holds only a
    // lambda. EXPECT rather than ASSERT lets later rows run after a mismatch, though these may
    // then fail as a result of it.
    for (const auto& c : cases) {
        EXPECT_EQ(c.request().status, c.status) << c.what;
    }
    // By now the delete row has run, so both the service's record and the folder on disk must be
    // gone.
    EXPECT_FALSE(service_->recording(kId));
    EXPECT_FALSE(fs::exists(service_->recordingFolder(kId)));
}

TEST_F(LocalServiceTest, refusesEveryAccountRequestWithoutAValidBearerToken)
{
    // The recording has to exist, so that the routes naming it would find something if the token
    // were accepted, and so that a DELETE that got through would show at the end.
    ASSERT_EQ(create().status, 201);
    const std::vector<std::pair<std::string, std::string>> routes = {
        {"GET", "api/recordings"},
        {"POST", "api/recordings"},
        {"PUT", "api/recordings/" + kId + "/init"},
        {"PUT", "api/recordings/" + kId + "/segments/0"},
        {"POST", "api/recordings/" + kId + "/finish"},
        {"PATCH", "api/recordings/" + kId},
        {"DELETE", "api/recordings/" + kId},
        {"GET", "api/auth/me"},
        {"POST", "api/auth/signout"},
    };
    // No header at all, the scheme with an empty token, an unknown token, and the right token
    // without its Bearer scheme. With nine routes this makes 36 requests, each of which must get
    // 401.
    const std::vector<std::map<std::string, std::string>> credentials = {
        {}, {{"authorization", "Bearer "}}, {{"authorization", "Bearer wrong"}}, {{"authorization", token_}}};
    for (const auto& [method, path] : routes) {
        for (const auto& headers : credentials) {
            auto answer = httpFetch(method, url(path), headers, "{}");
            EXPECT_EQ(answer.status, 401) << method << " " << path;
        }
    }
    // The DELETE among the routes was sent four times; the recording is still there, so being
    // refused also meant that nothing was done.
    EXPECT_TRUE(service_->recording(kId));
    // The token exchange is the one request without a bearer token: it answers on its own terms.
    EXPECT_EQ(httpFetch("POST", url("api/auth/device/token"), {{"content-type", "application/json"}},
                  R"({"code":"x","verifier":"y"})")
                  .status,
        400);
}

TEST_F(LocalServiceTest, keepsRecordingsOfOtherAccountsApart)
{
    ASSERT_EQ(create().status, 201);
    // From here the helpers act as the second account, while the recording still belongs to the
    // first.
    token_ = service_->createAccount("bob@example.com", "Bob");
    // Another account's recording is answered as if it did not exist, with 404 and not 403. Only
    // create gives 409, as the id is taken and cannot be given out twice.
    EXPECT_EQ(putSegment(0, "S").status, 404);
    EXPECT_EQ(httpFetch("DELETE", url("api/recordings/" + kId), auth()).status, 404);
    EXPECT_EQ(create().status, 409);
    EXPECT_EQ(json::parse(httpFetch("GET", url("api/recordings"), auth()).body).at("recordings").size(), 0u);
    EXPECT_TRUE(service_->recording(kId));
}

TEST_F(LocalServiceTest, neverWritesOutsideItsDataFolder)
{
    ASSERT_EQ(create().status, 201);
    // Parent folders written with encoded slashes and dots, in the place of the recording's id and
    // of the segment's number, then a negative number and an id that ends in an encoded zero byte.
    // Most carry the word escape, which the checks below look for among the file names.
    const std::vector<std::string> paths = {
        "api/recordings/..%2F..%2F..%2Fescape/init",
        "api/recordings/%2e%2e/init",
        "api/recordings/rec_ABCDEFGHIJabcdefghij%2F..%2F..%2Fescape/init",
        "api/recordings/rec_ABCDEFGHIJabcdefghij/segments/..%2F..%2Fescape",
        "api/recordings/rec_ABCDEFGHIJabcdefghij/segments/-1",
        "api/recordings/rec_ABCDEFGHIJabcdefghi%00/init",
    };
    for (const auto& path : paths) {
        auto headers = auth("video/iso.segment");
        headers["x-segment-duration"] = "1.0";
        auto answer = httpFetch("PUT", url(path), headers, "payload");
        // The answer must be in the 400s. A 2xx would mean the path was accepted, and a 5xx that
        // it was carried far enough to make the service fail.
        EXPECT_GE(answer.status, 400) << path;
        EXPECT_LT(answer.status, 500) << path;
    }
    // Looks through the whole data folder for a name with escape in it, and then beside that
    // folder, where a path that climbed out could have left its file.
    for (const auto& entry : fs::recursive_directory_iterator(data_.path())) {
        EXPECT_EQ(entry.path().string().find("escape"), std::string::npos) << entry.path();
    }
    EXPECT_FALSE(fs::exists(data_.path().parent_path() / "escape"));
    // The paths with -1 and with an encoded path as the number name a recording that does exist,
    // so this shows that neither was stored as one of its segments.
    EXPECT_TRUE(service_->recording(kId)->segments.empty());
}

TEST_F(LocalServiceTest, scriptedAnswersReplaceTheServicesOwnAsOftenAsAsked)
{
    ASSERT_EQ(create().status, 201);
    // The pattern is a regular expression matched against the path below the base path. The answer
    // is given as status, body, content type, delay and whether to drop the connection. The last
    // argument is how often it applies: two uploads get 402 and the third reaches the service
    // itself.
    service_->script("PUT", R"(api/recordings/[^/]+/segments/\d+)",
        {402, R"({"error":"Plan full"})", "application/json", {}, false}, 2);
    // A star stands for any method, a leading slash in the pattern makes no difference, and -1
    // keeps the script in force until clearScripts().
    service_->script("*", "/api/auth/me", {503, "busy", "text/plain", {}, false}, -1);

    auto first = putSegment(0, "S");
    EXPECT_EQ(first.status, 402);
    EXPECT_EQ(first.body, R"({"error":"Plan full"})");
    EXPECT_EQ(putSegment(0, "S").status, 402);
    EXPECT_EQ(putSegment(0, "S").status, 200);  // the script has run out
    for (int i = 0; i < 3; ++i) {
        auto me = httpFetch("GET", url("api/auth/me"), auth());
        EXPECT_EQ(me.status, 503);
        EXPECT_EQ(me.headers["content-type"], "text/plain");
    }
    // Only paths of up to 1 KiB are matched against scripts.
    service_->script("GET", "r/.*", {503, "busy", "text/plain", {}, false}, -1);
    // The pattern r/.* fits both paths, so only the length decides. With r/ in front, 1,000
    // letters stay within 1,024 bytes and get the scripted 503; 2,000 do not, and the service's
    // own 404 comes through.
    EXPECT_EQ(httpFetch("GET", url("r/" + std::string(1000, 'a'))).status, 503);
    EXPECT_EQ(httpFetch("GET", url("r/" + std::string(2000, 'a'))).status, 404);
    service_->clearScripts();
    EXPECT_EQ(httpFetch("GET", url("api/auth/me"), auth()).status, 200);
}

TEST_F(LocalServiceTest, aScriptedDropClosesTheConnectionWithoutAnAnswer)
{
    ASSERT_EQ(create().status, 201);
    // With the last field true the connection is closed and the status 200 is not sent. No count
    // is given, which means once: the next putInit() is answered by the service again.
    service_->script("PUT", "api/recordings/.*", {200, "", "application/json", {}, true});
    // Two million bytes make this a real upload rather than a request that fits into one packet.
    // The client must report a failed transfer, and the service must not count the init part as
    // received.
    auto dropped = putInit(std::string(2'000'000, 'x'));
    EXPECT_NE(dropped.curlCode, 0);
    EXPECT_EQ(dropped.status, 0);
    EXPECT_FALSE(service_->recording(kId)->hasInit);
    EXPECT_EQ(putInit("I").status, 200);  // the service goes on serving

    auto log = service_->received();
    ASSERT_GE(log.size(), 2u);
    // The dropped request is the last but one in the log and the normal one after it is the last.
    // Status 0 in the log stands for a request that got no answer.
    EXPECT_EQ(log[log.size() - 2].status, 0);
    EXPECT_TRUE(log[log.size() - 2].scripted);
    EXPECT_EQ(log.back().status, 200);
}

TEST_F(LocalServiceTest, logsWhatItReceivedWithLowerCaseHeaderNames)
{
    // Empties the log so that the two requests below are entries 0 and 1. httpFetch() returns only
    // once its request has ended, so they are logged in the order sent.
    service_->clearReceived();
    ASSERT_EQ(create().status, 201);
    ASSERT_EQ(putSegment(7, "seven").status, 200);
    auto log = service_->received();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].method, "POST");
    // The log keeps the full path with the base path in it, unlike the patterns given to script(),
    // which leave it out.
    EXPECT_EQ(log[0].path, "/api/v1/api/recordings");
    EXPECT_EQ(log[0].headers.at("content-type"), "application/json");
    EXPECT_EQ(log[0].headers.at("authorization"), "Bearer " + token_);
    EXPECT_EQ(json::parse(log[0].body).at("fps"), 30);
    EXPECT_EQ(log[0].status, 201);
    EXPECT_EQ(log[1].path, "/api/v1/api/recordings/" + kId + "/segments/7");
    EXPECT_EQ(log[1].headers.at("x-segment-duration"), "4.000000");
    EXPECT_EQ(log[1].body, "seven");
    EXPECT_EQ(log[1].bodyBytes, 5u);
    EXPECT_LE(log[1].startedAt, log[1].endedAt);
    service_->clearReceived();
    EXPECT_TRUE(service_->received().empty());
}

TEST_F(LocalServiceTest, theReceivedLogIsBoundedAndKeepsOnlySmallBodies)
{
    // Limits small enough to work out by hand: three entries, and bodies of up to six bytes.
    LocalService::Options options{.dataDir = data_.path() / "bounded", .keepReceived = true};
    options.keptBodyBytes = 6;
    options.receivedLimit = 3;
    LocalService service(options);
    service.start();
    const std::string token = service.createAccount("ada@example.com", "Ada");
    const std::map<std::string, std::string> headers = {
        {"authorization", "Bearer " + token}, {"content-type", "application/json"}};
    // Six requests against a limit of three, so the first three go. Of those left, 4444 and 55555
    // fit into six bytes and are kept whole, while 7777777 has seven and leaves only its size. The
    // recording was not created on this service, which does not matter: the log takes requests
    // however they are answered.
    for (const std::string body : {"1", "22", "333", "4444", "55555", "7777777"})
        httpFetch("PATCH", service.baseUrl() + "/api/recordings/" + kId, headers, body);
    const auto log = service.received();
    ASSERT_EQ(log.size(), 3u);  // the most recent ones
    EXPECT_EQ(log[0].body, "4444");
    EXPECT_EQ(log[1].body, "55555");
    EXPECT_EQ(log[2].body, "");  // larger than kept: its size only
    EXPECT_EQ(log[2].bodyBytes, 7u);
}

TEST_F(LocalServiceTest, keepsNoReceivedLogUnlessAskedAndBoundsItInBytes)
{
    // Each request carries four headers of 4,096 bytes, about 16 KiB in all, and its own number,
    // by which the test can tell later which requests are still in the log.
    auto sendPadded = [](LocalService& service, int count) {
        for (int i = 0; i < count; ++i) {
            // In lines of 4 KiB: the library takes none longer than 8 KiB.
            std::map<std::string, std::string> headers = {{"x-number", std::to_string(i)}};
            for (const char* name : {"x-padding-1", "x-padding-2", "x-padding-3", "x-padding-4"})
                headers[name] = std::string(4096, 'p');
            httpFetch("GET", service.baseUrl() + "/r/" + kId, headers);
        }
    };
    // keepReceived is left at its default, which is off, so the three requests are served but none
    // is logged.
    LocalService plain({.dataDir = data_.path() / "plain"});
    plain.start();
    sendPadded(plain, 3);
    EXPECT_TRUE(plain.received().empty());

    LocalService::Options options{.dataDir = data_.path() / "bytes", .keepReceived = true};
    // The headers count towards this limit, as these requests have no body. Ten requests bring
    // about 160 KiB, so at most four can stay; with their names and other headers on top, four may
    // already be too many, hence a range and not an exact number.
    options.receivedLimitBytes = 64 * 1024;
    LocalService bounded(options);
    bounded.start();
    sendPadded(bounded, 10);
    const auto log = bounded.received();
    ASSERT_GE(log.size(), 2u);
    EXPECT_LE(log.size(), 4u);  // 16 KiB and a little each
    // The newest entry, numbered 9, must be there with its headers whole: room is made by removing
    // old entries, not by cutting new ones short.
    EXPECT_EQ(log.back().headers.at("x-number"), "9");
    EXPECT_EQ(log.back().headers.at("x-padding-4").size(), 4096u);
}

TEST_F(LocalServiceTest, provesItHoldsTheApprovalSecretWithoutShowingIt)
{
    const std::string nonce = "0123456789abcdef0123456789abcdef";
    const auto answer = httpFetch("GET", url("owner-proof?nonce=" + nonce));
    ASSERT_EQ(answer.status, 200);
    // The proof is the SHA-256 of a fixed label, the nonce, the service's port and the approval
    // secret, joined by line breaks. Whoever can read the secret can work out the same value and
    // compare, and the secret itself stays out of the answer.
    EXPECT_EQ(json::parse(answer.body).at("proof"),
        sha256Hex("corvandel-service-proof\n" + nonce + "\n" + std::to_string(service_->port()) + "\n" +
            service_->approvalSecret()));
    EXPECT_EQ(answer.body.find(service_->approvalSecret()), std::string::npos);
    // Another nonce, another proof: an answer seen once proves nothing later.
    const auto other = httpFetch("GET", url("owner-proof?nonce=" + std::string(32, 'f')));
    EXPECT_NE(json::parse(other.body).at("proof"), json::parse(answer.body).at("proof"));
    // An empty nonce, one that is too short, one that is too long, and one as long as those
    // accepted but made of percent signs. All are refused with 400 before any proof is given.
    for (const std::string& wrong : {std::string(), std::string("short"), std::string(200, 'a'), std::string(32, '%')})
        EXPECT_EQ(httpFetch("GET", url("owner-proof?nonce=" + wrong)).status, 400) << wrong;
}

TEST_F(LocalServiceTest, scriptsRunTrustOnlyTheServiceOnItsOwnPortNotARelayToIt)
{
    // scripts/launch.sh asks for the proof at the base address, as the program's default server has none.
    LocalService service({.dataDir = data_.path() / "own"});
    service.start();
    // A relay on another port (any account's program) that hands requests on to the service; one
    // that also rewrites the Host header is as good as one the service is told to answer for.
    bench::LatencyProxy relay(service.port(), std::chrono::milliseconds(0));
    const std::string relayAddress = "http://127.0.0.1:" + std::to_string(relay.port());
    // Without this the service would answer a request that names the relay's address as its host
    // with 421, and the test would not get as far as comparing proofs.
    service.setPublicAddress(relayAddress);
    const std::string nonce(32, 'n');
    const auto relayed = httpFetch("GET", relayAddress + "/owner-proof?nonce=" + nonce);
    ASSERT_EQ(relayed.status, 200);
    const std::string secret = service.approvalSecret();
    auto proof = [&](int port) {
        return sha256Hex("corvandel-service-proof\n" + nonce + "\n" + std::to_string(port) + "\n" + secret);
    };
    // The service puts its own port into the proof, whichever way the request came. Someone who
    // asks at the relay's port and computes the proof for that port gets another value, so a
    // relayed proof does not match.
    EXPECT_EQ(json::parse(relayed.body).at("proof"), proof(service.port()));
    EXPECT_NE(json::parse(relayed.body).at("proof"), proof(relay.port()));

    // The check in scripts/launch.sh (what scripts/run.sh runs), as written there, for each port.
    std::ifstream script(CORVANDEL_SOURCE_DIR "/scripts/launch.sh");
    const std::string text((std::istreambuf_iterator<char>(script)), std::istreambuf_iterator<char>());
    // Cuts the shell function out of the script as text, from its first line to the first closing
    // brace that stands alone on a line. If the function is renamed or its brace indented, the
    // checks below stop the test.
    const std::size_t begin = text.find("own_service() {");
    const std::size_t end = text.find("\n}\n", begin);
    ASSERT_NE(begin, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    // The three characters added to the end are the line break, the brace and the line break after
    // it. The function is then called as the last command, so its result becomes bash's exit
    // status. Under set -u its variables must exist, which is why port and data are passed in the
    // environment.
    const std::string check = "set -euo pipefail\n" + text.substr(begin, end + 3 - begin) + "own_service\n";
    auto ownServiceOn = [&](int port) {
        return testing::runProcess(
            {"bash", "-c", check}, {{"port", std::to_string(port)}, {"data", (data_.path() / "own").string()}})
            .exitStatus;
    };
    EXPECT_EQ(ownServiceOn(service.port()), 0);
    EXPECT_EQ(ownServiceOn(relay.port()), 1);
    // One connection for the request above and at least one from the script. This shows that the
    // script did reach the relay and turned it down, and did not merely fail to connect.
    EXPECT_GE(relay.connectionsAccepted(), 2);
}

TEST_F(LocalServiceTest, refusesToShareItsPortWithAnotherService)
{
    // Asks for the very port that the fixture's service is listening on. start() must throw and
    // say that the port is in use.
    LocalService second({.dataDir = data_.path() / "second", .port = service_->port()});
    try {
        second.start();
        ADD_FAILURE() << "a second service started on the same port";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("is in use"), std::string::npos) << error.what();
    }
    // If both were listening, the system could hand some connections to the second service, which
    // does not know this token. Several requests give such a mix-up more chances to show than one
    // would.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(httpFetch("GET", url("api/recordings"), auth()).status, 200);
}

TEST_F(LocalServiceTest, endsRequestsWhoseHeadOrBodyComesTooSlowly)
{
    LocalService::Options options{.dataDir = data_.path() / "slow"};
    // Short limits keep the test quick: one second for the head, and a body that may not fall
    // below 250 bytes a second.
    options.requestHeadTimeout = std::chrono::milliseconds(1000);
    options.minimumBodyBytesPerSecond = 250;
    LocalService service(options);
    service.start();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(service.port()) + "\r\n";
    // Cancelling needs neither account nor secret, so nothing but timing can refuse these
    // requests. Connection: close makes the service end the connection after its answer, which is
    // what the loop below waits for.
    const std::string cancel = "POST /connect/cancel HTTP/1.1\r\n" + host +
        "Content-Type: application/x-www-form-urlencoded\r\nConnection: close\r\n";
    // A complete cancel form whose last field is left open, so any number of p bytes sent later
    // only makes that field longer and the form stays valid.
    const std::string form = "challenge=" + std::string(43, 'c') + "&state=s&padding=";
    struct Case {
        std::string what;
        std::string start;
        std::string piece;  // sent every 100 ms, up to `pieces` times, until the connection ends
        int pieces;
        std::string status;  // of the answer
    };
    // With one piece each 100 ms, a single p makes 10 bytes a second, far below 250, while 100
    // bytes make 1,000. The last row sends 20 such pieces, exactly the 2,000 bytes its
    // Content-Length adds to the form. The first row sends header lines but no empty line, so its
    // head does not end.
    const std::vector<Case> cases = {
        {"a head that keeps coming a line at a time", "GET /api/recordings HTTP/1.1\r\n" + host, "X-Drip: 1\r\n", 1000,
            "HTTP/1.1 400 Bad Request"},
        {"a body that stops", cancel + "Content-Length: 1000\r\n\r\n" + form, "", 0, "HTTP/1.1 400 Bad Request"},
        {"a body that keeps coming slower than allowed", cancel + "Content-Length: 1000\r\n\r\n" + form, "p", 1000,
            "HTTP/1.1 400 Bad Request"},
        // 1,000 bytes a second for 2 s, from the start: four times the rate asked for.
        {"a body that keeps to the rate",
            cancel + "Content-Length: " + std::to_string(form.size() + 2000) + "\r\n\r\n" + form, std::string(100, 'p'),
            20, "HTTP/1.1 200 OK"},
    };
    for (const Case& c : cases) {
        const int fd = testing::connectLoopback(service.port());
        ASSERT_GE(fd, 0);
        ::send(fd, c.start.data(), c.start.size(), MSG_NOSIGNAL);
        std::string answer;
        bool ended = false;
        // An upper limit in case the service does not end the connection. A thousand pieces at 100
        // ms would take 100 seconds, so the slow senders cannot run out of pieces before this.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The poll does two jobs: it collects the answer as soon as there is one, and its timeout
        // of 100 ms sets the pace of sending. Once the pieces are used up the loop only waits.
        for (int sent = 0; !ended && std::chrono::steady_clock::now() < giveUp;) {
            pollfd poller{fd, POLLIN, 0};
            if (::poll(&poller, 1, 100) > 0) {
                char buffer[4096];
                const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                // Zero is an orderly close and a negative value an error such as a reset. Either
                // one means that the service has ended the connection.
                ended = got <= 0;
                if (got > 0)
                    answer.append(buffer, static_cast<std::size_t>(got));
            } else if (sent < c.pieces) {
                ::send(fd, c.piece.data(), c.piece.size(), MSG_NOSIGNAL);
                ++sent;
            }
        }
        ::close(fd);
        EXPECT_TRUE(ended) << c.what;
        EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.status) << c.what;
    }
}

// A refusal that the head decides comes while the program is still sending the body: it must read
// the answer, not a reset, to know what to do with the upload.
TEST_F(LocalServiceTest, theProgramReadsARefusalThatCameWhileItWasStillSending)
{
    LocalService::Options options{.dataDir = data_.path() / "refusing"};
    // The uploads that hold the account's share send only their heads: a grace this long keeps them.
    options.requestHeadTimeout = std::chrono::seconds(60);
    LocalService service(options);
    service.start();
    const std::string token = service.createAccount("ada@example.com", "Ada");
    // send() gives back a failure or nothing, so false here means that the recording was created.
    ASSERT_FALSE(CorvandelClient(service.baseUrl(), token)
                     .send(UploadJob::Create{kId, "T", 2, 2, "avc1", std::nullopt}, UploadBody::none()));
    auto segment = [&](int seq, const std::string& body) {
        return httpFetch("PUT", service.baseUrl() + "/api/recordings/" + kId + "/segments/" + std::to_string(seq),
            {{"authorization", "Bearer " + token}, {"content-type", "video/iso.segment"},
                {"x-segment-duration", "4.0"}},
            body);
    };
    // An upload of the account that sends its head and waits, holding 64 MiB of its share.
    auto heldUpload = [&] {
        const int fd = testing::connectLoopback(service.port());
        const std::string head = "PUT /api/recordings/" + kId +
            "/segments/9 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(service.port()) + "\r\nAuthorization: Bearer " +
            token +
            "\r\nContent-Type: video/iso.segment\r\nX-Segment-Duration: 4.0\r\nContent-Length: 67108864\r\n\r\n";
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        return fd;
    };

    // A body too large to be held within its connection's place, as small ones are: it takes share.
    const std::string probe(service::ServiceServer::smallBodyBytes + 1, 'S');

    // Each case is tried with the program's own client and with a plain sender, and each must
    // learn the reason for the refusal. The token, the announced size and the uploads already held
    // decide which refusal it is.
    struct Case {
        std::string what;
        std::string token;
        std::size_t bytes;  // far more than the sockets' buffers hold
        int heldUploads;
        UploadFailure failure;
        std::string statusLine;
    };
    // 64 MiB is the largest body taken: a held upload announces exactly 67,108,864 bytes and is
    // let in, while the second row has one byte more and gets 413. In the third row two held
    // uploads claim 128 MiB between them, and the 32 MiB that follow find no room.
    const std::vector<Case> cases = {
        {"a token the service does not know", "nope", 32 << 20, 0,
            UploadFailure::transient("Not signed in (401) — sign in again in Settings"), "HTTP/1.1 401 Unauthorized"},
        {"a segment larger than the service takes", token, (64 << 20) + 1, 0,
            UploadFailure::permanent("Server refused segment 0 (413)")
                .withServiceReason("The body is larger than this service takes."),
            "HTTP/1.1 413 Payload Too Large"},
        {"the account's other uploads holding its share", token, 32 << 20, 2,
            UploadFailure::transient("Server answered 503"), "HTTP/1.1 503 Service Unavailable"},
    };
    for (const Case& c : cases) {
        const UploadBody body = UploadBody::data(std::make_shared<const Bytes>(c.bytes, std::uint8_t{'s'}));
        // Whether the answer or a reset reaches the sender first depends on timing, so one good
        // run would prove little.
        for (int attempt = 0; attempt < 4; ++attempt) {
            std::vector<int> held;
            for (int i = 0; i < c.heldUploads; ++i)
                held.push_back(heldUpload());
            if (!held.empty()) {
                // The held heads were only sent; the service may not have read them yet. A probe
                // that gets 503 shows that both are counted. Until then probes may be stored,
                // which is why they use number 8 and leave segment 0 alone.
                ASSERT_TRUE(testing::waitUntil([&] { return segment(8, probe).status == 503; })) << c.what;
            }
            // The body is shared and not copied, so the attempts of a case reuse the same memory.
            // The whole failure is compared, as its kind tells the program whether to try again
            // later or to give up.
            const auto failure =
                CorvandelClient(service.baseUrl(), c.token).send(UploadJob::Segment{kId, 0, 4.0}, body);
            EXPECT_EQ(failure, c.failure)
                << c.what << ", attempt " << attempt << ": " << (failure ? failure->description() : "stored");
            // A client that sends all it has before it reads anything (12 MiB, more than the
            // sockets' buffers hold) can send it all, and then reads the answer.
            constexpr std::size_t sentBytes = 12 << 20;
            const testing::RawAnswer raw = testing::rawExchange(service.port(),
                "PUT /api/recordings/" + kId + "/segments/0 HTTP/1.1\r\nHost: 127.0.0.1:" +
                    std::to_string(service.port()) + "\r\nAuthorization: Bearer " + c.token +
                    "\r\nContent-Type: video/iso.segment\r\nX-Segment-Duration: 4.0\r\nContent-Length: " +
                    std::to_string(c.bytes) + "\r\n\r\n",
                sentBytes);
            // 12 MiB is less than each case announces, so the service does not get the whole body.
            // It must still take in what comes after its refusal: closing at once with unread data
            // would reset the connection, and the sender could lose the answer.
            EXPECT_FALSE(raw.sendFailed) << c.what << ", attempt " << attempt << ": " << raw.bodyBytesSent << " sent";
            EXPECT_EQ(raw.statusLine, c.statusLine) << c.what << ", attempt " << attempt;
            for (const int fd : held)
                ::close(fd);
            // Their share is given back once the service sees them gone.
            if (!held.empty()) {
                // Closing the sockets here does not free the share at once. Without this wait the
                // next attempt could start while the old uploads still count, and its own held
                // uploads might then be refused.
                ASSERT_TRUE(testing::waitUntil([&] { return segment(8, probe).status == 200; })) << c.what;
            }
        }
    }
    // All attempts aimed at segment 0 and all were refused, so nothing may be stored under that
    // number.
    EXPECT_TRUE(service.recording(kId)->segments.count(0) == 0);
}

TEST_F(LocalServiceTest, delaysAnswersAndCountsRequestsServedAtOnce)
{
    // Two seconds is long enough for the three requests to overlap even if their threads start
    // some time apart; otherwise the highest count could stay below 3.
    service_->setAnswerDelay(std::chrono::milliseconds(2000));
    service_->resetMaxConcurrentRequests();
    std::vector<std::future<int>> answers;
    for (int i = 0; i < 3; ++i) {
        // launch::async gives each request its own thread. With the default policy they could be
        // put off until get() and then run one after another, and the count would not reach 3.
        answers.push_back(
            std::async(std::launch::async, [&] { return httpFetch("GET", url("api/recordings"), auth()).status; }));
    }
    for (auto& answer : answers)
        EXPECT_EQ(answer.get(), 200);
    EXPECT_EQ(service_->maxConcurrentRequests(), 3);
    // The delay lies between the two times, so endedAt is taken after the answer was held back and
    // not when the request had been read.
    for (const auto& request : service_->received()) {
        EXPECT_GE(request.endedAt - request.startedAt, std::chrono::milliseconds(2000));
    }
}

TEST_F(LocalServiceTest, servesTheLibraryAndARecordingPageThatPlaysTheRecording)
{
    auto headers = auth("application/json");
    // The title is markup on purpose, so that the library page can be checked for showing it as
    // text. create() has a fixed title, which is why the request is written out here.
    ASSERT_EQ(
        httpFetch("POST", url("api/recordings"), headers,
            json{{"id", kId}, {"title", "<script>alert(1)</script>"}, {"width", 2}, {"height", 2}, {"codecs", "hvc1"}}
                .dump())
            .status,
        201);
    ASSERT_EQ(putInit("INIT").status, 200);
    ASSERT_EQ(putSegment(0, "SEG").status, 200);

    // The library is the signed-in account's own; a recording's page is open to its address.
    auto signedOut = httpFetch("GET", service_->baseUrl());
    EXPECT_EQ(signedOut.status, 401);
    EXPECT_EQ(signedOut.body.find("rec_"), std::string::npos);
    const std::string bobToken = service_->createAccount("bob@example.com", "Bob");
    auto bobs = httpFetch("GET", service_->baseUrl(), {{"authorization", "Bearer " + bobToken}});
    EXPECT_EQ(bobs.status, 200);
    EXPECT_EQ(bobs.body.find("rec_"), std::string::npos);
    auto library = httpFetch("GET", service_->baseUrl(), auth());
    EXPECT_EQ(library.status, 200);
    EXPECT_NE(library.body.find("/api/v1/r/" + kId), std::string::npos);
    // The title must appear with its angle brackets escaped. The first check also means that the
    // library page may not contain a plain script tag of its own.
    EXPECT_EQ(library.body.find("<script>"), std::string::npos);
    EXPECT_NE(library.body.find("&lt;script&gt;"), std::string::npos);

    auto page = httpFetch("GET", url("r/" + kId));
    EXPECT_EQ(page.status, 200);
    std::string source = testing::htmlAttribute(page.body, "<video", "src");
    ASSERT_FALSE(source.empty());
    // The src is a path from the root that already includes the base path, so it is joined to the
    // host and port only. url() would put /api/v1 in twice.
    auto video = httpFetch("GET", "http://127.0.0.1:" + std::to_string(service_->port()) + source);
    EXPECT_EQ(video.body, "INITSEG");
    EXPECT_EQ(httpFetch("GET", url("r/rec_notthere")).status, 404);
    EXPECT_EQ(httpFetch("GET", url("r/../../accounts.json")).status, 404);
}

// The list gives when each recording was made in the computer's local time, to the minute as the
// program's titles do, on one line; the stored UTC time stays in the markup.
TEST_F(LocalServiceTest, theLibraryShowsWhenEachRecordingWasMadeInLocalTimeOnOneLine)
{
    ASSERT_EQ(create().status, 201);
    const auto listed = json::parse(httpFetch("GET", url("api/recordings"), auth()).body);
    const std::string created = listed["recordings"][0]["createdAt"];
    std::tm parts{};
    ASSERT_NE(::strptime(created.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts), nullptr) << created;
    // timegm() reads the parts as UTC, whereas mktime() would take them as local time and shift
    // the result by the zone of the computer running the test.
    const std::time_t utc = ::timegm(&parts);

    struct Zone {
        const char* tz;
        int offsetSeconds;  // east of UTC
    };
    // The service runs in this process and so sees the zone set here. The old value is put back at
    // the end, as the setting would otherwise carry over into tests that run later.
    const std::string before = std::getenv("TZ") ? std::getenv("TZ") : "";
    // POSIX writes these offsets with the sign turned round: -5:30 means five and a half hours
    // east of UTC, which is 19,800 seconds, and 3:30 means 12,600 seconds west. The half hours
    // would show up code that deals only in whole ones.
    for (const Zone zone : {Zone{"UTC0", 0}, Zone{"<+0530>-5:30", 19800}, Zone{"<-0330>3:30", -12600}}) {
        SCOPED_TRACE(zone.tz);
        ::setenv("TZ", zone.tz, 1);
        ::tzset();
        // Adds the offset first and then reads the sum as UTC, which gives local time without
        // using the zone setting under test. At 19,800 seconds, 10:00 UTC becomes 15:30.
        const std::time_t shifted = utc + zone.offsetSeconds;
        std::tm local{};
        ::gmtime_r(&shifted, &local);
        char expected[32];
        std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M", &local);
        const auto library = httpFetch("GET", service_->baseUrl(), auth());
        EXPECT_NE(
            library.body.find("<td class=\"created\"><time datetime=\"" + created + "\">" + expected + "</time></td>"),
            std::string::npos)
            << library.body;
        EXPECT_NE(library.body.find(".created{white-space:nowrap}"), std::string::npos);
    }
    if (before.empty())
        ::unsetenv("TZ");
    else
        ::setenv("TZ", before.c_str(), 1);
    ::tzset();
}

TEST_F(LocalServiceTest, approvingTakesTheApprovalSecretAndSignsTheBrowserIntoTheLibrary)
{
    ASSERT_EQ(create().status, 201);
    const std::string connect = "connect/mac?challenge=" + std::string(43, 'c') + "&state=s1&device=Desk&app=corvandel";
    const auto page = httpFetch("GET", url(connect));
    ASSERT_EQ(page.status, 200);
    // A secret of this computer: no password field that browsers offer to save, kept out of form
    // history, and masked where people around could read it.
    EXPECT_EQ(page.body.find("type=\"password\""), std::string::npos);
    EXPECT_EQ(testing::htmlAttribute(page.body, "name=\"secret\"", "type"), "text");
    EXPECT_EQ(testing::htmlAttribute(page.body, "name=\"secret\"", "autocomplete"), "off");
    EXPECT_EQ(testing::htmlAttribute(page.body, "name=\"secret\"", "class"), "secret");
    EXPECT_NE(page.body.find(".secret{-webkit-text-security:disc}"), std::string::npos);
    // The fields of the connect address, plus the account to sign in to. The address is that of
    // the fixture's account, so the library opened later must list the recording created above.
    std::map<std::string, std::string> form = {{"challenge", std::string(43, 'c')}, {"state", "s1"}, {"device", "Desk"},
        {"app", "corvandel"}, {"email", "ada@example.com"}, {"name", "Ada"}};
    const std::map<std::string, std::string> posted = {{"content-type", "application/x-www-form-urlencoded"}};

    // A page elsewhere can post this form, and another account on the computer can open the page:
    // neither knows the secret.
    const std::string secret = service_->approvalSecret();
    ASSERT_EQ(secret.size(), 19u) << secret;
    // Nothing at all, a wrong word, and the right secret with one character too many, so a
    // comparison of only the beginning would not pass. Each refusal must come without a cookie and
    // show the form again.
    for (const std::string& guess : {std::string(), std::string("wrong"), secret + "x"}) {
        form["secret"] = guess;
        auto refused = httpFetch("POST", url("connect/approve"), posted, testing::formEncode(form));
        EXPECT_EQ(refused.status, 403) << guess;
        EXPECT_EQ(refused.headers.count("location"), 0u);
        EXPECT_EQ(refused.headers.count("set-cookie"), 0u);
        EXPECT_NE(refused.body.find("not the approval secret"), std::string::npos);
        EXPECT_NE(refused.body.find(">Approve<"), std::string::npos) << "the page is shown again";
    }

    // As the person types it: other letter case, spaces instead of dashes.
    std::string typed;
    // The cast to unsigned char is needed because toupper() is undefined for negative values,
    // which a plain char can hold.
    for (char c : secret)
        typed += c == '-' ? ' ' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    form["secret"] = typed;
    auto approved = httpFetch("POST", url("connect/approve"), posted, testing::formEncode(form));
    // The page says what happens next and sends the browser on to the program.
    ASSERT_EQ(approved.status, 200);
    EXPECT_NE(approved.body.find("Approved — Corvandel is signing you in; you can close this tab."), std::string::npos);
    const std::string callback = testing::callbackAddress(approved);
    // rfind() with position 0 looks only at the start, so this asks whether the address begins
    // with that text. The state comes back as it was sent, followed by a code for the program.
    EXPECT_EQ(callback.rfind("corvandel://signed-in?state=s1&code=", 0), 0u) << callback;
    EXPECT_FALSE(testing::queryValue(callback, "code").empty());
    const std::string cookie = approved.headers["set-cookie"];
    // The cookie's name holds the port, because browsers keep cookies by host and not by port: two
    // services on one computer would otherwise overwrite each other's session.
    const std::string name = "corvandel_session_" + std::to_string(service_->port()) + "=";
    ASSERT_EQ(cookie.rfind(name, 0), 0u) << cookie;
    EXPECT_NE(cookie.find("; Path=/api/v1;"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
    // Only the name and value, up to the first semicolon. The attributes after it are meant for
    // the browser and are not sent back.
    const std::string session = cookie.substr(0, cookie.find(';'));

    auto library = httpFetch("GET", service_->baseUrl() + "/", {{"cookie", "theme=dark; " + session}});
    EXPECT_EQ(library.status, 200);
    EXPECT_NE(library.body.find("/api/v1/r/" + kId), std::string::npos);
    // The right name and the first ten characters of the real value, then a wrong ending: a
    // session must match in full. The request before this one puts another cookie in front, so the
    // service has to find its own in the list.
    const std::string forged = name + session.substr(name.size(), 10) + "forged";
    EXPECT_EQ(httpFetch("GET", service_->baseUrl() + "/", {{"cookie", forged}}).status, 401);
    // The session opens the library page only, not the account's requests.
    EXPECT_EQ(httpFetch("GET", url("api/recordings"), {{"cookie", session}}).status, 401);
    // Cancelling needs no secret: it only sends the browser back.
    form.erase("secret");
    // The address carries the state but no code, which is how the program can tell a cancelled
    // sign-in from an approved one.
    EXPECT_EQ(testing::callbackAddress(httpFetch("POST", url("connect/cancel"), posted, testing::formEncode(form))),
        "corvandel://signed-in?state=s1");

    // Sessions outlive a restart, as tokens do, and are kept as digests only.
    service_->stop();
    service_ = std::make_unique<LocalService>(options());
    service_->start();
    EXPECT_EQ(service_->approvalSecret(), secret);
    // The new service may listen on another port and would then look for a cookie of another name.
    // The value is kept and only the name is made to fit.
    const std::string renamed =
        "corvandel_session_" + std::to_string(service_->port()) + "=" + session.substr(name.size());
    EXPECT_EQ(httpFetch("GET", service_->baseUrl() + "/", {{"cookie", renamed}}).status, 200);
    std::ifstream accounts(data_.path() / "service" / "accounts.json");
    const std::string text((std::istreambuf_iterator<char>(accounts)), std::istreambuf_iterator<char>());
    // Searches the accounts file for the session's value without its name; it must not be there in
    // readable form.
    EXPECT_EQ(text.find(session.substr(name.size())), std::string::npos);
}

TEST_F(LocalServiceTest, answersTheHostOfItsPublicAddressToo)
{
    struct Case {
        std::string publicAddress;
        std::string host;
        int status;
    };
    // The host must match the public address in name and port, and a port left out means the
    // scheme's default: relay.test and relay.test:443 are the same for https, but relay.test does
    // not match an address with port 8080. Letter case, a user name and the path play no part, and
    // an IPv6 address keeps its brackets.
    const std::vector<Case> cases = {
        {"", "relay.test:8080", 421},
        {"http://relay.test:8080/base", "relay.test:8080", 200},
        {"http://relay.test:8080/base", "relay.test", 421},
        {"http://relay.test:8080/base", "relay.test:8081", 421},
        {"https://me@Relay.Test/", "relay.test", 200},
        {"https://me@Relay.Test/", "relay.test:443", 200},
        {"https://relay.test:443", "relay.test", 200},
        {"http://[::1]:9000", "[::1]:9000", 200},
        {"http://[::1]:9000", "[::1]", 421},
    };
    for (const Case& c : cases) {
        // Replaces the address set by the row before. The requests themselves still go to the
        // loopback address, and only the Host header changes.
        service_->setPublicAddress(c.publicAddress);
        EXPECT_EQ(
            httpFetch("GET", url("api/recordings"), {{"authorization", "Bearer " + token_}, {"host", c.host}}).status,
            c.status)
            << c.publicAddress << " " << c.host;
    }
}

TEST_F(LocalServiceTest, keepsRecordingsAndTokensAcrossARestart)
{
    ASSERT_EQ(create().status, 201);
    ASSERT_EQ(putInit("INIT").status, 200);
    ASSERT_EQ(putSegment(0, "A").status, 200);
    // Has to come before the next line, which constructs the new service before the old one is
    // destroyed. Without it two services would work on the same folder for a while.
    service_->stop();
    service_ = std::make_unique<LocalService>(options());
    service_->start();
    EXPECT_EQ(putSegment(1, "B").status, 200);
    // Segment A was stored before the restart and B after it, with the same token, so the new
    // service has read back both the recording and the account.
    EXPECT_EQ(service_->assembledRecording(kId), "INITAB");
    // Tokens are stored only as digests.
    std::ifstream accounts(data_.path() / "service" / "accounts.json");
    std::string text((std::istreambuf_iterator<char>(accounts)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find(token_), std::string::npos);
    EXPECT_NE(text.find("ada@example.com"), std::string::npos);
}

TEST_F(LocalServiceTest, stoppingDoesNotWaitOutAHangingAnswer)
{
    // Holds the answer back for ten minutes, so that the request is certain to be waiting when
    // stop() is called.
    service_->script("GET", "api/recordings", {200, "{}", "application/json", std::chrono::minutes(10), false});
    service_->resetMaxConcurrentRequests();
    auto pending = std::async(std::launch::async, [&] { return httpFetch("GET", url("api/recordings"), auth()); });
    // Waits until the service has taken up the request. Stopping earlier could refuse the
    // connection, and the test would pass without having met a hanging answer.
    while (service_->maxConcurrentRequests() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto before = std::chrono::steady_clock::now();
    service_->stop();
    // The limit is generous for slow machines but far below the ten minutes of the delay, so the
    // test fails if stop() waits for the answer.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::minutes(1));
    auto answer = pending.get();
    EXPECT_EQ(answer.status, 0);
    EXPECT_NE(answer.curlCode, 0);
}

TEST_F(LocalServiceTest, signOutEndsTheToken)
{
    // The token still works for the request that ends it, which gets 200; the next request with
    // the same token gets 401.
    EXPECT_EQ(httpFetch("POST", url("api/auth/signout"), auth()).status, 200);
    EXPECT_EQ(httpFetch("GET", url("api/recordings"), auth()).status, 401);
}

}  // namespace
}  // namespace corvandel
