// The client's requests and its reading of answers, against the local service over real HTTP.
#include "QueueFixture.h"
#include "service/LocalService.h"

#include <fstream>

#include <nlohmann/json.hpp>

namespace corvandel::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string id = "rec_abcdefghijKLMNOPQRS0";

class ClientRequests : public ::testing::Test {
protected:
    void SetUp() override
    {
        service.start();
        token = service.createAccount("ada@example.test", "Ada");
    }

    LocalService::Request only()
    {
        const auto requests = service.received();
        EXPECT_EQ(requests.size(), 1u);
        service.clearReceived();
        return requests.empty() ? LocalService::Request() : requests.front();
    }

    TemporaryFolder data;
    LocalService service{{.dataDir = data.path(), .basePath = "/api/v1", .keepReceived = true}};
    std::string token;
};

TEST_F(ClientRequests, UploadJobsMakeExactlyTheseRequests)
{
    const CorvandelClient client(service.baseUrl(), token);
    const std::string prefix = "/api/v1/api/recordings";
    struct Case {
        UploadJob job;
        UploadBody body;
        std::string method;
        std::string path;
        std::optional<std::string> contentType;
        std::optional<json> jsonBody;
        std::optional<std::string> rawBody;
        std::optional<std::string> duration;
    };
    TemporaryFolder files;
    const std::filesystem::path segmentFile = files.path() / "segment.bin";
    std::ofstream(segmentFile, std::ios::binary) << std::string("\0file bytes\xff", 12);
    const std::vector<Case> cases = {
        {UploadJob::Create{id, "Recording 1", 1920, 1080, "avc1.640028,mp4a.40.2", std::nullopt}, UploadBody::none(),
            "POST", prefix, "application/json",
            json{{"id", id}, {"title", "Recording 1"}, {"width", 1920}, {"height", 1080},
                {"codecs", "avc1.640028,mp4a.40.2"}},
            {}, {}},
        {UploadJob::InitSegment{id}, UploadBody::data(bytesOf(5, 'i')), "PUT", prefix + "/" + id + "/init", "video/mp4",
            {}, "iiiii", {}},
        {UploadJob::Segment{id, 0, 3.2}, UploadBody::data(bytesOf(3, 's')), "PUT", prefix + "/" + id + "/segments/0",
            "video/iso.segment", {}, "sss", "3.200000"},
        {UploadJob::Segment{id, 1, 4.0}, UploadBody::file(segmentFile), "PUT", prefix + "/" + id + "/segments/1",
            "video/iso.segment", {}, std::string("\0file bytes\xff", 12), "4.000000"},
        {UploadJob::Finish{id, 2}, UploadBody::none(), "POST", prefix + "/" + id + "/finish", "application/json",
            json{{"segmentCount", 2}}, {}, {}},
        {UploadJob::Delete{id}, UploadBody::none(), "DELETE", prefix + "/" + id, std::nullopt, {}, "", {}},
        // A second recording, with a frame rate.
        {UploadJob::Create{"rec_ZZZZZZZZZZZZZZZZZZZZ", "T", 640, 480, "hvc1", 60}, UploadBody::none(), "POST", prefix,
            "application/json",
            json{{"id", "rec_ZZZZZZZZZZZZZZZZZZZZ"}, {"title", "T"}, {"width", 640}, {"height", 480},
                {"codecs", "hvc1"}, {"fps", 60}},
            {}, {}},
    };
    for (const Case& c : cases) {
        const auto failure = client.send(c.job, c.body);
        EXPECT_FALSE(failure) << c.job.label() << ": " << (failure ? failure->description() : "");
        const LocalService::Request request = only();
        EXPECT_EQ(request.method, c.method) << c.job.label();
        EXPECT_EQ(request.path, c.path) << c.job.label();
        EXPECT_EQ(request.headers.at("authorization"), "Bearer " + token) << c.job.label();
        EXPECT_EQ(
            request.headers.count("content-type") ? std::optional(request.headers.at("content-type")) : std::nullopt,
            c.contentType)
            << c.job.label();
        EXPECT_EQ(request.headers.count("x-segment-duration") ? std::optional(request.headers.at("x-segment-duration"))
                                                              : std::nullopt,
            c.duration)
            << c.job.label();
        if (c.jsonBody) {
            EXPECT_EQ(json::parse(request.body), *c.jsonBody) << c.job.label();
        }
        if (c.rawBody) {
            EXPECT_EQ(request.body, *c.rawBody) << c.job.label();
        }
        EXPECT_EQ(request.status / 100, 2) << c.job.label();
    }
}

TEST_F(ClientRequests, AccountRequests)
{
    const CorvandelClient client(service.baseUrl(), token);
    EXPECT_NO_THROW(client.verify());
    auto request = only();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/api/v1/api/recordings");
    EXPECT_EQ(request.headers.at("authorization"), "Bearer " + token);

    ASSERT_FALSE(client.send(UploadJob::Create{id, "Old", 2, 2, "c", std::nullopt}, UploadBody::none()));
    service.clearReceived();
    EXPECT_NO_THROW(client.rename(id, "New title"));
    request = only();
    EXPECT_EQ(request.method, "PATCH");
    EXPECT_EQ(request.path, "/api/v1/api/recordings/" + id);
    EXPECT_EQ(request.headers.at("content-type"), "application/json");
    EXPECT_EQ(json::parse(request.body), json({{"title", "New title"}}));
    EXPECT_EQ(service.recording(id)->title, "New title");

    const CorvandelClient::Identity identity = client.me();
    EXPECT_EQ(identity.email, "ada@example.test");
    EXPECT_EQ(identity.name, "Ada");
    request = only();
    EXPECT_EQ(request.path, "/api/v1/api/auth/me");
    EXPECT_EQ(request.headers.at("authorization"), "Bearer " + token);

    EXPECT_THROW(client.redeem("code-1", "verifier-1"), CorvandelClient::AuthError);
    request = only();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/api/v1/api/auth/device/token");
    EXPECT_EQ(request.headers.count("authorization"), 0u);  // the token exchange carries none
    EXPECT_EQ(request.headers.at("content-type"), "application/json");
    EXPECT_EQ(json::parse(request.body), json({{"code", "code-1"}, {"verifier", "verifier-1"}}));

    client.signOut();
    request = only();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/api/v1/api/auth/signout");
    EXPECT_EQ(request.headers.at("authorization"), "Bearer " + token);
    EXPECT_EQ(request.body, "");
}

TEST_F(ClientRequests, AnEmptyTokenStillSendsTheBearerHeader)
{
    const CorvandelClient client(service.baseUrl(), "");
    try {
        client.verify();
        ADD_FAILURE() << "an empty token was accepted";
    } catch (const UploadFailure& failure) {
        EXPECT_EQ(failure.description(), "The key was refused");
        EXPECT_EQ(failure.kind(), UploadFailure::Kind::permanent);
    }
    const auto request = only();
    ASSERT_EQ(request.headers.count("authorization"), 1u);
    EXPECT_EQ(request.headers.at("authorization").rfind("Bearer", 0), 0u);
}

TEST_F(ClientRequests, AnswersBecomeFailures)
{
    const CorvandelClient client(service.baseUrl(), token);
    using Kind = UploadFailure::Kind;
    struct Case {
        UploadJob job;
        int status;
        std::string body;
        std::optional<UploadFailure> expected;
    };
    const UploadJob segment7 = UploadJob::Segment{id, 7, 4.0};
    const UploadJob finish = UploadJob::Finish{id, 8};
    const UploadJob remove = UploadJob::Delete{id};
    const std::string planText = "This plan does not have room for more recording.";
    const std::vector<Case> cases = {
        {segment7, 200, "", std::nullopt},
        {segment7, 201, "not read", std::nullopt},
        {segment7, 204, "", std::nullopt},
        {remove, 404, "", std::nullopt},
        {finish, 404, "", UploadFailure(Kind::permanent, "Server refused finish (404)")},
        {segment7, 409, "", UploadFailure(Kind::permanent, "Server refused segment 7 (409)")},
        {segment7, 302, "", UploadFailure(Kind::permanent, "Server refused segment 7 (302)")},
        {segment7, 400, R"({"error":"bad"})",
            UploadFailure(Kind::permanent, "Server refused segment 7 (400)").withServiceReason("bad")},
        {segment7, 403, R"({"error":5})", UploadFailure(Kind::permanent, "Server refused segment 7 (403)")},
        {segment7, 408, "", UploadFailure(Kind::transient, "Server answered 408")},
        {segment7, 429, "", UploadFailure(Kind::transient, "Server answered 429")},
        {segment7, 500, "", UploadFailure(Kind::transient, "Server answered 500")},
        {segment7, 503, "", UploadFailure(Kind::transient, "Server answered 503")},
        {segment7, 402, R"({"error":"Your plan holds 10 recordings."})",
            UploadFailure(Kind::planLimit, "Your plan holds 10 recordings.")},
        {segment7, 402, R"({"error":""})", UploadFailure(Kind::planLimit, planText)},
        {segment7, 402, R"({"error":5})", UploadFailure(Kind::planLimit, planText)},
        {segment7, 402, "plan full", UploadFailure(Kind::planLimit, planText)},
        {segment7, 401, "", UploadFailure(Kind::transient, "Not signed in (401) — sign in again in Settings")},
    };
    for (const Case& c : cases) {
        service.script("*", ".*", {c.status, c.body});
        const auto failure = client.send(c.job, UploadBody::data(bytesOf(4)));
        EXPECT_EQ(failure, c.expected) << c.job.label() << " " << c.status << " " << c.body << " → "
                                       << (failure ? failure->description() : "success");
    }

    service.script("*", ".*", {200, "", "text/plain", {}, true});
    const auto dropped = client.send(segment7, UploadBody::data(bytesOf(4)));
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->kind(), Kind::transient);
    EXPECT_FALSE(dropped->description().empty());
}

TEST_F(ClientRequests, AccountAnswerTables)
{
    const CorvandelClient client(service.baseUrl(), token);
    using AuthKind = CorvandelClient::AuthError::Kind;
    struct RedeemCase {
        int status;
        std::string body;
        std::optional<CorvandelClient::Account> account;
        AuthKind kind;
        std::string text;
    };
    const std::vector<RedeemCase> redeemCases = {
        {200, R"({"token":"t1","user":{"id":"u1","email":"e@x","name":"N"}})",
            CorvandelClient::Account{"t1", "u1", "e@x", "N"}, {}, ""},
        {200, R"({"token":"t1","user":{"id":"u1","email":7}})", CorvandelClient::Account{"t1", "u1", {}, {}}, {}, ""},
        {200, R"({"token":"t1"})", {}, AuthKind::server, "Unexpected answer from the server"},
        {200, R"({"token":"t1","user":{"id":5}})", {}, AuthKind::server, "Unexpected answer from the server"},
        {200, "not json", {}, AuthKind::server, "Unexpected answer from the server"},
        // A token that would not go into a header as it is, or that no service gives.
        {200, R"({"token":"t1\r\nx-evil: 1","user":{"id":"u1"}})", {}, AuthKind::server,
            "Unexpected answer from the server"},
        {200, R"({"token":"t\u00f6k","user":{"id":"u1"}})", {}, AuthKind::server, "Unexpected answer from the server"},
        {200, R"({"token":")" + std::string(1 << 20, 'a') + R"(","user":{"id":"u1"}})", {}, AuthKind::server,
            "Unexpected answer from the server"},
        {200, R"({"token":"","user":{"id":"u1"}})", {}, AuthKind::server, "Unexpected answer from the server"},
        {201, R"({"token":"t1","user":{"id":"u1"}})", {}, AuthKind::server, "Server answered 201"},
        {400, R"({"error":"That code was used."})", {}, AuthKind::invalid, "That code was used."},
        {400, "{}", {}, AuthKind::invalid, "That sign-in expired. Sign in again."},
        {429, "", {}, AuthKind::tooManyAttempts, "Too many attempts. Wait a minute and try again."},
        {500, "", {}, AuthKind::server, "Server answered 500"},
    };
    for (const RedeemCase& c : redeemCases) {
        service.script("POST", "api/auth/device/token", {c.status, c.body});
        try {
            const CorvandelClient::Account account = client.redeem("c", "v");
            EXPECT_EQ(std::optional(account), c.account) << c.status << " " << c.body;
        } catch (const CorvandelClient::AuthError& error) {
            const std::string body = c.body.substr(0, 80);
            EXPECT_FALSE(c.account) << c.status << " " << body << ": " << error.description();
            EXPECT_EQ(error.kind(), c.kind) << body;
            EXPECT_EQ(error.description(), c.text) << body;
        }
    }

    struct MeCase {
        int status;
        std::string body;
        std::optional<CorvandelClient::Identity> identity;
        std::string text;
    };
    const std::vector<MeCase> meCases = {
        {200, R"({"user":{"id":"u","name":"N"}})", CorvandelClient::Identity{"u", {}, "N"}, ""},
        {200, R"({"user":[]})", {}, "Server answered 200"},
        {401, "", {}, "Not signed in."},
        {503, "", {}, "Server answered 503"},
    };
    for (const MeCase& c : meCases) {
        service.script("GET", "api/auth/me", {c.status, c.body});
        try {
            EXPECT_EQ(std::optional(client.me()), c.identity) << c.body;
        } catch (const CorvandelClient::AuthError& error) {
            EXPECT_EQ(error.description(), c.text) << c.body;
        }
    }

    struct SimpleCase {
        std::string method;
        int status;
        std::optional<UploadFailure> expected;
    };
    const std::vector<SimpleCase> simpleCases = {
        {"GET", 204, std::nullopt},
        {"GET", 401, UploadFailure::permanent("The key was refused")},
        {"GET", 503, UploadFailure::transient("Server answered 503")},
        {"PATCH", 200, std::nullopt},
        {"PATCH", 404, UploadFailure::transient("Rename failed (404)")},
    };
    for (const SimpleCase& c : simpleCases) {
        service.script(c.method, ".*", {c.status, ""});
        std::optional<UploadFailure> failure;
        try {
            if (c.method == "GET")
                client.verify();
            else
                client.rename(id, "t");
        } catch (const UploadFailure& thrown) {
            failure = thrown;
        }
        EXPECT_EQ(failure, c.expected) << c.method << " " << c.status;
    }
}

TEST_F(ClientRequests, SilenceLongerThanTheInactivityLimitFails)
{
    const CorvandelClient client(service.baseUrl(), token, CorvandelClient::Timeouts{5s, 1s, 1s});
    service.script("PUT", ".*", {200, "", "application/json", 4000ms});
    const auto started = std::chrono::steady_clock::now();
    const auto failure = client.send(UploadJob::Segment{id, 0, 4.0}, UploadBody::data(bytesOf(10)));
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, UploadFailure::transient("The request timed out."));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3900ms);
}

// Whatever token a client is made with, a line break in it never reaches the service as header
// lines of its own.
TEST_F(ClientRequests, ATokenWithALineBreakNeverReachesTheService)
{
    const CorvandelClient client(service.baseUrl(), token + "\r\nx-evil: 1");
    const auto failure = client.send(UploadJob::Delete{id}, UploadBody::none());
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, UploadFailure::transient("A request header holds a line break or a null character"));
    EXPECT_THROW(client.verify(), TransportError);
    EXPECT_THROW(client.me(), TransportError);
    client.signOut();
    EXPECT_TRUE(service.received().empty());
}

TEST_F(ClientRequests, RecordingIdsOfAnotherFormNeverReachTheService)
{
    const CorvandelClient client(service.baseUrl(), token);
    for (const std::string bad : {"rec_../../api/auth/signo", "rec_abc", "rec_abcdefghij%2F..%2Fxyz0"}) {
        const auto failure = client.send(UploadJob::Delete{bad}, UploadBody::none());
        ASSERT_TRUE(failure) << bad;
        EXPECT_EQ(failure->kind(), UploadFailure::Kind::permanent);
    }
    EXPECT_TRUE(service.received().empty());
}

}  // namespace
}  // namespace corvandel::testing
