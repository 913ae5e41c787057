#pragma once
// The client's HTTP transport on libcurl: one request and its redirects, on the calling thread.
//
// A thread that holds a ThreadConnections keeps one easy handle between its requests: the
// handle's connection cache lets the next request to the same service go over the connection
// already open instead of paying a new handshake. The upload queue's sending workers hold one for
// their whole life; requests on other threads get a handle of their own, closed afterwards.
//
// Redirects are followed as the platform's URL loading does: 301 and 302 turn a POST into a GET
// without body, 303 turns anything but GET and HEAD into one, 307 and 308 keep method and body; at
// most `redirectLimit` of them. The "authorization" header goes only to the origin (scheme, host
// and port) of the first address; once dropped it stays dropped.
//
// Threads: any thread; every thread uses handles of its own.

#include "core/upload/CorvandelClient.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace corvandel::http {

inline constexpr int redirectLimit = 5;

struct Request {
    std::string method;
    std::string url;
    std::vector<std::string> headers;  // "name: value", names in lower case
    std::optional<std::string> jsonBody;
    const UploadBody* body = nullptr;
    std::chrono::seconds inactivity{60};
    std::chrono::seconds connect{30};
    const std::atomic<bool>* cancelled = nullptr;
};

struct Answer {
    long status = 0;  // 0: the answer was not HTTP
    std::string body;
};

// A payload file that cannot be opened. Only a file that is gone or is not a regular file is
// lost for good; any other failure (too many open files, a full kernel table …) may pass.
struct UnreadablePayload {
    bool permanent = false;
    std::string why;
};

void initialiseCurlOnce();

// Runs one request on this thread. Throws TransportError when no HTTP answer arrives (also after
// too many redirects, or a redirect to an address that is not http or https) and
// UnreadablePayload when a file body cannot be opened.
Answer perform(const Request& request);

// While alive, requests made on this thread share one easy handle and its open connections.
class ThreadConnections {
public:
    ThreadConnections();
    ~ThreadConnections();
    ThreadConnections(const ThreadConnections&) = delete;
    ThreadConnections& operator=(const ThreadConnections&) = delete;
};

// For the upload benchmark: whether ThreadConnections keep connections (a process-wide switch),
// and how many connections requests have opened in this process.
void setConnectionReuse(bool reuse);
long connectionsOpened();

}  // namespace corvandel::http
