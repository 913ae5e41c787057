// The client's time limit is for silence, not for a whole upload: a large segment that a slow link
// takes longer than the limit to carry must still arrive.
#include "QueueFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace corvandel::testing {
namespace {

using namespace std::chrono_literals;

// A one-request HTTP peer on loopback that reads the body in small sips, then answers 200.
class SlowReader {
public:
    SlowReader(std::size_t sipBytes, std::chrono::milliseconds pause)
        : sipBytes_(sipBytes)
        , pause_(pause)
    {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        // A bounded buffer, so that the sender really waits on the reader instead of the kernel
        // (far above loopback's 64 KiB segments, or window updates stall behind the persist timer).
        const int buffer = 512 * 1024;
        setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        EXPECT_EQ(listen(listener_, 1), 0);
        thread_ = std::thread([this] { serve(); });
    }

    ~SlowReader()
    {
        shutdown(listener_, SHUT_RDWR);
        close(listener_);
        thread_.join();
    }

    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::size_t bodyBytesRead() const { return bodyBytes_; }

private:
    void serve()
    {
        const int connection = accept(listener_, nullptr, nullptr);
        if (connection < 0)
            return;
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && read(connection, &c, 1) == 1)
            head += c;
        std::size_t expected = 0;
        for (const char* name : {"content-length:", "Content-Length:"}) {
            const auto at = head.find(name);
            if (at != std::string::npos)
                expected = std::stoul(head.substr(at + std::strlen(name)));
        }
        std::vector<char> buffer(sipBytes_);
        while (bodyBytes_ < expected) {
            const ssize_t n = read(connection, buffer.data(), std::min(buffer.size(), expected - bodyBytes_));
            if (n <= 0)
                break;
            bodyBytes_ += std::size_t(n);
            std::this_thread::sleep_for(pause_);
        }
        const std::string answer = "HTTP/1.1 200 OK\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
        [[maybe_unused]] const ssize_t written = write(connection, answer.data(), answer.size());
        close(connection);
    }

    const std::size_t sipBytes_;
    const std::chrono::milliseconds pause_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<std::size_t> bodyBytes_{0};
    std::thread thread_;
};

TEST(SlowLink, AnUploadLongerThanTheInactivityLimitArrivesWhileDataKeepsMoving)
{
    // 16 MiB read 512 KiB at a time every 150 ms: seconds of steady sending (beyond what the
    // socket buffers hold) against a 1 s limit.
    SlowReader peer(512 * 1024, 150ms);
    const CorvandelClient client(peer.baseUrl(), "token", CorvandelClient::Timeouts{5s, 1s, 1s});
    const auto started = std::chrono::steady_clock::now();
    const auto failure = client.send(
        UploadJob::Segment{"rec_abcdefghijKLMNOPQRS0", 0, 4.0}, UploadBody::data(bytesOf(16 * 1024 * 1024)));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(failure) << failure->description();
    EXPECT_EQ(peer.bodyBytesRead(), 16u * 1024 * 1024);
    EXPECT_GT(took, 2s);  // longer than the limit, or the test proves nothing
}

}  // namespace
}  // namespace corvandel::testing
