#pragma once
// The local service's HTTP server: cpp-httplib's request handling on connections that this class
// runs itself. cpp-httplib 0.11 reads a request line or header line into memory until its end, and
// after an answer given before the body was read it reads that body as the next request, line by
// line, just as unbounded. Here a request's head is limited, and a request answered early ends its
// connection instead.
//
// Threads: connections are served on the server's worker threads, one connection per thread at a
// time; current() is the calling thread's own connection, for use inside a handler only.

// GCC 12 reports false "may be used uninitialized" warnings inside <regex> in sanitizer builds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <httplib.h>
#pragma GCC diagnostic pop

#include <cstddef>

namespace corvandel::service {

class ServiceConnection;

class ServiceServer : public httplib::Server {
public:
    // A request line and its headers together; the longest line the library takes is 8 KiB.
    static constexpr std::size_t headLimitBytes = 64 * 1024;

    // The connection whose request the calling thread is handling; nullptr outside a handler.
    static ServiceConnection* current();

private:
    bool process_and_close_socket(socket_t sock) override;
};

// One accepted connection as the library's stream.
class ServiceConnection final : public httplib::Stream {
public:
    ServiceConnection(int fd, int readTimeoutMs, int writeTimeoutMs);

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

    // Waits up to `timeoutMs` for the next request to begin; false when the server stops meanwhile
    // (`stopping` is polled) or nothing comes.
    template <typename Stopping> bool waitForRequest(int timeoutMs, Stopping stopping);
    void beginRequest();
    void headRead() { inHead_ = false; }
    bool mustClose() const { return closeAfterAnswer_ || headTooLong_; }

    const int fd_;
    const int readTimeoutMs_;
    const int writeTimeoutMs_;
    char buffer_[4096];
    std::size_t bufferStart_ = 0;
    std::size_t bufferEnd_ = 0;
    bool inHead_ = true;
    std::size_t headBytes_ = 0;
    bool headTooLong_ = false;
    bool closeAfterAnswer_ = false;
};

}  // namespace corvandel::service
