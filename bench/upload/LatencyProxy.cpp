/*
 * Accepts loopback connections, opens one upstream connection for each, and forwards the bytes
 * both ways with a delay. The accepting thread pairs the two sockets and starts one relay per
 * direction; each relay queues what it reads with a due time and writes it once that time has
 * come. The lists of sockets and threads are shared under the mutex, and the two relays of a pair
 * share a counter that decides which of them closes the sockets. Shutdown has to set the flag
 * first, then wake the blocked threads by shutting their sockets, then join them.
 */
#include "LatencyProxy.h"

#include <arpa/inet.h>
#include <cerrno>
#include <deque>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace corvandel::bench {
namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Turns Nagle's algorithm off: small writes held back for an acknowledgement would add a delay on
// top of the simulated one.
void noDelay(int fd)
{
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// send() may take only part of the bytes, so the loop goes on from where it stopped. MSG_NOSIGNAL
// makes a write to a closed peer return an error instead of raising SIGPIPE, which would end the
// benchmark.
bool writeAll(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

LatencyProxy::LatencyProxy(int upstreamPort, std::chrono::milliseconds roundTrip)
    : upstreamPort_(upstreamPort)
    , roundTrip_(roundTrip)
{
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel pick a free port; getsockname() writes its choice back into
    // `address`.
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("the latency proxy cannot listen");
    }
    port_ = ntohs(address.sin_port);
    // Started last, since the thread reads listener_ at once.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

LatencyProxy::~LatencyProxy()
{
    // Set before the shutdown: that makes accept4() fail, and acceptLoop() returns on a failure
    // only if it sees the flag.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    std::vector<std::thread> relays;
    {
        std::lock_guard lock(mutex_);
        for (int fd : sockets_)
            ::shutdown(fd, SHUT_RDWR);
        // Moved out so that the joins run without the lock: a relay that ends takes the same mutex
        // to close its sockets, and joining under it would deadlock.
        relays.swap(relays_);
    }
    for (std::thread& relay : relays)
        relay.join();
    for (int fd : sockets_)
        ::close(fd);
}

void LatencyProxy::acceptLoop()
{
    for (;;) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (stopping_)
                return;
            continue;
        }
        // The handshake's round trip: nothing passes before it is over.
        const Clock::time_point open = Clock::now() + roundTrip_;
        const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = loopback(upstreamPort_);
        if (upstream < 0 || ::connect(upstream, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(client);
            if (upstream >= 0)
                ::close(upstream);
            continue;
        }
        noDelay(client);
        noDelay(upstream);
        // Counts a client only once its upstream connection stands.
        ++accepted_;
        std::lock_guard lock(mutex_);
        sockets_.push_back(client);
        sockets_.push_back(upstream);
        // The relay that ends last closes both sockets.
        auto left = std::make_shared<std::atomic<int>>(2);
        auto relayThenClose = [this, client, upstream, open, left](int from, int to) {
            relay(from, to, open);
            if (--*left == 0) {
                // Erased and closed under one lock, so the destructor cannot shut down a
                // descriptor number that was closed and given out again.
                std::lock_guard closing(mutex_);
                std::erase(sockets_, client);
                std::erase(sockets_, upstream);
                ::close(client);
                ::close(upstream);
            }
        };
        relays_.emplace_back(relayThenClose, client, upstream);
        relays_.emplace_back(relayThenClose, upstream, client);
    }
}

// Forwards what arrives on `from` to `to` half a round trip later, in order; on end of input the
// rest is forwarded in time and the write side is shut.
void LatencyProxy::relay(int from, int to, Clock::time_point notBefore)
{
    const auto oneWay = roundTrip_ / 2;
    std::deque<std::pair<Clock::time_point, std::string>> inFlight;
    bool ended = false;
    char buffer[1 << 16];
    while (!stopping_) {
        const Clock::time_point now = Clock::now();
        // Due times never decrease along the queue, so looking at the front is enough and the
        // order is kept.
        while (!inFlight.empty() && inFlight.front().first <= now) {
            if (!writeAll(to, inFlight.front().second)) {
                ::shutdown(from, SHUT_RD);
                return;
            }
            inFlight.pop_front();
        }
        if (ended && inFlight.empty()) {
            ::shutdown(to, SHUT_WR);
            return;
        }
        int timeoutMs = -1;
        if (!inFlight.empty()) {
            // Rounded up: 0.4 ms cut to 0 would make poll() return at once, over and over, until
            // the chunk is due.
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(inFlight.front().first - now);
            timeoutMs = static_cast<int>(std::max<std::int64_t>(0, wait.count()));
        }
        pollfd poll{from, POLLIN, 0};
        // poll() skips a negative descriptor and just sleeps until the next chunk is due. A socket
        // at its end stays readable and would keep the loop spinning.
        if (ended)
            poll.fd = -1;
        const int ready = ::poll(&poll, 1, timeoutMs);
        if (ready < 0 && errno != EINTR)
            return;
        if (ready > 0 && (poll.revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t got = ::recv(from, buffer, sizeof buffer, 0);
            if (got <= 0) {
                ended = true;
            } else {
                // With a 100 ms round trip and a connection accepted at 0, bytes read at 10 ms are
                // due at 150 ms, and bytes read at 200 ms at 250 ms.
                const Clock::time_point due = std::max(Clock::now(), notBefore) + oneWay;
                inFlight.emplace_back(due, std::string(buffer, static_cast<std::size_t>(got)));
            }
        }
    }
}

}  // namespace corvandel::bench
