#pragma once
// A TCP relay on loopback that adds a network's round-trip time: every byte reaches the other
// side half a round trip after it was sent, and a new connection carries nothing before one round
// trip has passed (its handshake). Bandwidth is left alone. For the upload benchmark only.
//
// Threads: one accepting thread and two relaying threads per connection; the destructor closes
// every socket and joins them all.

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace corvandel::bench {

class LatencyProxy {
public:
    // Relays 127.0.0.1:port() to 127.0.0.1:upstreamPort.
    LatencyProxy(int upstreamPort, std::chrono::milliseconds roundTrip);
    ~LatencyProxy();
    LatencyProxy(const LatencyProxy&) = delete;
    LatencyProxy& operator=(const LatencyProxy&) = delete;

    int port() const { return port_; }
    int connectionsAccepted() const { return accepted_.load(); }

private:
    void acceptLoop();
    void relay(int from, int to, std::chrono::steady_clock::time_point notBefore);

    const int upstreamPort_;
    const std::chrono::milliseconds roundTrip_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> sockets_;         // guarded by mutex_
    std::vector<std::thread> relays_;  // guarded by mutex_
};

}  // namespace corvandel::bench
