// corvandel-service as people leave it running, under hostile traffic from outside: compressed
// bodies, floods of large heads, addresses of tens of thousands of letters, slow clients, a second
// service on its port, a data folder that is not the person's own and another account's large
// recordings. Memory is the service process's own,
// read from /proc.

#include "HttpFetch.h"
#include "ServiceProcess.h"
#include "TemporaryFolder.h"
#include "service/ServiceServer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace corvandel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::connectLoopback;
using testing::httpFetch;
using testing::rawExchange;
using testing::ServiceProcess;
using testing::statusKilobytes;
using testing::TemporaryFolder;
using Clock = std::chrono::steady_clock;

// Four characters of prefix and twenty letters, the same length as the ids made up in the listing
// test. Only the compressed-body test creates this recording; elsewhere it is a well-formed id of
// nothing, so its page answers 404.
const std::string kId = "rec_ABCDEFGHIJabcdefghij";

// A file that can't be opened reads as an empty string, so a caller looking for a message in it
// fails its expectation and doesn't throw.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Appends the lowest byte first, as gzip's trailer wants: 0x01020304 becomes 04 03 02 01.
void appendLittleEndian(std::string& bytes, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

enum class Wrapper { gzip, zlib };

// `mebibytes` MiB of zeros compressed as HTTP's "gzip" or "deflate" coding, about 1 KB per MiB. Made
// from one compressed MiB repeated: after a full flush deflate starts afresh, so every MiB of zeros
// compresses to the same bytes, and the checksums are combined rather than computed over it all.
std::string compressedZeros(std::size_t mebibytes, Wrapper wrapper)
{
    // `out` is only a 64 KiB window that compress() empties into its result on each turn; it puts
    // no bound on the compressed size.
    std::vector<unsigned char> zeros(1 << 20), out(1 << 16);
    z_stream stream{};
    // Negative window bits give raw deflate, with no header or trailer of zlib's own. That lets
    // the same compressed bytes be put in either wrapper below.
    deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    // Both calls share `stream`, so their order matters: the flushed MiB first, then the finish,
    // after which the stream takes no more input.
    auto compress = [&](int flush) {
        std::string bytes;
        // Finishing adds no input: it yields just the closing block, which belongs at the end of
        // the data once.
        stream.next_in = flush == Z_FINISH ? nullptr : zeros.data();
        stream.avail_in = flush == Z_FINISH ? 0 : static_cast<uInt>(zeros.size());
        // An output buffer filled to the brim may mean that more is waiting, so deflate is called
        // again until it leaves some room.
        do {
            stream.next_out = out.data();
            stream.avail_out = static_cast<uInt>(out.size());
            deflate(&stream, flush);
            bytes.append(reinterpret_cast<char*>(out.data()), out.size() - stream.avail_out);
        } while (stream.avail_out == 0);
        return bytes;
    };
    // A full flush ends on a byte boundary and lets nothing later refer back past it. Without
    // both, copies of these bytes laid end to end would not be a valid stream.
    const std::string mebibyte = compress(Z_FULL_FLUSH);
    const std::string end = compress(Z_FINISH);
    deflateEnd(&stream);

    // The length of 10 is given because the gzip header holds NUL bytes; taken as a plain C string
    // it would stop at the first of them.
    std::string bytes = wrapper == Wrapper::gzip ? std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10) : "\x78\xda";
    for (std::size_t i = 0; i < mebibytes; ++i)
        bytes += mebibyte;
    bytes += end;
    // Each checksum begins at its own start value, 0 for CRC-32 and 1 for Adler-32. Both are of
    // the uncompressed bytes, not of the deflate output.
    const uLong crcOfOne = crc32(0, zeros.data(), static_cast<uInt>(zeros.size()));
    const uLong adlerOfOne = adler32(1, zeros.data(), static_cast<uInt>(zeros.size()));
    uLong crc = crcOfOne, adler = adlerOfOne;
    // Counts from 1 because crc and adler already cover the first MiB. `mebibytes` therefore has
    // to be at least 1. For 8, seven combinations follow, each told the length of the piece it
    // appends.
    for (std::size_t i = 1; i < mebibytes; ++i) {
        crc = crc32_combine(crc, crcOfOne, 1 << 20);
        adler = adler32_combine(adler, adlerOfOne, 1 << 20);
    }
    if (wrapper == Wrapper::gzip) {
        appendLittleEndian(bytes, static_cast<std::uint32_t>(crc));
        // Gzip keeps the uncompressed size modulo 2^32. 1024 MiB is 1,073,741,824, which still
        // fits in the 32 bits.
        appendLittleEndian(bytes, static_cast<std::uint32_t>(mebibytes << 20));
    } else {
        // Zlib's trailer is the Adler-32 with its highest byte first, the opposite order to
        // gzip's, and it carries no size.
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes.push_back(static_cast<char>((adler >> shift) & 0xff));
    }
    return bytes;
}

// Three things together show that a body was refused unexpanded: the 415 answer, a memory peak far
// below the body's expanded size, and a recording that still has no segment.
TEST(ServiceHostileTraffic, compressedBodiesAreRefusedBeforeTheyAreExpanded)
{
    // 1 GiB of zeros in about 1 MB, as "gzip" and as "deflate". Checked here, so that the service's
    // refusal is not that of a damaged body.
    const std::string gzip = compressedZeros(1024, Wrapper::gzip);
    const std::string deflate = compressedZeros(1024, Wrapper::zlib);
    ASSERT_LT(gzip.size(), 1'200'000u);
    // The same making, smaller, expands whole with its checksums right.
    for (const Wrapper wrapper : {Wrapper::gzip, Wrapper::zlib}) {
        std::string compressed = compressedZeros(8, wrapper);
        // One byte longer than the 8 MiB expected, so a stream that expands to too much would show
        // in total_out and not be cut off at the buffer's end.
        std::string expanded((8 << 20) + 1, '\1');
        z_stream stream{};
        // Adding 32 to the window bits makes inflate tell gzip from zlib by the header, so one
        // loop checks both wrappers.
        inflateInit2(&stream, 15 + 32);
        stream.next_in = reinterpret_cast<Bytef*>(compressed.data());
        stream.avail_in = static_cast<uInt>(compressed.size());
        stream.next_out = reinterpret_cast<Bytef*>(expanded.data());
        stream.avail_out = static_cast<uInt>(expanded.size());
        // With Z_FINISH, inflate reports Z_STREAM_END only when the whole stream fitted and its
        // trailer's checksum matched.
        EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
        EXPECT_EQ(stream.total_out, 8u << 20);
        inflateEnd(&stream);
    }

    TemporaryFolder folder;
    ServiceProcess service({CORVANDEL_SERVICE_PROGRAM, "--port", "0", "--data", (folder.path() / "data").string(),
        "--issue-token", "dev@localhost"});
    ASSERT_GT(service.port, 0);
    auto headers = service.bearer();
    headers["content-type"] = "application/json";
    // The recording has to exist before the segment is sent to it, or that upload could be turned
    // down for want of a recording and not for its coding.
    ASSERT_EQ(httpFetch("POST", service.base + "/api/recordings", headers,
                  json{{"id", kId}, {"title", "T"}, {"width", 2}, {"height", 2}, {"codecs", "avc1"}}.dump())
                  .status,
        201);
    // VmHWM is the highest resident size so far and does not fall when memory is freed, so a body
    // expanded and dropped again would still show. It is read after the recording is made, to
    // leave that work out of the comparison.
    const long peakBefore = statusKilobytes(service.pid, "VmHWM");
    ASSERT_GT(peakBefore, 0);

    const std::string host = "Host: 127.0.0.1:" + std::to_string(service.port) + "\r\n";
    // Builds the head alone. `body` is used for its length only, and each case appends the body
    // itself, so the two must be the same string.
    auto head = [&](const std::string& requestLine, const std::string& more, const std::string& coding,
                    const std::string& body) {
        return requestLine + " HTTP/1.1\r\n" + host + more + "Content-Encoding: " + coding +
            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    };
    const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
    const std::string segment =
        "Authorization: Bearer " + service.token + "\r\nContent-Type: video/iso.segment\r\nX-Segment-Duration: 4.0\r\n";
    struct Case {
        std::string what;
        std::string request;
    };
    // One case carries a token and two do not, so the refusal is checked both for strangers and
    // for an account that may upload.
    const std::vector<Case> cases = {
        {"gzip, cancelling a sign-in", head("POST /connect/cancel", form, "gzip", gzip) + gzip},
        {"deflate, exchanging a code", head("POST /api/auth/device/token", "", "deflate", deflate) + deflate},
        {"gzip, a segment with a token",
            head("PUT /api/recordings/" + kId + "/segments/0", segment, "gzip", gzip) + gzip},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rawExchange(service.port, c.request).statusLine, "HTTP/1.1 415 Unsupported Media Type") << c.what;
        // Each peak is compared with the same first reading, so the 64 MiB is an allowance for all
        // the cases together. Expanding even one body whole would take 1024 MiB.
        const long peak = statusKilobytes(service.pid, "VmHWM");
        EXPECT_LT(peak - peakBefore, 64 * 1024) << c.what << ": peak " << peak << " kB, before " << peakBefore;
    }
    const auto list = httpFetch("GET", service.base + "/api/recordings", service.bearer());
    ASSERT_EQ(list.status, 200);
    // A refused body must leave no trace: neither a segment counted in the listing nor a segments
    // folder on disk.
    EXPECT_EQ(json::parse(list.body).at("recordings").at(0).at("segments"), 0);
    EXPECT_FALSE(fs::exists(folder.path() / "data" / "recordings" / kId / "segments"));
}

// Sends the flood from several threads, waits for all of them, and compares the resident memory
// before and after. What counts here is what the service keeps afterwards, not its peak during the
// flood.
TEST(ServiceHostileTraffic, aFloodOfLargeHeadsLeavesItsMemoryAsItWas)
{
    TemporaryFolder folder;
    ServiceProcess service({CORVANDEL_SERVICE_PROGRAM, "--port", "0", "--data", (folder.path() / "data").string()});
    ASSERT_GT(service.port, 0);
    // VmRSS, unlike VmHWM, can go down again, so memory used for a request and given back is not
    // held against the service.
    const long residentBefore = statusKilobytes(service.pid, "VmRSS");
    ASSERT_GT(residentBefore, 0);

    // 60 KiB of headers in lines of 4 KiB; refused requests (no token) and served ones (a page) alike.
    std::string padding;
    // Each line comes to 4095 or 4096 bytes with its name and line end, and fifteen of them to
    // about 60 KiB. The letter changes from 'a' to 'o' along the way.
    for (int i = 0; i < 15; ++i)
        padding += "X-Padding-" + std::to_string(i) + ": " + std::string(4080, 'a' + i) + "\r\n";
    const std::string host = "Host: 127.0.0.1:" + std::to_string(service.port) + "\r\nConnection: close\r\n";
    const std::vector<std::string> heads = {
        "GET /api/recordings HTTP/1.1\r\n" + host + padding + "\r\n",
        "GET /r/" + kId + " HTTP/1.1\r\n" + host + padding + "\r\n",
    };
    // 4000 heads of about 60 KiB are some 234 MiB in all, more than twice the growth allowed at
    // the end, so a service that kept them would be noticed.
    constexpr int requests = 4000;
    constexpr int senders = 4;
    std::vector<std::thread> threads;
    // One counter per thread: each sender writes to its own element, so no lock is needed, and the
    // expectations are left to the main thread after the joins.
    std::vector<int> unanswered(senders, 0);
    for (int sender = 0; sender < senders; ++sender) {
        threads.emplace_back([&, sender] {
            // Sender 1 takes requests 1, 5, 9 and so on. As the step is even, i % 2 stays the same
            // within a thread: senders 0 and 2 send the refused head, 1 and 3 the page's.
            for (int i = sender; i < requests; i += senders) {
                const std::string status = rawExchange(service.port, heads[i % 2]).statusLine;
                if (status != "HTTP/1.1 401 Unauthorized" && status != "HTTP/1.1 404 Not Found")
                    ++unanswered[sender];
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int sender = 0; sender < senders; ++sender)
        EXPECT_EQ(unanswered[sender], 0) << sender;
    const long residentAfter = statusKilobytes(service.pid, "VmRSS");
    EXPECT_LT(residentAfter - residentBefore, 100 * 1024) << residentBefore << " kB → " << residentAfter << " kB";
}

// Each long address is followed by an ordinary request, so a case that brought the service down is
// named at once and the test stops there.
TEST(ServiceHostileTraffic, longAddressesAreAnsweredFromTheirHeadAndEndNothing)
{
    TemporaryFolder folder;
    ServiceProcess service({CORVANDEL_SERVICE_PROGRAM, "--port", "0", "--data", (folder.path() / "data").string(),
        "--issue-token", "dev@localhost"});
    ASSERT_GT(service.port, 0);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(service.port) + "\r\nConnection: close\r\n";
    const std::string token = "Authorization: Bearer " + service.token + "\r\n";
    // Holds the empty line that ends the head as well as the four bytes of body, so it has to come
    // last in whatever is passed as `more`.
    const std::string init = "Content-Type: video/mp4\r\nContent-Length: 4\r\n\r\nINIT";
    // Adds the closing empty line unless `more` contains INIT, which brings its own. A second one
    // would be taken for the start of the body.
    auto request = [&](const std::string& method, const std::string& target, const std::string& more) {
        return method + " " + target + " HTTP/1.1\r\n" + host + more +
            (more.find("INIT") == std::string::npos ? "\r\n" : "");
    };
    struct Case {
        std::string what;
        std::string request;
        std::string status;
    };
    std::vector<Case> cases;
    // Up to 60,000 letters the whole head is within its limit; a web page can make such a request.
    for (const std::size_t letters : {30'000, 60'000}) {
        const std::string name(letters, 'a');
        // The same total length, but cut into many path segments: 30,000 letters give 15,000
        // pieces of "a/". This tries matching by segment as well as one long name.
        const std::string pieces = [&] {
            std::string text;
            for (std::size_t i = 0; i < letters / 2; ++i)
                text += "a/";
            return text;
        }();
        const std::string of = " of " + std::to_string(letters) + " letters";
        const std::string tooLong = "HTTP/1.1 414 URI Too Long";
        // The uploads and API addresses are asked for with and without a token and expect 414 both
        // times: the length has to be judged before the token, or those without one would get 401.
        const std::vector<Case> forLength = {
            {"a recording's page" + of, request("GET", "/r/" + name, ""), tooLong},
            {"a recording's video" + of, request("GET", "/r/" + name + "/video.mp4", ""), tooLong},
            {"a connect page" + of, request("GET", "/connect/" + name + "?state=s", ""), tooLong},
            {"a recording" + of + " without a token", request("GET", "/api/recordings/" + name, ""), tooLong},
            {"a recording" + of + " with a token", request("GET", "/api/recordings/" + name, token), tooLong},
            {"an upload" + of + " without a token", request("PUT", "/api/recordings/" + name + "/init", init), tooLong},
            {"an upload" + of + " with a token", request("PUT", "/api/recordings/" + name + "/init", token + init),
                tooLong},
            {"a segment number" + of + " with a token",
                request("PUT", "/api/recordings/" + kId + "/segments/" + name, token + init), tooLong},
            {"pieces of a letter" + of, request("GET", "/r/" + pieces, ""), tooLong},
        };
        cases.insert(cases.end(), forLength.begin(), forLength.end());
    }
    // Below the limit, the routes answer them.
    const std::string name(8000, 'a');
    // With 8,000 letters the answers are the routes' own again: 404 for pages that don't exist,
    // 400 where a token is given but the name won't do as an id.
    const std::vector<Case> belowLimit = {
        {"a recording's page of 8,000 letters", request("GET", "/r/" + name, ""), "HTTP/1.1 404 Not Found"},
        {"a recording's video of 8,000 letters", request("GET", "/r/" + name + "/video.mp4", ""),
            "HTTP/1.1 404 Not Found"},
        {"an upload of 8,000 letters with a token", request("PUT", "/api/recordings/" + name + "/init", token + init),
            "HTTP/1.1 400 Bad Request"},
        {"a recording of 8,000 letters with a token", request("PATCH", "/api/recordings/" + name, token + init),
            "HTTP/1.1 400 Bad Request"},
    };
    cases.insert(cases.end(), belowLimit.begin(), belowLimit.end());
    for (const Case& c : cases) {
        EXPECT_EQ(rawExchange(service.port, c.request).statusLine, c.status) << c.what;
        ASSERT_EQ(httpFetch("GET", service.base + "/api/recordings", service.bearer()).status, 200)
            << "after " << c.what;
    }
}

// First walks through connecting with a browser's load of cookies, then measures the limit on
// heads to the byte.
TEST(ServiceHostileTraffic, headsWithinTheirLimitAreServedWhateverTheirLinesAndLargerOnesAre431)
{
    TemporaryFolder folder;
    ServiceProcess service({CORVANDEL_SERVICE_PROGRAM, "--port", "0", "--data", (folder.path() / "data").string()});
    ASSERT_GT(service.port, 0);

    // A browser sends every cookie of 127.0.0.1, whichever port set it, with each request.
    std::string cookies;
    // Stops at the first size of 12,000 or more: 58 cookies, 12,112 bytes. The text ends in "; ",
    // so the session cookie can be put straight after it.
    for (int i = 0; cookies.size() < 12'000; ++i)
        cookies += "site" + std::to_string(i) + "=" + std::string(200, 'c') + "; ";
    const std::string connect = service.base + "/connect/linux?challenge=" + std::string(43, 'c') + "&state=s";
    const auto approved = httpFetch("POST", service.base + "/connect/approve",
        {{"content-type", "application/x-www-form-urlencoded"}, {"cookie", cookies}},
        testing::formEncode({{"challenge", std::string(43, 'c')}, {"state", "s"}, {"email", "ada@example.com"},
            {"name", "Ada"}, {"secret", service.approvalSecret}}));
    ASSERT_EQ(approved.status, 200);
    // Keeps the name and value in front of the first ';'. The attributes after it are for the
    // browser and are not sent back in a Cookie header.
    const std::string session =
        approved.headers.at("set-cookie").substr(0, approved.headers.at("set-cookie").find(';'));
    EXPECT_EQ(httpFetch("GET", connect, {{"cookie", cookies}}).status, 200);
    EXPECT_EQ(httpFetch("GET", service.base + "/", {{"cookie", cookies + session}}).status, 200);

    // Heads of exactly the limit and one byte more, in lines of several sizes, after a short
    // request line and after a long one.
    const std::string notFound = "HTTP/1.1 404 Not Found";
    const std::string tooLarge = "HTTP/1.1 431 Request Header Fields Too Large";
    // Returns a GET head of exactly headBytes, closing empty line included. headBytes must leave
    // room for the request line, the two fixed headers and at least one padding line.
    auto head = [&](const std::string& target, std::size_t lineBytes, std::size_t headBytes) {
        std::string text = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(service.port) +
            "\r\nConnection: close\r\n";
        // Lines of lineBytes (100 at least), the last one taking what is left before the empty line.
        const std::size_t end = headBytes - 2;
        for (int i = 0; text.size() < end; ++i) {
            // A full line is taken only if at least 64 bytes remain after it, enough for the next
            // line's name and line end; otherwise the subtraction below would wrap round. With
            // lines of 100, 164 bytes left make lines of 100 and 64, while 163 make a single line.
            const std::size_t line = end - text.size() >= lineBytes + 64 ? lineBytes : end - text.size();
            const std::string name = "X-Padding-" + std::to_string(i) + ": ";
            text += name + std::string(line - name.size() - 2, static_cast<char>('a' + i % 26)) + "\r\n";
        }
        return text + "\r\n";
    };
    // Taken from the service itself, so the cases move with the limit if it is changed.
    const std::size_t limit = service::ServiceServer::headLimitBytes;
    struct Case {
        std::string target;
        std::size_t lineBytes;
        std::size_t headBytes;
        std::string status;
    };
    const std::string shortTarget = "/r/" + kId;
    const std::string longTarget = "/r/" + std::string(8000, 'a');
    // Each shape of head is tried at the limit and one byte above it, so the total alone must
    // decide, not the length of a line, their number or the request line.
    const std::vector<Case> cases = {
        {shortTarget, 100, limit, notFound},
        {shortTarget, 20'000, limit, notFound},
        {shortTarget, limit, limit, notFound},
        {longTarget, 20'000, limit, notFound},
        {shortTarget, 100, limit + 1, tooLarge},
        {shortTarget, 20'000, limit + 1, tooLarge},
        {shortTarget, limit, limit + 1, tooLarge},
        {longTarget, 20'000, limit + 1, tooLarge},
        {shortTarget, 20'000, 4 * limit, tooLarge},
    };
    for (const Case& c : cases) {
        const std::string text = head(c.target, c.lineBytes, c.headBytes);
        // The cases differ by a single byte, so a mistake in the builder would make the status
        // below meaningless.
        ASSERT_EQ(text.size(), c.headBytes);
        EXPECT_EQ(rawExchange(service.port, text).statusLine, c.status)
            << c.headBytes << " bytes in lines of " << c.lineBytes << " after a target of " << c.target.size();
    }
}

// A client that keeps a request coming a piece at a time, as slowly as it likes.
class SlowClient {
public:
    // headerLines leaves the head without its closing empty line; bodyBytes sends a complete head
    // and then one byte of the 1000 it announces. Both leave the service waiting.
    enum class Kind { headerLines, bodyBytes };
    // Connects and sends the opening piece at once. A failed connection is not reported here: fd_
    // stays negative, sends do nothing, and the test asks connected().
    SlowClient(int port, Kind kind)
        : kind_(kind)
        , fd_(connectLoopback(port))
    {
        const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
        if (kind == Kind::headerLines) {
            send("GET /api/recordings HTTP/1.1\r\n" + host);
        } else {
            send("POST /connect/cancel HTTP/1.1\r\n" + host +
                "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 1000\r\n\r\ns");
        }
    }
    ~SlowClient()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // The object owns its descriptor; a copy would close it a second time, perhaps after the
    // number had gone to another connection.
    SlowClient(const SlowClient&) = delete;
    SlowClient& operator=(const SlowClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    // One more header line, or nothing more for a body that stopped coming.
    void drip()
    {
        if (kind_ == Kind::headerLines)
            send("X-Drip: 1\r\n");
    }
    // Whether the service has ended the connection (whatever it answered first).
    bool ended()
    {
        // A client that never connected counts as ended too, which is why the test asserts
        // connected() for all of them beforehand.
        if (closed_ || fd_ < 0)
            return true;
        pollfd poller{fd_, POLLIN, 0};
        // A timeout of 0 makes this a look and not a wait, so one quiet client does not delay the
        // round. An answer such as an error page is read and dropped until the end of the
        // connection comes into view behind it.
        while (::poll(&poller, 1, 0) > 0) {
            char buffer[4096];
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            // 0 is an orderly close and a negative result an error such as a reset; either way the
            // connection is over.
            if (got <= 0) {
                closed_ = true;
                break;
            }
        }
        return closed_;
    }

private:
    void send(const std::string& text)
    {
        // MSG_NOSIGNAL turns writing to a closed connection into an error. Otherwise SIGPIPE would
        // end the whole test program, and here such writes are expected.
        if (fd_ >= 0 && ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) < 0)
            closed_ = true;
    }

    const Kind kind_;
    const int fd_;
    // Once set it stays set, whether a send or a read noticed the end, so later rounds can count
    // this client again without touching the socket.
    bool closed_ = false;
};

TEST(ServiceHostileTraffic, slowClientsDoNotHoldUpOthersAndLoseTheirConnections)
{
    TemporaryFolder folder;
    ServiceProcess service({CORVANDEL_SERVICE_PROGRAM, "--port", "0", "--data", (folder.path() / "data").string(),
        "--issue-token", "dev@localhost"});
    ASSERT_GT(service.port, 0);

    // Held by pointer because a SlowClient can be neither copied nor moved, which a growing vector
    // would need.
    std::vector<std::unique_ptr<SlowClient>> clients;
    for (int i = 0; i < 60; ++i) {
        clients.push_back(std::make_unique<SlowClient>(service.port, SlowClient::Kind::headerLines));
        clients.push_back(std::make_unique<SlowClient>(service.port, SlowClient::Kind::bodyBytes));
    }
    for (const auto& client : clients)
        ASSERT_TRUE(client->connected());
    for (const auto& client : clients)
        client->drip();

    // The time is taken while all 120 connections are open and unfinished; a service that gave
    // each one a waiting thread from a small pool would be late here.
    const auto asked = Clock::now();
    const auto answer = httpFetch("GET", service.base + "/api/recordings", service.bearer());
    const auto waited = Clock::now() - asked;
    EXPECT_EQ(answer.status, 200);
    EXPECT_LT(waited, std::chrono::seconds(3))
        << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";

    // Still dripping, each of them loses its connection once its head or body is overdue (the
    // service allows a few seconds).
    const auto deadline = Clock::now() + std::chrono::seconds(40);
    // Counted afresh in each round. Clients already ended still say so, so the sum does not lose
    // them.
    std::size_t ended = 0;
    while (Clock::now() < deadline) {
        ended = 0;
        for (const auto& client : clients) {
            if (client->ended())
                ++ended;
            else
                client->drip();
        }
        if (ended == clients.size())
            break;
        // Half a second between lines keeps the header clients from falling silent, so they have
        // to lose their connections for the total time taken and not for a long pause.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_EQ(ended, clients.size());
    EXPECT_EQ(httpFetch("GET", service.base + "/api/recordings", service.bearer()).status, 200);
}

// The second service gets a data folder of its own, so that the port is the only thing the two can
// quarrel over.
TEST(ServiceHostileTraffic, aSecondServiceOnTheSamePortDoesNotStart)
{
    TemporaryFolder folder;
    ServiceProcess first({CORVANDEL_SERVICE_PROGRAM, "--port", "0", "--data", (folder.path() / "first").string(),
        "--issue-token", "dev@localhost"});
    ASSERT_GT(first.port, 0);
    const fs::path errors = folder.path() / "second.err";
    ServiceProcess second({CORVANDEL_SERVICE_PROGRAM, "--port", std::to_string(first.port), "--data",
                              (folder.path() / "second").string()},
        {}, {}, errors);
    EXPECT_TRUE(second.lines.empty());
    EXPECT_EQ(second.waitForExit(std::chrono::seconds(20)), 1);
    EXPECT_NE(readFile(errors).find("127.0.0.1:" + std::to_string(first.port) + " is in use"), std::string::npos)
        << readFile(errors);

    // The second one's token would be refused by the first, and the other way round.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(httpFetch("GET", first.base + "/api/recordings", first.bearer()).status, 200) << i;
}

// Each case prepares a fresh folder and starts the service on it. A refusal must be exit code 1
// with its reason on standard error and no approval secret announced; the last case must start.
TEST(ServiceHostileTraffic, takesOnlyADataFolderAndSecretThatAreThePersonsOwn)
{
    const bool root = ::geteuid() == 0;
    // Only needs to differ from the user running the cases that use it, and those run as root
    // alone.
    constexpr uid_t someoneElse = 65534;
    const std::string planted = "plan-ted0-secr-et00";
    struct Case {
        std::string what;
        std::function<void(const fs::path& data)> prepare;  // for `data`, made 0700 with nothing in it
        std::map<std::string, std::string> environment;     // for a start without --data when not empty
        std::string problem;                                // on standard error; empty: it starts
        bool needsRoot = false;
    };
    // Cases with an environment start without --data, so the service has to work out the folder
    // itself; the others name it. Those marked as needing root change an owner and are passed over
    // for ordinary users.
    const std::vector<Case> cases = {
        {"no HOME", {}, {{"HOME", ""}, {"XDG_DATA_HOME", ""}}, "give one with --data DIR"},
        {"a relative HOME", {}, {{"HOME", "home"}, {"XDG_DATA_HOME", "data"}}, "give one with --data DIR"},
        {"a folder others can write to", [](const fs::path& data) { ::chmod(data.c_str(), 0777); }, {},
            "other users can write to the data folder"},
        {"a folder of another user", [&](const fs::path& data) { (void)::chown(data.c_str(), someoneElse, 0); }, {},
            "belongs to another user", true},
        {"a secret others can write to",
            [&](const fs::path& data) {
                // The unnamed stream is closed at the end of this statement, so the secret is on
                // disk before its permissions are changed.
                std::ofstream(data / "approval-secret") << planted << "\n";
                ::chmod((data / "approval-secret").c_str(), 0666);
            },
            {}, "can be written by other users"},
        {"a secret of another user",
            [&](const fs::path& data) {
                std::ofstream(data / "approval-secret") << planted << "\n";
                (void)::chown((data / "approval-secret").c_str(), someoneElse, 0);
            },
            {}, "belongs to another user", true},
        {"a secret that is a link",
            [&](const fs::path& data) {
                // The link's target lies outside the data folder and is an ordinary file with a
                // secret in it, so what is tested is the link and not a missing or empty file.
                std::ofstream(data.parent_path() / "elsewhere") << planted << "\n";
                fs::create_symlink(data.parent_path() / "elsewhere", data / "approval-secret");
            },
            {}, "symbolic link"},
        {"the person's own folder, open to reading", [](const fs::path& data) { ::chmod(data.c_str(), 0755); }, {}, ""},
    };
    for (const Case& c : cases) {
        if (c.needsRoot && !root)
            continue;  // only root can give a file to someone else
        TemporaryFolder folder;
        const fs::path data = folder.path() / "data";
        // The mode of a new directory depends on the umask, so it is set outright afterwards. A
        // group-writable start could make a case fail for a reason it isn't about.
        fs::create_directory(data);
        ::chmod(data.c_str(), 0700);
        // The environment cases have no preparation, and calling an empty std::function would
        // throw.
        if (c.prepare)
            c.prepare(data);
        std::vector<std::string> arguments = {CORVANDEL_SERVICE_PROGRAM, "--port", "0"};
        if (c.environment.empty())
            arguments.insert(arguments.end(), {"--data", data.string()});
        const fs::path errors = folder.path() / "errors";
        ServiceProcess service(arguments, c.environment, data, errors);
        if (!c.problem.empty()) {
            EXPECT_EQ(service.waitForExit(std::chrono::seconds(20)), 1) << c.what;
            EXPECT_NE(readFile(errors).find(c.problem), std::string::npos) << c.what << ": " << readFile(errors);
            EXPECT_EQ(service.approvalSecret, "") << c.what;
            // These names are where a relative HOME or XDG_DATA_HOME, or the usual place under a
            // home, would have appeared inside `data`. A refused start must not have created them.
            EXPECT_FALSE(fs::exists(data / "home")) << c.what;
            EXPECT_FALSE(fs::exists(data / "data")) << c.what;
            EXPECT_FALSE(fs::exists(data / ".local")) << c.what;
        } else {
            EXPECT_GT(service.port, 0) << c.what << ": " << readFile(errors);
            struct stat info { };
            ASSERT_EQ(::stat(data.c_str(), &info), 0);
            // The folder was handed over as 0755: reading by others is no ground for refusal, but
            // the service is expected to narrow it to 0700.
            EXPECT_EQ(info.st_mode & 0777, 0700u) << c.what;
            EXPECT_EQ(service.stop(), 0) << c.what;
        }
    }
}

// Fills the folder as one account, then lists as another and watches the peak. The titles are
// large so that copying them for the wrong account would stand out.
TEST(ServiceHostileTraffic, listingRecordingsLooksOnlyAtTheAskingAccounts)
{
    TemporaryFolder folder;
    const std::string data = (folder.path() / "data").string();
    // Twenty titles of 900 KiB are about 17.6 MiB, over twice the 8 MiB of growth allowed below.
    const std::string title(900 * 1024, 't');
    constexpr int largeRecordings = 20;
    {
        ServiceProcess owner(
            {CORVANDEL_SERVICE_PROGRAM, "--port", "0", "--data", data, "--issue-token", "owner@localhost"});
        ASSERT_GT(owner.port, 0);
        auto headers = owner.bearer();
        headers["content-type"] = "application/json";
        for (int i = 0; i < largeRecordings; ++i) {
            char id[32];
            // Padding to four digits keeps the ids at kId's length: 7 gives
            // rec_ABCDEFGHIJabcdef0007, 24 characters, which fits with its NUL.
            std::snprintf(id, sizeof id, "rec_ABCDEFGHIJabcdef%04d", i);
            const auto created = httpFetch("POST", owner.base + "/api/recordings", headers,
                json{{"id", id}, {"title", title}, {"width", 2}, {"height", 2}, {"codecs", "avc1"}}.dump());
            ASSERT_EQ(created.status, 201) << i;
        }
    }

    // Another account, with nothing of its own, after a restart: the large titles are on disk and
    // in the service's memory, but nothing of them is copied for this account.
    ServiceProcess other(
        {CORVANDEL_SERVICE_PROGRAM, "--port", "0", "--data", data, "--issue-token", "other@localhost"});
    ASSERT_GT(other.port, 0);
    // Read once the service has its port, so that what it took to start up with the large titles
    // falls before the comparison.
    const long peakBefore = statusKilobytes(other.pid, "VmHWM");
    for (int i = 0; i < 3; ++i) {
        const auto list = httpFetch("GET", other.base + "/api/recordings", other.bearer());
        ASSERT_EQ(list.status, 200);
        EXPECT_EQ(json::parse(list.body).at("recordings").size(), 0u);
        const auto library = httpFetch("GET", other.base + "/", other.bearer());
        EXPECT_EQ(library.status, 200);
        // The titles are nothing but 't', so five in a row would betray even a shortened one in
        // the page.
        EXPECT_EQ(library.body.find("ttttt"), std::string::npos);
    }
    const long peak = statusKilobytes(other.pid, "VmHWM");
    EXPECT_LT(peak - peakBefore, 8 * 1024) << "peak " << peak << " kB, before " << peakBefore;
}

}  // namespace
}  // namespace corvandel
