// The client's rules that need no network: recording ids, path encoding and addresses.
#include "QueueFixture.h"
#include "core/upload/CorvandelClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sys/resource.h>
#include <unistd.h>

namespace corvandel {
namespace {

// Draws 500 ids and gathers the characters behind the prefix, so 500 times 20 random characters
// feed the set.
TEST(RecordingId, NewIdsHaveTheRequiredForm)
{
    std::set<char> seen;
    for (int i = 0; i < 500; ++i) {
        const std::string id = newRecordingId();
        ASSERT_EQ(id.size(), 24u);
        ASSERT_EQ(id.substr(0, 4), "rec_");
        ASSERT_TRUE(isValidRecordingId(id)) << id;
        // Starting 4 characters in leaves out the prefix. Its underscore would otherwise be a 63rd
        // member of the set and break the count below.
        seen.insert(id.begin() + 4, id.end());
    }
    // 10,000 draws from 62 characters: every one of them shows up.
    EXPECT_EQ(seen.size(), 62u);
}

TEST(RecordingId, AFailingRandomSourceFailsInsteadOfSpinning)
{
    // Bounds the retries from both sides: the source has to be asked at least once, and the
    // generator has to give up before the 100th call.
    int calls = 0;
    const auto failing = [&calls](unsigned char*, std::size_t) -> long {
        ++calls;
        return -1;
    };
    EXPECT_THROW(newRecordingId(failing), std::runtime_error);
    EXPECT_GT(calls, 0);
    EXPECT_LT(calls, 100);
    // Bytes that are always rejected (248 and above would favour some characters) count as failing.
    const auto useless = [](unsigned char* bytes, std::size_t count) -> long {
        // 0xff is 255. Since 4 times 62 is 248, bytes 0 to 247 spread evenly over the 62
        // characters, while taking 248 to 255 modulo 62 would make the first 8 characters
        // likelier.
        std::fill(bytes, bytes + count, 0xff);
        return static_cast<long>(count);
    };
    EXPECT_THROW(newRecordingId(useless), std::runtime_error);
    // A source that gives a few bytes at a time is fine.
    const auto trickle = [](unsigned char* bytes, std::size_t) -> long {
        // One byte is written whatever count is asked for, so the generator has to go on asking
        // until it has 20 characters and must not take a short answer for a failure.
        bytes[0] = 61;  // '9'
        return 1;
    };
    EXPECT_EQ(newRecordingId(trickle), "rec_99999999999999999999");
}

TEST(RecordingId, ValidationTable)
{
    // The rows with slashes, with a percent sign and with é are all 24 bytes long (é takes two in
    // UTF-8), so they are refused for their characters and not for their length.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"rec_abcdefghijKLMNOPQRS0", true},
        {"rec_abcdefghijKLMNOPQRS", false},    // 19 characters
        {"rec_abcdefghijKLMNOPQRS01", false},  // 21 characters
        {"REC_abcdefghijKLMNOPQRS0", false},
        {"rec_abcdefghij/../../x00", false},
        {"rec_abcdefghijKLMNOPQR%2", false},
        {"rec_abcdefghijKLMNOPQRé", false},
        {"", false},
    };
    for (const auto& [id, valid] : cases)
        EXPECT_EQ(isValidRecordingId(id), valid) << id;
}

TEST(RecordingId, PathSegmentsArePercentEncoded)
{
    EXPECT_EQ(percentEncodePathSegment("rec_AZaz09-._~"), "rec_AZaz09-._~");
    // Dots stay as they are, but both slashes become %2F, so the whole text remains one path
    // segment.
    EXPECT_EQ(percentEncodePathSegment("../a b/?#%"), "..%2Fa%20b%2F%3F%23%25");
    EXPECT_EQ(percentEncodePathSegment("é"), "%C3%A9");
}

TEST(AccountToken, OnlyABearerTokensFormIsTaken)
{
    // Pairs a token with the problem reported for it; std::nullopt means the token is taken. The
    // limit of 4096 is inclusive, and equals signs are taken at the end only. The row with a zero
    // byte passes its length of 8, because a plain literal would end at that byte and leave
    // "cvd_".
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"cvd_AbC-09._~+/", std::nullopt},
        {"cvd_abc==", std::nullopt},
        {std::string(4096, 'a'), std::nullopt},
        {std::string(4097, 'a'), "it is 4097 bytes long, more than 4096"},
        {"", "it is empty"},
        {"=abc", "it does not begin with a token character"},
        {"cvd_abc\r\nx-evil: 1", "it holds a line break"},
        {"cvd_abc\n", "it holds a line break"},
        {std::string("cvd_\0abc", 8), "it holds a control character"},
        {"cvd_\tabc", "it holds a control character"},
        {"cvd_tökén", "it holds a character outside ASCII"},
        {"cvd abc", "it holds a character a token cannot have"},
        {"cvd_a=b", "it holds a character a token cannot have"},
    };
    // Prints the size instead of the token, which may be thousands of characters long or hold
    // control characters.
    for (const auto& [token, problem] : cases)
        EXPECT_EQ(tokenProblem(token), problem) << token.size() << " bytes";
}

TEST(CorvandelClient, AddressesKeepTheBasePath)
{
    struct Case {
        std::string base;
        std::string path;
        std::string expected;
    };
    // Slashes at the end of the base are dropped, two of them as well as one, and exactly one is
    // put before the path. The base's own path stays, even where it ends in the word the added
    // path begins with: /api/v1 gives /api/v1/api/recordings.
    const std::vector<Case> cases = {
        {"http://127.0.0.1:47180", "api/recordings", "http://127.0.0.1:47180/api/recordings"},
        {"http://127.0.0.1:47180/", "api/recordings", "http://127.0.0.1:47180/api/recordings"},
        {"http://host:1/api/v1", "api/recordings", "http://host:1/api/v1/api/recordings"},
        {"http://host:1/api/v1/", "r/rec_x", "http://host:1/api/v1/r/rec_x"},
        {"https://example.test/a/b//", "api/auth/me", "https://example.test/a/b/api/auth/me"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CorvandelClient(c.base, "t").urlFor(c.path), c.expected) << c.base;

    const CorvandelClient client("http://h:2/base", "t");
    EXPECT_EQ(client.editorUrl("rec_abcdefghijKLMNOPQRS0"), "http://h:2/base/r/rec_abcdefghijKLMNOPQRS0");
    EXPECT_EQ(client.libraryUrl(), "http://h:2/base");
    EXPECT_THROW(CorvandelClient("not an address", "t").urlFor("api"), TransportError);
}

TEST(CorvandelClient, InvalidRecordingIdIsRefusedWithoutARequest)
{
    // Port 9 (discard) on loopback: a request would fail as transient, not permanent.
    const CorvandelClient client("http://127.0.0.1:9", "t");
    // The kind tells whether the id was checked first: a request to this port would come back as
    // transient, as the next test shows.
    const auto failure = client.send(UploadJob::Delete{"rec_../../etc/passwd00"}, UploadBody::none());
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), UploadFailure::Kind::permanent);
    EXPECT_EQ(failure->description(), "Invalid recording id for delete");
    // The same refusal reaches the caller in two ways: send returns the failure, rename throws it.
    EXPECT_THROW(client.rename("bad id", "x"), UploadFailure);
}

TEST(CorvandelClient, NoServiceIsATransientFailure)
{
    const CorvandelClient client("http://127.0.0.1:9", "t");
    // The id has the valid form here, so the job passes the id check and the connection itself
    // fails.
    const auto failure = client.send(UploadJob::Delete{"rec_abcdefghijKLMNOPQRS0"}, UploadBody::none());
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), UploadFailure::Kind::transient);
    EXPECT_FALSE(failure->description().empty());
    EXPECT_THROW(client.verify(), TransportError);
    // Signing out must succeed for the caller even when the service cannot be reached, unlike
    // verify above.
    EXPECT_NO_THROW(client.signOut());
}

// Fills every free descriptor below a lowered limit while alive, so that the next open fails with
// "too many open files"; restores both on destruction.
class DescriptorsExhausted {
public:
    DescriptorsExhausted()
    {
        // The old limits are kept whole, because the destructor puts them back unchanged.
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        // A low soft limit keeps the loop below short: it ends after at most 256 opens. The hard
        // limit stays as it was, so the soft one can be raised again without privileges.
        lowered.rlim_cur = 256;
        setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            held_.push_back(fd);
    }
    ~DescriptorsExhausted()
    {
        for (int fd : held_)
            ::close(fd);
        setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    std::vector<int> held_;
};

TEST(CorvandelClient, SpooledPayloadThatCannotBeOpened)
{
    testing::TemporaryFolder folder;
    const auto payload = folder.path() / "000000000001.bin";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // anything reads the file.
    std::ofstream(payload) << "bytes";
    std::filesystem::create_symlink(payload, folder.path() / "link.bin");
    // Port 9 (discard) on loopback: a payload that opens fails later, as an unreachable service.
    const CorvandelClient client("http://127.0.0.1:9", "t");
    const UploadJob job = UploadJob::Segment{"rec_abcdefghijKLMNOPQRS0", 0, 4.0};

    struct Case {
        std::string name;
        std::filesystem::path file;
        bool exhausted;
        UploadFailure::Kind kind;
        std::string text;  // empty: any text
    };
    // The link points at the readable payload and is still refused, so the check is on the path's
    // own type and not on its target. Running out of descriptors is transient because the file
    // itself is fine and a later try can work. The last row is the control: the payload opens, and
    // the failure comes from the network.
    const std::vector<Case> cases = {
        {"missing", folder.path() / "gone.bin", false, UploadFailure::Kind::permanent,
            "The spooled payload of segment 0 is missing"},
        {"symbolic link", folder.path() / "link.bin", false, UploadFailure::Kind::permanent,
            "The spooled payload of segment 0 is not a regular file"},
        {"folder", folder.path(), false, UploadFailure::Kind::permanent,
            "The spooled payload of segment 0 is not a regular file"},
        {"too many open files", payload, true, UploadFailure::Kind::transient,
            "The spooled payload of segment 0 could not be opened: Too many open files"},
        {"readable", payload, false, UploadFailure::Kind::transient, ""},
    };
    for (const Case& c : cases) {
        std::optional<UploadFailure> failure;
        if (c.exhausted) {
            // Lives for this block only, so the descriptors are free again before the assertions
            // below run and print.
            DescriptorsExhausted exhausted;
            failure = client.send(job, UploadBody::file(c.file));
        } else {
            failure = client.send(job, UploadBody::file(c.file));
        }
        // Stops the test here when there is no failure, because the lines below dereference the
        // optional.
        ASSERT_TRUE(failure) << c.name;
        EXPECT_EQ(failure->kind(), c.kind) << c.name << ": " << failure->description();
        if (!c.text.empty()) {
            EXPECT_EQ(failure->description(), c.text) << c.name;
        }
    }
}

}  // namespace
}  // namespace corvandel
