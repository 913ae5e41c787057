// Redirects, as the client follows them: the method and body kept where HTTP keeps them, a small
// limit, and the token never sent to another origin (scheme, host and port).
#include "QueueFixture.h"
#include "service/LocalService.h"

#include <fstream>

namespace corvandel::testing {
namespace {

using Request = LocalService::Request;
using namespace std::chrono_literals;

const std::string id = "rec_abcdefghijKLMNOPQRS0";

LocalService::Answer redirect(int status, std::string location)
{
    LocalService::Answer answer{status, ""};
    answer.headers["Location"] = std::move(location);
    return answer;
}

// Gives nullopt for a header that was not sent, which differs from one sent empty. The checks that
// no token went out rely on that difference.
std::optional<std::string> header(const Request& request, const std::string& name)
{
    auto it = request.headers.find(name);
    return it == request.headers.end() ? std::nullopt : std::optional(it->second);
}

// Two services on different ports are two different origins, although both run on this machine.
// Only home knows the account, so the token belongs to it alone.
class Redirects : public ::testing::Test {
protected:
    void SetUp() override
    {
        home.start();
        elsewhere.start();
        token = home.createAccount("ada@example.test", "Ada");
        // The length is given because the first byte is zero: 1 + 13 + 1 = 15 bytes. Without it
        // the string would end at that byte and the file would be empty.
        std::ofstream(payloadFile, std::ios::binary) << std::string("\0spooled bytes\xff", 15);
    }

    // data must stay declared first, since both services and payloadFile take their paths from it
    // while the fixture is being built.
    TemporaryFolder data;
    LocalService home{{.dataDir = data.path() / "home", .keepReceived = true}};
    LocalService elsewhere{{.dataDir = data.path() / "elsewhere", .keepReceived = true}};
    std::string token;
    std::filesystem::path payloadFile = data.path() / "payload.bin";
};

TEST_F(Redirects, MethodAndBodyAsHttpSays)
{
    const CorvandelClient client(home.baseUrl(), token);
    struct Case {
        UploadJob job;
        UploadBody body;
        int status;
        std::string method;  // of the redirected request
        // False also where there was no body to begin with: the delete keeps its method on a 302
        // but has nothing to carry along.
        bool bodyKept;
    };
    const UploadJob create = UploadJob::Create{id, "T", 640, 480, "avc1", 30};
    const UploadJob segment = UploadJob::Segment{id, 0, 4.0};
    // A 301 or 302 turns only a POST into a GET, so the create and the finish change while the
    // init segment's PUT and the delete do not. A 303 turns even a PUT into a GET. A 307 or 308
    // changes nothing, whether the body comes from memory or from a file.
    const std::vector<Case> cases = {
        {create, UploadBody::none(), 301, "GET", false},
        {UploadJob::Finish{id, 3}, UploadBody::none(), 302, "GET", false},
        {segment, UploadBody::data(bytesOf(7, 's')), 303, "GET", false},
        {create, UploadBody::none(), 307, "POST", true},
        {segment, UploadBody::data(bytesOf(7, 's')), 308, "PUT", true},
        {segment, UploadBody::file(payloadFile), 307, "PUT", true},
        {UploadJob::InitSegment{id}, UploadBody::data(bytesOf(5, 'i')), 301, "PUT", true},
        {UploadJob::Delete{id}, UploadBody::none(), 302, "DELETE", false},
    };
    for (const Case& c : cases) {
        const std::string name = c.job.label() + " " + std::to_string(c.status);
        home.clearReceived();
        // The location is a bare path with a query, so the client has to resolve it against home's
        // address and pass the query on.
        home.script("*", "api/.*", redirect(c.status, "/moved/here?x=1"));
        home.script("*", "moved/here", {200, "{}"});
        const auto failure = client.send(c.job, c.body);
        EXPECT_FALSE(failure) << name << ": " << (failure ? failure->description() : "");

        const std::vector<Request> requests = home.received();
        // Stops the test here if the count is wrong, because the two requests are read by index
        // next.
        ASSERT_EQ(requests.size(), 2u) << name;
        const Request& first = requests[0];
        const Request& moved = requests[1];
        EXPECT_EQ(moved.path, "/moved/here") << name;
        EXPECT_EQ(moved.query.at("x"), "1") << name;
        EXPECT_EQ(moved.method, c.method) << name;
        EXPECT_EQ(header(moved, "authorization"), "Bearer " + token) << name;  // the same origin
        if (c.bodyKept) {
            EXPECT_EQ(moved.body, first.body) << name;
            // Two empty bodies would also be equal, so this makes sure that there was something to
            // keep.
            EXPECT_FALSE(moved.body.empty()) << name;
            EXPECT_EQ(header(moved, "content-type"), header(first, "content-type")) << name;
            EXPECT_EQ(header(moved, "x-segment-duration"), header(first, "x-segment-duration")) << name;
        } else {
            EXPECT_EQ(moved.body, "") << name;
            EXPECT_EQ(header(moved, "content-type"), std::nullopt) << name;
        }
    }
}

TEST_F(Redirects, TheTokenStaysWithItsOrigin)
{
    const CorvandelClient client(home.baseUrl(), token);
    // The second address leads to the very same server and port as home. Only the host name is
    // spelled differently, and that alone makes it another origin.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"another port", elsewhere.baseUrl() + "/moved/here"},
        {"another host name", "http://localhost:" + std::to_string(home.port()) + "/moved/here"},
    };
    for (const auto& [name, location] : cases) {
        // The redirect ends at elsewhere in one case and at home in the other, so both are given
        // the answer and both logs start empty.
        for (LocalService* service : {&home, &elsewhere}) {
            service->clearReceived();
            service->script("*", "moved/here", {200, "{}"});
        }
        home.script("PUT", "api/.*", redirect(307, location));
        const auto failure = client.send(UploadJob::Segment{id, 0, 4.0}, UploadBody::data(bytesOf(9, 'x')));
        EXPECT_FALSE(failure) << name << ": " << (failure ? failure->description() : "");

        // Home's requests come first, so all[0] is the original request in both cases. The
        // redirected one is all[1], whether it came from elsewhere's log or is home's second.
        std::vector<Request> all = home.received();
        for (const Request& request : elsewhere.received())
            all.push_back(request);
        ASSERT_EQ(all.size(), 2u) << name;
        EXPECT_EQ(header(all[0], "authorization"), "Bearer " + token) << name;
        EXPECT_EQ(all[1].path, "/moved/here") << name;
        EXPECT_EQ(all[1].method, "PUT") << name;
        EXPECT_EQ(all[1].body, std::string(9, 'x')) << name;
        // The method and body crossed to the other origin as a 307 demands, but the header with
        // the token did not.
        EXPECT_EQ(header(all[1], "authorization"), std::nullopt) << name;
        // One of the two services never used its answer in this round, so what is left over is
        // removed before the next.
        home.clearScripts();
        elsewhere.clearScripts();
    }
}

TEST_F(Redirects, LimitsAndAddressesThatAreNotFollowed)
{
    const CorvandelClient client(home.baseUrl(), token);
    const UploadJob segment = UploadJob::Segment{id, 0, 4.0};
    struct Case {
        std::string name;
        LocalService::Answer answer;
        // Counts the original request too: the loop is 1 + 5 redirects = 6, and an address that is
        // not followed leaves just 1.
        std::size_t requests;
        UploadFailure::Kind kind;
    };
    const std::vector<Case> cases = {
        // A loop ends after five redirects and keeps the job for a retry.
        {"loop", redirect(302, "/api/again"), 6, UploadFailure::Kind::transient},
        {"not a web address", redirect(307, "file:///etc/passwd"), 1, UploadFailure::Kind::transient},
        {"no location", {302, ""}, 1, UploadFailure::Kind::permanent},
    };
    for (const Case& c : cases) {
        home.clearReceived();
        // The pattern matches every path and the answer never runs out, so the target of the loop
        // redirects again until the client gives up.
        home.script("*", ".*", c.answer, -1);
        const auto failure = client.send(segment, UploadBody::data(bytesOf(3)));
        ASSERT_TRUE(failure) << c.name;
        EXPECT_EQ(failure->kind(), c.kind) << c.name << ": " << failure->description();
        EXPECT_EQ(home.received().size(), c.requests) << c.name;
        home.clearScripts();
    }
}

TEST_F(Redirects, AccountRequestsFollowToo)
{
    // The token exchange keeps its body on a 308; the connection check follows a 301.
    home.script("POST", "api/auth/device/token", redirect(308, "/v2/token"));
    home.script("POST", "v2/token", {200, R"({"token":"t2","user":{"id":"u1"}})"});
    // Has no token yet, as the exchange is what obtains one; the redirected request must not carry
    // an authorization header either.
    const CorvandelClient anonymous(home.baseUrl(), "");
    // The answer holds only a token and a user id, so the account's other two fields stay empty.
    EXPECT_EQ(anonymous.redeem("code-1", "verifier-1"), (CorvandelClient::Account{"t2", "u1", {}, {}}));
    const std::vector<Request> exchange = home.received();
    ASSERT_EQ(exchange.size(), 2u);
    EXPECT_EQ(exchange[1].method, "POST");
    EXPECT_EQ(exchange[1].body, exchange[0].body);
    EXPECT_EQ(header(exchange[1], "authorization"), std::nullopt);

    home.clearReceived();
    home.script("GET", "api/recordings", redirect(301, "/v2/recordings"));
    home.script("GET", "v2/recordings", {200, "{}"});
    EXPECT_NO_THROW(CorvandelClient(home.baseUrl(), token).verify());
    // Two requests show that the check went on to the new address, and did not simply take the 301
    // for a success.
    EXPECT_EQ(home.received().size(), 2u);
}

}  // namespace
}  // namespace corvandel::testing
