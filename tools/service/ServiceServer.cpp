#include "service/ServiceServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace corvandel::service {

namespace {

thread_local ServiceConnection* currentConnection = nullptr;

// A thread for each connection, up to `limit` at once; beyond that the accept loop waits for one to
// end, and new connections wait in the listening socket's backlog.
class ConnectionThreads final : public httplib::TaskQueue {
public:
    explicit ConnectionThreads(std::size_t limit)
        : limit_(std::max<std::size_t>(limit, 1))
    { }

    void enqueue(std::function<void()> serve) override
    {
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return running_ < limit_; });
            ++running_;
        }
        try {
            std::thread([this, serve] {
                serve();
                std::lock_guard lock(mutex_);
                --running_;
                changed_.notify_all();
            }).detach();
        } catch (const std::system_error&) {
            // No thread to be had: served here, which holds up accepting until it ends.
            serve();
            std::lock_guard lock(mutex_);
            --running_;
        }
    }

    void shutdown() override
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return running_ == 0; });
    }

private:
    const std::size_t limit_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t running_ = 0;  // guarded by mutex_
};

void addressOf(const sockaddr_storage& address, std::string& ip, int& port)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        port = ntohs(v4.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        port = ntohs(v6.sin6_port);
    }
    ip = text;
}

}  // namespace

ServiceServer::ServiceServer(Limits limits)
    : limits_(limits)
{
    const std::size_t maxConnections = limits_.maxConnections;
    new_task_queue = [maxConnections] { return new ConnectionThreads(maxConnections); };
}

int ServiceServer::bindLoopback(int port)
{
    const std::string address = "127.0.0.1:" + std::to_string(port);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("cannot listen on " + address + ": " + std::strerror(errno));
    // Only so that a restart is not refused while the last run's connections linger in TIME_WAIT;
    // a port that something listens on stays refused.
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<std::uint16_t>(port));
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EADDRINUSE)
            throw std::runtime_error(address + " is in use: another program listens on that port");
        throw std::runtime_error("cannot listen on " + address + ": " + std::strerror(error));
    }
    svr_sock_ = fd;
    return ntohs(local.sin_port);
}

ServiceConnection* ServiceServer::current()
{
    return currentConnection;
}

bool ServiceServer::process_and_close_socket(socket_t sock)
{
    // Answers go out as written: Nagle on a kept-alive connection would hold each one for a delayed ACK.
    const int yes = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    ServiceConnection connection(*this, sock, static_cast<int>(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000));
    currentConnection = &connection;
    const int keepAliveMs = static_cast<int>(keep_alive_timeout_sec_ * 1000);
    bool served = false;
    for (std::size_t left = keep_alive_max_count_; left > 0 && !stopping(); --left) {
        if (!connection.waitForRequest(keepAliveMs))
            break;
        connection.beginRequest();
        bool closedByClient = false;
        served = process_request(
            connection, left == 1, closedByClient, [&connection](httplib::Request&) { connection.headRead(); });
        if (!served || closedByClient || connection.mustClose())
            break;
    }
    currentConnection = nullptr;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return served;
}

ServiceConnection::ServiceConnection(const ServiceServer& server, int fd, int writeTimeoutMs)
    : server_(server)
    , fd_(fd)
    , writeTimeoutMs_(writeTimeoutMs)
{ }

void ServiceConnection::abandon()
{
    ::shutdown(fd_, SHUT_RDWR);
    closeAfterAnswer_ = true;
}

bool ServiceConnection::waitUntil(short events, Clock::time_point deadline) const
{
    constexpr auto slice = std::chrono::milliseconds(100);
    pollfd poller{fd_, events, 0};
    while (!server_.stopping()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        const int ready = ::poll(&poller, 1, static_cast<int>(std::min(left, slice).count()));
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready > 0)
            return (poller.revents & (events | POLLHUP | POLLERR)) != 0;
    }
    return false;
}

bool ServiceConnection::waitForRequest(int timeoutMs)
{
    return bufferStart_ < bufferEnd_ || waitUntil(POLLIN, Clock::now() + std::chrono::milliseconds(timeoutMs));
}

void ServiceConnection::beginRequest()
{
    inHead_ = true;
    headBytes_ = 0;
    headDeadline_ = Clock::now() + server_.limits_.headTimeout;
}

void ServiceConnection::headRead()
{
    inHead_ = false;
    bodyStart_ = Clock::now();
    bodyBytes_ = 0;
}

ServiceConnection::Clock::time_point ServiceConnection::readDeadline() const
{
    if (inHead_)
        return headDeadline_;
    // Byte n of a body is due `n / rate` after a grace as long as a head's.
    const std::size_t rate = std::max<std::size_t>(server_.limits_.minimumBodyBytesPerSecond, 1);
    return bodyStart_ + server_.limits_.headTimeout + std::chrono::milliseconds(bodyBytes_ * 1000 / rate);
}

bool ServiceConnection::is_readable() const
{
    return bufferStart_ < bufferEnd_ || waitUntil(POLLIN, readDeadline());
}

bool ServiceConnection::is_writable() const
{
    return waitUntil(POLLOUT, Clock::now() + std::chrono::milliseconds(writeTimeoutMs_));
}

ssize_t ServiceConnection::read(char* ptr, size_t size)
{
    if (broken_)
        return -1;
    if (inHead_) {
        // The library reads the head a byte at a time and would go on until a line ends.
        if (headBytes_ >= ServiceServer::headLimitBytes) {
            broken_ = true;
            return -1;
        }
        size = std::min(size, ServiceServer::headLimitBytes - headBytes_);
    }
    if (bufferStart_ == bufferEnd_) {
        if (!waitUntil(POLLIN, readDeadline())) {
            broken_ = true;
            return -1;
        }
        ssize_t received;
        do {
            received = ::recv(fd_, buffer_, sizeof buffer_, 0);
        } while (received < 0 && errno == EINTR);
        if (received <= 0) {
            broken_ = true;
            return received;
        }
        bufferStart_ = 0;
        bufferEnd_ = static_cast<std::size_t>(received);
    }
    const std::size_t count = std::min(size, bufferEnd_ - bufferStart_);
    std::memcpy(ptr, buffer_ + bufferStart_, count);
    bufferStart_ += count;
    if (inHead_)
        headBytes_ += count;
    else
        bodyBytes_ += count;
    return static_cast<ssize_t>(count);
}

ssize_t ServiceConnection::write(const char* ptr, size_t size)
{
    if (!is_writable())
        return -1;
    ssize_t sent;
    do {
        sent = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent;
}

void ServiceConnection::get_remote_ip_and_port(std::string& ip, int& port) const
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        addressOf(address, ip, port);
}

void ServiceConnection::get_local_ip_and_port(std::string& ip, int& port) const
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        addressOf(address, ip, port);
}

}  // namespace corvandel::service
