#pragma once
// The local service's HTTP server: one event loop (Boost.Asio, with Boost.Beast's parser for
// request heads) serves every connection, so that a slow or idle client costs a socket and a little
// memory, not a thread; requests are served on a few worker threads. Its rules:
//   - a request's head (request line, header lines and the empty line that ends them) is at most
//     `headLimitBytes`, and must arrive within `headTimeout` of its first byte; a longer one is
//     answered 431. A new connection that sends nothing for `idleTimeout` ends, and so does one
//     kept alive that sends nothing for `keepAliveTimeout` between two requests;
//   - a request line too long for a target within `targetLimitBytes` is answered 414 as soon as it
//     shows it, before the rest of the head; so is a longer target;
//   - no body is read before `admit` has admitted the request from its head (and only with a
//     Content-Length); any other request is answered from its head, and when it sent a body its
//     connection ends after the answer, since that body stands where the next request would begin;
//   - an answer that leaves the client still sending (a refusal from the head, a body left unread)
//     is followed by the end of writing, and what still comes is read and thrown away for a moment
//     (`lingerTime`, `lingerBytes` at most) before the connection closes: closed at once, with
//     bytes unread, the system would reset it, and the client would often lose the answer;
//   - a body must come, and an answer be taken, at `minimumBytesPerSecond` at least after a grace of
//     `headTimeout`: byte n is due n / rate after it, however it trickles;
//   - a connection's next request is read only once the system has sent all of the answer to the
//     last one, so that a client that pipelines requests has one answer outstanding at most. A
//     request that began to come before the answer to the last one was made (pipelined) is served
//     only when no other request waits for a worker;
//   - admitted bodies being read or served are held within budgets by their owner (see Admit):
//     accounts' bodies `heldBodyLimitBytes` together and `accountShareBytes` each account, bodies of
//     strangers `strangerBodyLimitBytes` together, apart from the accounts'; beyond, 503. A body of
//     `smallBodyBytes` at most costs no more than a head, and is held within its connection's place
//     instead, so that strangers' bodies cannot crowd out a sign-in's small form. An account's
//     bodies hold a quarter of the places at most; beyond, 503 too;
//   - at most `maxConnections` connections are open at once (fewer when the open file limit is
//     lower). A connection beyond is still accepted: it takes the place of the one that has held its
//     place longest without need, lingering after an answer first, then busy with a pipelined GET
//     or HEAD (its answer, if made, is not sent; one that no worker has begun is not made), then
//     kept alive between requests, then waiting on its reader to take its answer, then owing a
//     head (a new connection's too), then a stranger's body. Accounts' bodies, other requests
//     waiting or being served, and answers being taken are never ended for it; when nothing else
//     holds a place, the newcomer is closed;
//   - the port is bound without SO_REUSEPORT: a second server on the same port is refused.
//
// Threads: construct, bindLoopback() and start() on one thread; stop() (also done by the
// destructor) from any thread but the server's own. `admit` runs on the event loop's thread and
// must not block; `serve` runs on a worker thread and may block, but stop() waits for it: handlers
// must return promptly once their owner has told them to stop.

#include "service/HttpMessage.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace corvandel::service {

class ServiceServer {
public:
    static constexpr std::size_t headLimitBytes = 64 * 1024;
    // Far below the head's limit: no route has a longer address.
    static constexpr std::size_t targetLimitBytes = 8 * 1024;
    static constexpr std::chrono::milliseconds lingerTime{2000};
    static constexpr std::size_t lingerBytes = 16 * 1024 * 1024;
    // A sign-in's form, with its fields at their longest and escaped, fits.
    static constexpr std::size_t smallBodyBytes = 8 * 1024;

    struct Limits {
        std::chrono::milliseconds headTimeout;
        std::size_t minimumBytesPerSecond;
        std::chrono::milliseconds idleTimeout;       // a new connection's, before its first byte
        std::chrono::milliseconds keepAliveTimeout;  // between two requests
        std::size_t maxConnections;
        std::size_t maxRequestsPerConnection;
        std::size_t heldBodyLimitBytes;      // bodies of accounts, together
        std::size_t accountShareBytes;       // bodies of one account
        std::size_t strangerBodyLimitBytes;  // bodies of requests of no account, together
        std::size_t workerThreads;
    };

    // What the head of a request decides.
    enum class Admission {
        answered,     // the answer is made; it is written and the connection ends
        withoutBody,  // served as it is; a body that came with it is not read
        withBody,     // served once its body (of the Content-Length the head states) is read
    };
    // `bodyOwner`: for a request admitted withBody, the account whose budget its body is held in;
    // left empty for a stranger's (a request of no account).
    using Admit = std::function<Admission(const HttpRequest& head, HttpResponse& answer, std::string& bodyOwner)>;
    using Serve = std::function<void(const HttpRequest& request, HttpResponse& answer)>;

    ServiceServer(Limits limits, Admit admit, Serve serve);
    ~ServiceServer();
    ServiceServer(const ServiceServer&) = delete;
    ServiceServer& operator=(const ServiceServer&) = delete;

    // Binds 127.0.0.1:`port` (0: any free port) and listens; the port bound. Throws
    // std::runtime_error saying why not, e.g. when another program listens on that port already.
    int bindLoopback(int port);
    // Serves on threads of its own until stop(); connections and answers still open then are ended.
    void start();
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvandel::service
