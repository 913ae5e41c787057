// The local service under slow clients: an answer taken too slowly, requests pipelined by a
// client that reads none of the answers, and crowds of hostile connections held open at once
// (clients that drip a request's head a line at a time and come back when dropped, clients that
// pipeline requests and take the answers a byte a second). Fresh requests must still be answered
// promptly, the service's memory (its own, read from /proc) must stay bounded, and it must drop
// every one of them.

#include "HttpFetch.h"
#include "ServiceProcess.h"
#include "TemporaryFolder.h"
#include "service/LocalService.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

// Hostile clients, all on one thread of their own. A dripper sends a request's head a line every
// half second and never ends it; a slow reader pipelines requests for the connect page and takes
// the answers a byte a second. Each connects again when the service drops it, until told to stop.
class HostileCrowd {
public:
    static constexpr int pipelinedRequests = 20;

    HostileCrowd(int port, int drippers, int slowReaders)
        : port_(port)
    {
        const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
        dripperStart_ = "GET /api/recordings HTTP/1.1\r\n" + host;
        for (int i = 0; i < pipelinedRequests; ++i)
            readerStart_ += "GET /connect/linux?challenge=" + std::string(43, 'c') + "&state=s" + std::to_string(i) +
                " HTTP/1.1\r\n" + host + "\r\n";
        clients_.resize(static_cast<std::size_t>(drippers + slowReaders));
        for (int i = drippers; i < drippers + slowReaders; ++i)
            clients_[static_cast<std::size_t>(i)].reader = true;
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
    }
    HostileCrowd(const HostileCrowd&) = delete;
    HostileCrowd& operator=(const HostileCrowd&) = delete;

    // Whether every client has connected at least once, within `limit`.
    bool allConnectedWithin(std::chrono::seconds limit) const
    {
        return waitFor(limit, [this] { return connectedOnce_.load() == clients_.size(); });
    }
    // Stops coming back; whether the service then drops every client within `limit`.
    bool allDroppedWithin(std::chrono::seconds limit)
    {
        reconnect_ = false;
        return waitFor(limit, [this] { return open_.load() == 0; });
    }
    int drops() const { return drops_.load(); }

private:
    struct Client {
        bool reader = false;
        bool connected = false;
        int fd = -1;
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
        std::vector<pollfd> pollers;
        while (!stop_) {
            const auto now = Clock::now();
            pollers.clear();
            for (Client& client : clients_) {
                if (client.fd < 0 && (reconnect_ || !client.connected))
                    open(client);
                pollers.push_back({client.fd, POLLRDHUP, 0});
            }
            ::poll(pollers.data(), pollers.size(), 50);
            for (std::size_t i = 0; i < clients_.size(); ++i) {
                Client& client = clients_[i];
                if (client.fd < 0)
                    continue;
                if ((pollers[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
                    ::close(client.fd);
                    client.fd = -1;
                    --open_;
                    ++drops_;
                } else if (now >= client.next) {
                    client.next = now + (client.reader ? milliseconds(1000) : milliseconds(500));
                    char byte;
                    if (client.reader)
                        (void)::recv(client.fd, &byte, 1, MSG_DONTWAIT);
                    else
                        (void)::send(client.fd, "X-Drip: 1\r\n", 11, MSG_NOSIGNAL | MSG_DONTWAIT);
                }
            }
        }
    }

    void open(Client& client)
    {
        // A reader's small receive buffer keeps what the system holds for it small too.
        client.fd = connectLoopback(port_, client.reader ? 4096 : 0);
        if (client.fd < 0)
            return;
        ::fcntl(client.fd, F_SETFL, ::fcntl(client.fd, F_GETFL) | O_NONBLOCK);
        const std::string& start = client.reader ? readerStart_ : dripperStart_;
        (void)::send(client.fd, start.data(), start.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        client.next = Clock::now() + milliseconds(500);
        if (!client.connected)
            ++connectedOnce_;
        client.connected = true;
        ++open_;
    }

    const int port_;
    std::string dripperStart_, readerStart_;
    std::vector<Client> clients_;  // the crowd's thread only, once it runs
    std::atomic<bool> stop_{false};
    std::atomic<bool> reconnect_{true};
    std::atomic<std::size_t> connectedOnce_{0};
    std::atomic<int> open_{0};
    std::atomic<int> drops_{0};
    std::thread thread_;
};

TEST(ServiceSlowClients, freshRequestsAreAnsweredPromptlyWhileCrowdsOfThemHoldConnections)
{
    struct Case {
        std::string what;
        int drippers;
        int slowReaders;
    };
    const std::vector<Case> cases = {
        {"slow readers of pipelined answers", 0, 260},
        {"header drippers that come back when dropped", 600, 0},
        {"a thousand of each", 1000, 1000},
    };
    const rlim_t files = raiseOpenFileLimit();
    for (const Case& c : cases) {
        ASSERT_GT(files, static_cast<rlim_t>(c.drippers + c.slowReaders + 64))
            << c.what << ": raise the open file limit";
        TemporaryFolder folder;
        ServiceProcess service({CORVANDEL_SERVICE_PROGRAM, "--port", "0", "--data", (folder.path() / "data").string(),
            "--issue-token", "dev@localhost"});
        ASSERT_GT(service.port, 0);
        const long peakBefore = statusKilobytes(service.pid, "VmHWM");

        HostileCrowd crowd(service.port, c.drippers, c.slowReaders);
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

}  // namespace
}  // namespace corvandel
