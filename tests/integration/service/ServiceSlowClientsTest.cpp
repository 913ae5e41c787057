// The local service under slow clients: an answer taken too slowly, requests pipelined by a
// client that reads none of the answers, and crowds of hostile connections held open at once
// (clients that drip a request's head a line or a byte at a time and come back when dropped,
// clients that pipeline requests and take the answers a byte a second, more kept-alive clients than
// the service has places, strangers and another account sending bodies slowly). Fresh requests
// must still be answered promptly and uploads stored, the service's memory (its own, read from
// /proc) must stay bounded, and it must drop every one of them.

#include "HttpFetch.h"
#include "Process.h"
#include "ServiceProcess.h"
#include "TemporaryFolder.h"
#include "core/upload/CorvandelClient.h"
#include "service/LocalService.h"
#include "service/ServiceText.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace corvandel {
namespace {

using nlohmann::json;
using testing::connectLoopback;
using testing::httpFetch;
using testing::ServiceProcess;
using testing::statusKilobytes;
using testing::TemporaryFolder;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::string kId = "rec_ABCDEFGHIJabcdefghij";

TEST(ServiceSlowClients, answersTakenTooSlowlyEndTheirConnections)
{
    TemporaryFolder folder;
    LocalService::Options options{.dataDir = folder.path() / "data"};
    options.requestHeadTimeout = std::chrono::milliseconds(1000);
    options.minimumBodyBytesPerSecond = 1024 * 1024;
    LocalService service(options);
    service.start();
    const std::string token = service.createAccount("ada@example.com", "Ada");
    auto headers = [&](const std::string& type) {
        return std::map<std::string, std::string>{
            {"authorization", "Bearer " + token}, {"content-type", type}, {"x-segment-duration", "4.0"}};
    };
    const std::string recording = service.baseUrl() + "/api/recordings/" + kId;
    ASSERT_EQ(httpFetch("POST", service.baseUrl() + "/api/recordings", headers("application/json"),
                  json{{"id", kId}, {"title", "T"}, {"width", 2}, {"height", 2}, {"codecs", "avc1"}}.dump())
                  .status,
        201);
    ASSERT_EQ(httpFetch("PUT", recording + "/init", headers("video/mp4"), "INIT").status, 200);
    // Far more than the socket buffers of both ends hold, so that most of it waits for the reader.
    constexpr std::size_t segmentBytes = 32 << 20;
    ASSERT_EQ(httpFetch("PUT", recording + "/segments/0", headers("video/iso.segment"), std::string(segmentBytes, 's'))
                  .status,
        200);

    struct Case {
        std::string what;
        std::size_t bytesPerSecond;  // 0: all that has come, at once
        bool wholeAnswer;
    };
    const std::vector<Case> cases = {
        {"a reader that takes 70 bytes a second, in bursts", 70, false},
        {"a reader that takes what comes", 0, true},
    };
    for (const Case& c : cases) {
        const int fd = connectLoopback(service.port());
        ASSERT_GE(fd, 0);
        const std::string request = "GET /r/" + kId +
            "/video.mp4 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(service.port()) +
            "\r\nConnection: close\r\n\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        std::size_t received = 0;
        bool ended = false;
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::vector<char> buffer(1 << 16);
        while (!ended && std::chrono::steady_clock::now() < giveUp) {
            if (c.bytesPerSecond == 0) {
                const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
                ended = got <= 0;
                received += got > 0 ? static_cast<std::size_t>(got) : 0;
                continue;
            }
            // The end shows before what is still queued to be read.
            pollfd poller{fd, POLLRDHUP, 0};
            ended = ::poll(&poller, 1, 0) > 0 && (poller.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
            const ssize_t got = ended ? 0 : ::recv(fd, buffer.data(), c.bytesPerSecond, MSG_DONTWAIT);
            received += got > 0 ? static_cast<std::size_t>(got) : 0;
            if (!ended)
                std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        ::close(fd);
        EXPECT_TRUE(ended) << c.what;
        if (c.wholeAnswer)
            EXPECT_GT(received, segmentBytes + 4) << c.what;
        else
            EXPECT_LT(received, 4096u) << c.what;
    }
}

TEST(ServiceSlowClients, aClientThatPipelinesRequestsIsAnsweredOnlyAsFastAsItReads)
{
    TemporaryFolder folder;
    LocalService service({.dataDir = folder.path() / "data", .keepReceived = true});
    service.start();
    // Its small receive buffer takes two of the answers; the rest would wait on the service's side.
    const int fd = connectLoopback(service.port(), 4096);
    ASSERT_GE(fd, 0);
    constexpr int pipelined = 200;
    std::string requests;
    for (int i = 0; i < pipelined; ++i) {
        requests += "GET /connect/linux?challenge=" + std::string(43, 'c') + "&state=s" + std::to_string(i) +
            " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(service.port()) + "\r\n\r\n";
    }
    ASSERT_EQ(::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL), static_cast<ssize_t>(requests.size()));
    // It reads nothing: the service stops at the answer it cannot send, and drops it when that is overdue.
    bool ended = false;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ended && std::chrono::steady_clock::now() < giveUp) {
        pollfd poller{fd, POLLRDHUP, 0};
        ended = ::poll(&poller, 1, 100) > 0 && (poller.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }
    ::close(fd);
    EXPECT_TRUE(ended);
    const auto log = service.received();
    const auto answered = std::count_if(
        log.begin(), log.end(), [](const LocalService::Request& request) { return request.path == "/connect/linux"; });
    EXPECT_GE(answered, 1);
    EXPECT_LE(answered, 8) << "of " << pipelined << " pipelined requests";
}

// The open file limit of this process raised as far as it may go; what it is then.
rlim_t raiseOpenFileLimit()
{
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    getrlimit(RLIMIT_NOFILE, &files);
    return files.rlim_cur;
}

// What each member of a hostile crowd does on its connection: it sends `start` at once, then
// `piece` bytes of `more` (over and over) every `every`, the first time `quietFirst` later, and reads
// `reads` bytes every `every` (all there is as it comes: kAll). Members connect again `comeBack`
// after the service drops them (at once: 0), until the crowd is told to stop.
struct Behaviour {
    static constexpr std::size_t kAll = static_cast<std::size_t>(-1);
    std::string start;
    std::string more{};
    std::size_t piece = 0;
    milliseconds every{500};
    std::size_t reads = 0;
    int receiveBufferBytes = 0;  // 0: the system's
    milliseconds comeBack{0};
    milliseconds quietFirst{0};
};

std::string hostLine(int port)
{
    return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
}

// Sends a request's head a line every half second and never ends it.
Behaviour headerLineDripper(int port)
{
    return {"GET /api/recordings HTTP/1.1\r\n" + hostLine(port), "X-Drip: 1\r\n", 11};
}

// Sends a request's head a byte every 4 s; dropped, it comes back when its next byte is due.
Behaviour headerByteDripper(int port)
{
    const std::string head = "GET /api/recordings HTTP/1.1\r\n" + hostLine(port) + "X-Drip: 1\r\n";
    return {head.substr(0, 1), head.substr(1), 1, milliseconds(4000), 0, 0, milliseconds(4000)};
}

// Pipelines requests for the connect page and takes the answers a byte a second; its small receive
// buffer keeps what the system holds for it small too.
Behaviour slowReader(int port)
{
    std::string requests;
    for (int i = 0; i < 20; ++i) {
        requests += "GET /connect/linux?challenge=" + std::string(43, 'c') + "&state=s" + std::to_string(i) +
            " HTTP/1.1\r\n" + hostLine(port) + "\r\n";
    }
    return {requests, "", 0, milliseconds(1000), 1, 4096};
}

// Asks for a page every 1.5 s on a kept-alive connection, and reads the answers; its connection
// ended, it opens another for its next request.
Behaviour keptAliveClient(int port)
{
    const std::string request = "GET /r/" + kId + " HTTP/1.1\r\n" + hostLine(port) + "\r\n";
    return {request, request, request.size(), milliseconds(1500), Behaviour::kAll, 0, milliseconds(1500)};
}

// Sends `head`, then its body at `bytesPerSecond`, in tenths of a second.
Behaviour slowBody(const std::string& head, std::size_t bytesPerSecond)
{
    return {head, std::string(64 * 1024, 'x'), bytesPerSecond / 10, milliseconds(100)};
}

// Asks for the connect page (its escaped parameters make a large answer) and never reads; its
// small receive buffer leaves most of the answer waiting on the service's side.
Behaviour neverReader(int port)
{
    auto repeated = [](const std::string& text, int times) {
        std::string out;
        for (int i = 0; i < times; ++i)
            out += text;
        return out;
    };
    const std::string query = "challenge=" + std::string(43, 'c') + "&state=" + repeated("%22", 500) +
        "&device=" + repeated("%3C", 250) + "&app=corvandel";
    return {
        "GET /connect/linux?" + query + " HTTP/1.1\r\n" + hostLine(port) + "\r\n", "", 0, milliseconds(1000), 0, 2048};
}

// Sends a request with 8 KB of headers and 300 requests for the connect page behind it at once,
// takes every answer as it comes, and comes back at once when dropped.
Behaviour pipeliner(int port)
{
    std::string requests =
        "GET /r/" + kId + " HTTP/1.1\r\n" + hostLine(port) + "X-Filler: " + std::string(8000, 'f') + "\r\n\r\n";
    for (int i = 0; i < 300; ++i) {
        requests += "GET /connect/linux?challenge=" + std::string(43, 'c') + "&state=p" + std::to_string(i) +
            " HTTP/1.1\r\n" + hostLine(port) + "\r\n";
    }
    return {requests, "", 0, milliseconds(1000), Behaviour::kAll};
}

// Hostile clients, all on one thread of their own, driven by epoll.
class HostileCrowd {
public:
    HostileCrowd(int port, const std::vector<std::pair<Behaviour, int>>& groups)
        : port_(port)
        , epoll_(::epoll_create1(EPOLL_CLOEXEC))
    {
        for (const auto& [behaviour, count] : groups) {
            behaviours_.push_back(behaviour);
            for (int i = 0; i < count; ++i)
                clients_.push_back(Client{behaviours_.size() - 1});
        }
        thread_ = std::thread([this] { run(); });
    }
    ~HostileCrowd()
    {
        stop_ = true;
        thread_.join();
        for (const Client& client : clients_) {
            if (client.fd >= 0)
                ::close(client.fd);
        }
        ::close(epoll_);
    }
    HostileCrowd(const HostileCrowd&) = delete;
    HostileCrowd& operator=(const HostileCrowd&) = delete;

    static std::size_t size(const std::vector<std::pair<Behaviour, int>>& groups)
    {
        std::size_t total = 0;
        for (const auto& group : groups)
            total += static_cast<std::size_t>(group.second);
        return total;
    }

    // Whether every client has connected at least once, within `limit`.
    bool allConnectedWithin(std::chrono::seconds limit) const
    {
        return waitFor(limit, [this] { return connectedOnce_.load() == clients_.size(); });
    }
    // Falls silent and stops coming back; whether the service then drops every client within `limit`.
    bool allDroppedWithin(std::chrono::seconds limit)
    {
        silent_ = true;
        return waitFor(limit, [this] { return open_.load() == 0; });
    }
    int drops() const { return drops_.load(); }

private:
    struct Client {
        std::size_t behaviour;
        bool connected = false;
        int fd = -1;
        std::size_t sent = 0;  // of `more`, over and over
        Clock::time_point next{};
    };

    template <typename Condition> static bool waitFor(std::chrono::seconds limit, Condition condition)
    {
        const auto giveUp = Clock::now() + limit;
        while (!condition() && Clock::now() < giveUp)
            std::this_thread::sleep_for(milliseconds(100));
        return condition();
    }

    void run()
    {
        std::vector<epoll_event> events(1024);
        std::vector<char> buffer(64 * 1024);
        auto tick = Clock::now();
        while (!stop_) {
            if (Clock::now() >= tick) {
                tick = Clock::now() + milliseconds(50);
                for (Client& client : clients_) {
                    if (client.fd < 0) {
                        if (!client.connected || (!silent_ && Clock::now() >= client.next))
                            open(client);
                    } else if (!silent_ && Clock::now() >= client.next) {
                        act(client, buffer);
                    }
                }
            }
            const auto wait = std::chrono::duration_cast<milliseconds>(tick - Clock::now()).count();
            const int ready = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()),
                static_cast<int>(std::clamp<long long>(wait, 0, 50)));
            for (int i = 0; i < ready; ++i) {
                Client& client = clients_[events[i].data.u64];
                if (client.fd < 0)
                    continue;
                bool ended = (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
                if ((events[i].events & EPOLLIN) != 0 && behaviours_[client.behaviour].reads == Behaviour::kAll) {
                    ssize_t got;
                    while ((got = ::recv(client.fd, buffer.data(), buffer.size(), MSG_DONTWAIT)) > 0) { }
                    ended = ended || got == 0;
                }
                if (ended)
                    drop(client);
            }
        }
    }

    // Its next piece sent, or read.
    void act(Client& client, std::vector<char>& buffer)
    {
        const Behaviour& behaviour = behaviours_[client.behaviour];
        client.next = Clock::now() + behaviour.every;
        if (behaviour.reads > 0 && behaviour.reads != Behaviour::kAll)
            (void)::recv(client.fd, buffer.data(), std::min(behaviour.reads, buffer.size()), MSG_DONTWAIT);
        for (std::size_t left = behaviour.piece; left > 0;) {
            const std::size_t at = client.sent % behaviour.more.size();
            const ssize_t sent = ::send(client.fd, behaviour.more.data() + at,
                std::min(left, behaviour.more.size() - at), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent <= 0)
                break;
            client.sent += static_cast<std::size_t>(sent);
            left -= static_cast<std::size_t>(sent);
        }
    }

    void open(Client& client)
    {
        const Behaviour& behaviour = behaviours_[client.behaviour];
        client.fd = connectLoopback(port_, behaviour.receiveBufferBytes);
        if (client.fd < 0)
            return;
        ::fcntl(client.fd, F_SETFL, ::fcntl(client.fd, F_GETFL) | O_NONBLOCK);
        epoll_event event{};
        event.events = EPOLLRDHUP | (behaviour.reads == Behaviour::kAll ? EPOLLIN : 0u);
        event.data.u64 = static_cast<std::uint64_t>(&client - clients_.data());
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, client.fd, &event);
        (void)::send(client.fd, behaviour.start.data(), behaviour.start.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        client.sent = 0;
        client.next = Clock::now() + behaviour.quietFirst + behaviour.every;
        if (!client.connected)
            ++connectedOnce_;
        client.connected = true;
        ++open_;
    }

    void drop(Client& client)
    {
        ::close(client.fd);  // also leaves the epoll set
        client.fd = -1;
        client.next = Clock::now() + behaviours_[client.behaviour].comeBack;
        --open_;
        ++drops_;
    }

    const int port_;
    const int epoll_;
    std::vector<Behaviour> behaviours_;
    std::vector<Client> clients_;  // the crowd's thread only, once it runs
    std::atomic<bool> stop_{false};
    std::atomic<bool> silent_{false};
    std::atomic<std::size_t> connectedOnce_{0};
    std::atomic<int> open_{0};
    std::atomic<int> drops_{0};
    std::thread thread_;
};

TEST(ServiceSlowClients, freshRequestsAreAnsweredPromptlyWhileCrowdsOfThemHoldConnections)
{
    struct Case {
        std::string what;
        std::vector<std::pair<Behaviour (*)(int port), int>> crowd;  // how each behaves, how many
    };
    const std::vector<Case> cases = {
        {"slow readers of pipelined answers", {{slowReader, 260}}},
        {"header drippers that come back when dropped", {{headerLineDripper, 600}}},
        {"a thousand of each", {{headerLineDripper, 1000}, {slowReader, 1000}}},
        // More than the service has places for: newcomers take the places of the idle ones.
        {"kept-alive clients that ask every 1.5 s", {{keptAliveClient, 4200}}},
        {"clients that pipeline hundreds of requests and read every answer", {{pipeliner, 250}}},
        {"header drippers of a byte every 4 s that come back when dropped", {{headerByteDripper, 5000}}},
    };
    const rlim_t files = raiseOpenFileLimit();
    for (const Case& c : cases) {
        TemporaryFolder folder;
        ServiceProcess service({CORVANDEL_SERVICE_PROGRAM, "--port", "0", "--data", (folder.path() / "data").string(),
            "--issue-token", "dev@localhost"});
        ASSERT_GT(service.port, 0);
        std::vector<std::pair<Behaviour, int>> groups;
        for (const auto& [behaviour, count] : c.crowd)
            groups.emplace_back(behaviour(service.port), count);
        ASSERT_GT(files, static_cast<rlim_t>(HostileCrowd::size(groups) + 64))
            << c.what << ": raise the open file limit";
        const long peakBefore = statusKilobytes(service.pid, "VmHWM");

        HostileCrowd crowd(service.port, groups);
        ASSERT_TRUE(crowd.allConnectedWithin(std::chrono::seconds(30))) << c.what;
        // Long enough for the drippers' heads to be overdue, and for them to come back, twice over.
        std::vector<milliseconds> waits;
        int unanswered = 0;
        for (const auto until = Clock::now() + std::chrono::seconds(12); Clock::now() < until;) {
            const auto asked = Clock::now();
            const int status = httpFetch("GET", service.base + "/api/recordings", service.bearer()).status;
            waits.push_back(std::chrono::duration_cast<milliseconds>(Clock::now() - asked));
            unanswered += status == 200 ? 0 : 1;
            std::this_thread::sleep_for(milliseconds(200));
        }
        const milliseconds longest = *std::max_element(waits.begin(), waits.end());
        EXPECT_EQ(unanswered, 0) << c.what;
        EXPECT_LT(longest, std::chrono::seconds(3))
            << c.what << ": the longest of " << waits.size() << " fresh requests took " << longest.count() << " ms";

        EXPECT_TRUE(crowd.allDroppedWithin(std::chrono::seconds(60))) << c.what;
        const long peak = statusKilobytes(service.pid, "VmHWM");
        EXPECT_LT(peak - peakBefore, 64 * 1024) << c.what << ": peak " << peak << " kB, before " << peakBefore;
        EXPECT_EQ(httpFetch("GET", service.base + "/api/recordings", service.bearer()).status, 200) << c.what;
    }
}

TEST(ServiceSlowClients, uploadsAreStoredBesideStrangersSlowBodiesAndAnotherAccountsSlowUploads)
{
    const rlim_t files = raiseOpenFileLimit();
    TemporaryFolder folder;
    LocalService service({.dataDir = folder.path() / "data"});
    service.start();
    const std::string ada = service.createAccount("ada@example.com", "Ada");
    const std::string bob = service.createAccount("bob@example.com", "Bob");
    const std::string host = hostLine(service.port());
    // Strangers post forms of 1 MiB to the connect page at 17 KiB/s, and Ada sends four segments of
    // the largest size at 32 KiB/s; each comes back when refused or dropped.
    const std::string form = "POST /connect/approve HTTP/1.1\r\n" + host +
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 1048576\r\n\r\n";
    const std::string segment = "PUT /api/recordings/rec_ADAadaADAadaADAada00/segments/0 HTTP/1.1\r\n" + host +
        "Authorization: Bearer " + ada +
        "\r\nContent-Type: video/iso.segment\r\nX-Segment-Duration: 4.0\r\nContent-Length: 67108864\r\n\r\n";
    const std::vector<std::pair<Behaviour, int>> groups = {
        {slowBody(form, 17 * 1024), 300}, {slowBody(segment, 32 * 1024), 4}};
    // Both ends of each connection are this process's.
    ASSERT_GT(files, static_cast<rlim_t>(2 * HostileCrowd::size(groups) + 64)) << "raise the open file limit";
    HostileCrowd crowd(service.port(), groups);
    ASSERT_TRUE(crowd.allConnectedWithin(std::chrono::seconds(30)));

    // Bob's program sends a segment of 1 MiB every 2 s meanwhile: each is stored.
    const CorvandelClient client(service.baseUrl(), bob);
    ASSERT_FALSE(client.send(UploadJob::Create{kId, "T", 2, 2, "avc1", std::nullopt}, UploadBody::none()));
    constexpr int segments = 6;
    for (int seq = 0; seq < segments; ++seq) {
        if (seq > 0)
            std::this_thread::sleep_for(std::chrono::seconds(2));
        const auto failure = client.send(UploadJob::Segment{kId, seq, 2.0},
            UploadBody::data(std::make_shared<const Bytes>(std::size_t{1} << 20, std::uint8_t{'s'})));
        EXPECT_FALSE(failure) << "segment " << seq << ": " << (failure ? failure->description() : "");
    }
    const auto recording = service.recording(kId);
    ASSERT_TRUE(recording);
    EXPECT_EQ(recording->segments.size(), static_cast<std::size_t>(segments));
    EXPECT_GT(crowd.drops(), 0);  // the crowd was refused, and came back
}

// The status line of the next answer on `fd`, its body read past; "" when none comes within 10 s.
std::string nextAnswer(int fd)
{
    std::string received;
    std::size_t headEnd = std::string::npos;
    std::size_t total = std::string::npos;
    std::vector<char> buffer(1 << 16);
    pollfd poller{fd, POLLIN, 0};
    while ((total == std::string::npos || received.size() < total) && ::poll(&poller, 1, 10'000) > 0) {
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got <= 0)
            return "";
        received.append(buffer.data(), static_cast<std::size_t>(got));
        if (headEnd == std::string::npos && (headEnd = received.find("\r\n\r\n")) != std::string::npos) {
            const std::size_t length = received.find("Content-Length: ");
            if (length == std::string::npos || length > headEnd)
                return "";
            total = headEnd + 4 + std::stoul(received.substr(length + 16, headEnd - length - 16));
        }
    }
    return total != std::string::npos && received.size() >= total ? received.substr(0, received.find("\r\n")) : "";
}

TEST(ServiceSlowClients, aKeptAliveConnectionOutlastsThePauseBetweenAProgramsUploads)
{
    TemporaryFolder folder;
    LocalService service({.dataDir = folder.path() / "data"});
    service.start();
    const int fd = connectLoopback(service.port());
    ASSERT_GE(fd, 0);
    const std::string request = "GET /r/" + kId + " HTTP/1.1\r\n" + hostLine(service.port()) + "\r\n";
    // A program that uploads a segment every few seconds finds its connection still open.
    for (int i = 0; i < 3; ++i) {
        if (i > 0)
            std::this_thread::sleep_for(std::chrono::seconds(4));
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size())) << i;
        EXPECT_EQ(nextAnswer(fd), "HTTP/1.1 404 Not Found") << "request " << i;
    }
    ::close(fd);
}

TEST(ServiceSlowClients, aServiceWithFewPlacesServesOthersBesideCrowdsThatWouldTakeThemAll)
{
    const rlim_t files = raiseOpenFileLimit();
    struct Case {
        std::string what;
        std::function<Behaviour(int port, const std::string& token)> behaviour;
    };
    const std::vector<Case> cases = {
        {"clients of the connect page that never read", [](int port, const std::string&) { return neverReader(port); }},
        {"clients that pipeline hundreds of requests", [](int port, const std::string&) { return pipeliner(port); }},
        // 32 KiB each, far inside the account's share of bytes, silent for 30 s after the head; a
        // refused one comes back a second later.
        {"one account's many small uploads",
            [](int port, const std::string& token) {
                return Behaviour{"PUT /api/recordings/rec_ADAadaADAadaADAada00/segments/0 HTTP/1.1\r\n" +
                        hostLine(port) + "Authorization: Bearer " + token +
                        "\r\nContent-Type: video/iso.segment\r\nX-Segment-Duration: 4.0\r\nContent-Length: "
                        "32768\r\n\r\n",
                    std::string(32 * 1024, 'x'), 1024, milliseconds(1000), 0, 0, milliseconds(1000),
                    milliseconds(30'000)};
            }},
    };
    for (const Case& c : cases) {
        TemporaryFolder folder;
        // As few places as a service started with an open file limit of 300 has.
        LocalService service({.dataDir = folder.path() / "data", .maxConnections = 172});
        service.start();
        const std::string ada = service.createAccount("ada@example.com", "Ada");
        const std::string bob = service.createAccount("bob@example.com", "Bob");
        const std::vector<std::pair<Behaviour, int>> groups = {{c.behaviour(service.port(), ada), 250}};
        ASSERT_GT(files, static_cast<rlim_t>(2 * HostileCrowd::size(groups) + 64)) << "raise the open file limit";
        HostileCrowd crowd(service.port(), groups);
        ASSERT_TRUE(crowd.allConnectedWithin(std::chrono::seconds(30))) << c.what;

        // Bob's program records meanwhile, and his browser asks for the list of recordings afresh:
        // each segment is stored, and nearly every list comes promptly.
        const CorvandelClient client(service.baseUrl(), bob);
        // Tried again, as the program does: the first try may meet the crowd as it first rushes in,
        // when every place has only just been taken.
        ASSERT_TRUE(testing::waitUntil(
            [&] {
                return !client.send(UploadJob::Create{kId, "T", 2, 2, "avc1", std::nullopt}, UploadBody::none());
            },
            20))
            << c.what << ": Bob could not create a recording";
        constexpr int rounds = 20;
        int prompt = 0;
        for (int seq = 0; seq < rounds; ++seq) {
            const auto asked = Clock::now();
            const int status =
                httpFetch("GET", service.baseUrl() + "/api/recordings", {{"authorization", "Bearer " + bob}}).status;
            prompt += status == 200 && Clock::now() - asked < std::chrono::seconds(3) ? 1 : 0;
            const auto failure = client.send(UploadJob::Segment{kId, seq, 2.0},
                UploadBody::data(std::make_shared<const Bytes>(std::size_t{256} << 10, std::uint8_t{'s'})));
            EXPECT_FALSE(failure) << c.what << ", segment " << seq << ": " << (failure ? failure->description() : "");
            std::this_thread::sleep_for(milliseconds(300));
        }
        EXPECT_GE(prompt, rounds * 9 / 10) << c.what;
        EXPECT_EQ(service.recording(kId)->segments.size(), static_cast<std::size_t>(rounds)) << c.what;
        EXPECT_GT(crowd.drops(), 0) << c.what << ": the crowd did not fill the service";
    }
}

TEST(ServiceSlowClients, signInsSucceedBesideStrangersSlowBodies)
{
    const rlim_t files = raiseOpenFileLimit();
    TemporaryFolder folder;
    LocalService service({.dataDir = folder.path() / "data"});
    service.start();
    // More strangers' forms of 64 KiB than their budget holds, silent for 4.5 s and then at
    // 17 KiB/s, each back as soon as it is refused or dropped.
    const std::string form = "POST /connect/approve HTTP/1.1\r\n" + hostLine(service.port()) +
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 65536\r\n\r\n";
    Behaviour stranger = slowBody(form, 17 * 1024);
    stranger.quietFirst = milliseconds(4500);
    const std::vector<std::pair<Behaviour, int>> groups = {{stranger, 70}};
    ASSERT_GT(files, static_cast<rlim_t>(2 * HostileCrowd::size(groups) + 64)) << "raise the open file limit";
    HostileCrowd crowd(service.port(), groups);
    ASSERT_TRUE(crowd.allConnectedWithin(std::chrono::seconds(30)));
    ASSERT_TRUE(testing::waitUntil([&] { return crowd.drops() > 0; })) << "the strangers did not fill their budget";

    const std::map<std::string, std::string> posted = {{"content-type", "application/x-www-form-urlencoded"}};
    constexpr int signIns = 20;
    int signedIn = 0;
    for (int i = 0; i < signIns; ++i) {
        const std::string verifier = std::string(42, 'v') + static_cast<char>('a' + i);
        const auto approved = httpFetch("POST", service.baseUrl() + "/connect/approve", posted,
            testing::formEncode({{"challenge", service::sha256Base64Url(verifier)}, {"state", "s"},
                {"email", "ada@example.com"}, {"name", "Ada"}, {"secret", service.approvalSecret()}}));
        const std::string code = testing::queryValue(testing::callbackAddress(approved), "code");
        const auto exchanged = httpFetch("POST", service.baseUrl() + "/api/auth/device/token",
            {{"content-type", "application/json"}}, json{{"code", code}, {"verifier", verifier}}.dump());
        EXPECT_EQ(approved.status, 200) << i;
        EXPECT_EQ(exchanged.status, 200) << i;
        signedIn += exchanged.status == 200 ? 1 : 0;
        std::this_thread::sleep_for(milliseconds(200));
    }
    EXPECT_EQ(signedIn, signIns);
}

}  // namespace
}  // namespace corvandel
