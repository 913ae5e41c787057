#pragma once
// The local service's HTTP server: cpp-httplib's request handling on a listening socket and
// connections that this class runs itself. cpp-httplib 0.11 reads a request line or header line
// into memory until its end, gives every read of a request its whole read time-out however slowly
// the request comes, and after an answer given before the body was read it reads that body as the
// next request, line by line, just as unbounded. Here
//   - a request's head is limited in size and must arrive within `headTimeout` of its first byte;
//   - its body must keep to `minimumBodyBytesPerSecond` after a grace of `headTimeout`;
//   - a request answered early, or one that broke one of these rules, ends its connection;
//   - each connection has a thread of its own, up to `maxConnections` at once, so that a few slow
//     clients do not hold up everybody else (the library's pool has a fixed number of threads);
//   - the port is bound without SO_REUSEPORT, which the library sets: with it a second server on
//     the same port starts without error and the two split the requests.
//
// Threads: configure and bind before listen_after_bind(), on one thread. Connections are served on
// threads of their own; current() is the calling thread's own connection, for use inside a handler.

// GCC 12 reports false "may be used uninitialized" warnings inside <regex> in sanitizer builds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <httplib.h>
#pragma GCC diagnostic pop

#include <chrono>
#include <cstddef>

namespace corvandel::service {

class ServiceConnection;

class ServiceServer : public httplib::Server {
public:
    // A request line and its headers together; the longest line the library takes is 8 KiB.
    static constexpr std::size_t headLimitBytes = 64 * 1024;

    struct Limits {
        std::chrono::milliseconds headTimeout;
        std::size_t minimumBodyBytesPerSecond;
        std::size_t maxConnections;
    };
    explicit ServiceServer(Limits limits);

    // Binds 127.0.0.1:`port` (0: any free port) and listens; the port bound. Throws
    // std::runtime_error saying why not, e.g. when another program listens on that port already.
    int bindLoopback(int port);

    // The connection whose request the calling thread is handling; nullptr outside a handler.
    static ServiceConnection* current();

private:
    friend class ServiceConnection;

    bool process_and_close_socket(socket_t sock) override;
    bool stopping() const { return svr_sock_ == INVALID_SOCKET; }

    const Limits limits_;
};

// One accepted connection as the library's stream.
class ServiceConnection final : public httplib::Stream {
public:
    ServiceConnection(const ServiceServer& server, int fd, int writeTimeoutMs);

    // The answer being made is the connection's last: it is closed once the answer is written.
    void closeAfterAnswer() { closeAfterAnswer_ = true; }
    // Ends the connection now, without an answer (the server's own write then fails).
    void abandon();

    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override { return fd_; }

private:
    friend class ServiceServer;
    using Clock = std::chrono::steady_clock;

    // Waits up to `timeoutMs` for the next request to begin; false when the server stops meanwhile
    // or nothing comes.
    bool waitForRequest(int timeoutMs);
    void beginRequest();
    void headRead();
    // When the next byte of the request must have arrived.
    Clock::time_point readDeadline() const;
    // Waits for `events` until `deadline`, in slices so that a stopping server is not held up.
    bool waitUntil(short events, Clock::time_point deadline) const;
    bool mustClose() const { return closeAfterAnswer_ || broken_; }

    const ServiceServer& server_;
    const int fd_;
    const int writeTimeoutMs_;
    char buffer_[4096];
    std::size_t bufferStart_ = 0;
    std::size_t bufferEnd_ = 0;
    bool inHead_ = true;
    std::size_t headBytes_ = 0;
    Clock::time_point headDeadline_{};
    Clock::time_point bodyStart_{};
    std::size_t bodyBytes_ = 0;
    // A read failed (too long, too slow, or the client went): what follows is no request.
    bool broken_ = false;
    bool closeAfterAnswer_ = false;
};

}  // namespace corvandel::service
