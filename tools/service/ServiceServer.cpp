#include "service/ServiceServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace corvandel::service {

namespace {

thread_local ServiceConnection* currentConnection = nullptr;

// Waits for `events` on `fd`; false on a time-out or an error.
bool waitFor(int fd, short events, int timeoutMs)
{
    pollfd poller{fd, events, 0};
    for (;;) {
        const int ready = ::poll(&poller, 1, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        return ready > 0 && (poller.revents & (events | POLLHUP | POLLERR)) != 0;
    }
}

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

int milliseconds(time_t seconds, time_t microseconds)
{
    return static_cast<int>(seconds * 1000 + microseconds / 1000);
}

}  // namespace

ServiceConnection* ServiceServer::current()
{
    return currentConnection;
}

bool ServiceServer::process_and_close_socket(socket_t sock)
{
    ServiceConnection connection(sock, milliseconds(read_timeout_sec_, read_timeout_usec_),
        milliseconds(write_timeout_sec_, write_timeout_usec_));
    currentConnection = &connection;
    auto stopping = [this] { return svr_sock_ == INVALID_SOCKET; };
    const int keepAliveMs = static_cast<int>(keep_alive_timeout_sec_ * 1000);
    bool served = false;
    for (std::size_t left = keep_alive_max_count_; left > 0 && !stopping(); --left) {
        if (!connection.waitForRequest(keepAliveMs, stopping))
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

ServiceConnection::ServiceConnection(int fd, int readTimeoutMs, int writeTimeoutMs)
    : fd_(fd)
    , readTimeoutMs_(readTimeoutMs)
    , writeTimeoutMs_(writeTimeoutMs)
{ }

void ServiceConnection::abandon()
{
    ::shutdown(fd_, SHUT_RDWR);
    closeAfterAnswer_ = true;
}

template <typename Stopping> bool ServiceConnection::waitForRequest(int timeoutMs, Stopping stopping)
{
    if (bufferStart_ < bufferEnd_)
        return true;
    // In slices, so that a stopping server does not wait for idle connections to time out.
    constexpr int sliceMs = 100;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!stopping()) {
        if (waitFor(fd_, POLLIN, sliceMs))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
    }
    return false;
}

void ServiceConnection::beginRequest()
{
    inHead_ = true;
    headBytes_ = 0;
}

bool ServiceConnection::is_readable() const
{
    return bufferStart_ < bufferEnd_ || waitFor(fd_, POLLIN, readTimeoutMs_);
}

bool ServiceConnection::is_writable() const
{
    return waitFor(fd_, POLLOUT, writeTimeoutMs_);
}

ssize_t ServiceConnection::read(char* ptr, size_t size)
{
    if (inHead_) {
        // The library reads the head a byte at a time and would go on until a line ends.
        if (headBytes_ >= ServiceServer::headLimitBytes) {
            headTooLong_ = true;
            return -1;
        }
        size = std::min(size, ServiceServer::headLimitBytes - headBytes_);
    }
    if (bufferStart_ == bufferEnd_) {
        if (!waitFor(fd_, POLLIN, readTimeoutMs_))
            return -1;
        ssize_t received;
        do {
            received = ::recv(fd_, buffer_, sizeof buffer_, 0);
        } while (received < 0 && errno == EINTR);
        if (received <= 0)
            return received;
        bufferStart_ = 0;
        bufferEnd_ = static_cast<std::size_t>(received);
    }
    const std::size_t count = std::min(size, bufferEnd_ - bufferStart_);
    std::memcpy(ptr, buffer_ + bufferStart_, count);
    bufferStart_ += count;
    if (inHead_)
        headBytes_ += count;
    return static_cast<ssize_t>(count);
}

ssize_t ServiceConnection::write(const char* ptr, size_t size)
{
    if (!waitFor(fd_, POLLOUT, writeTimeoutMs_))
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
