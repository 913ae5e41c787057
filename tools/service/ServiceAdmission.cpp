// What the head of a request decides before its body is read: the host name it was sent to, its
// ranges, the length and encoding of its body and, for account requests, the bearer token. Each
// refusal ends the connection once it is written, since the unread body stands where the next
// request would begin.

#include "service/ServiceState.h"
#include "service/ServiceText.h"

#include <algorithm>
#include <charconv>

namespace corvandel {

using namespace corvandel::service;

namespace {

// A body's length as sent: decimal digits only.
std::optional<std::uint64_t> contentLength(const std::string& text)
{
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Headers sent more than once would leave it open which of them counts.
bool repeated(const httplib::Request& request, const char* name)
{
    return request.get_header_value_count(name) > 1;
}

}  // namespace

bool LocalService::State::refusedBeforeBody(const httplib::Request& request, httplib::Response& response)
{
    auto refuse = [&](int status, const std::string& message) {
        if (message.empty())
            response.status = status;
        else
            answerError(response, status, message);
        response.set_header("Connection", "close");
        if (ServiceConnection* connection = ServiceServer::current())
            connection->closeAfterAnswer();
        Request entry = receivedEntry(request);
        entry.status = status;
        entry.startedAt = entry.endedAt = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex);
        keepReceivedLocked(std::move(entry));
        return true;
    };

    // A page that had its own name resolve to 127.0.0.1 (DNS rebinding) sends that name.
    if (!isOwnHostName(request))
        return refuse(421, "This service does not answer for that host name.");

    // Each range of a multipart answer is a copy: a few hundred of them multiply a file.
    if (request.ranges.size() > 1)
        return refuse(416, "");

    const std::optional<std::string> below = belowBase(request.path);
    if (below && below->rfind("api/", 0) == 0 && *below != "api/auth/device/token" && !bearerAccount(request))
        return refuse(401, "Not signed in");

    // The library would expand a compressed body in memory without limit, past every cap; the
    // program never compresses what it sends.
    if (request.has_header("Content-Encoding"))
        return refuse(415, "Send the body without a Content-Encoding.");

    const bool readsBody = request.method == "POST" || request.method == "PUT" || request.method == "PATCH" ||
        (request.method == "DELETE" && request.has_header("Content-Length"));
    if (readsBody) {
        // The library would read a body of no stated length until the connection ends.
        if (request.has_header("Transfer-Encoding") || !request.has_header("Content-Length") ||
            repeated(request, "Content-Length")) {
            return refuse(411, "Send the body with a Content-Length.");
        }
        const auto length = contentLength(request.get_header_value("Content-Length"));
        if (!length)
            return refuse(400, "The Content-Length is not a number.");
        static const std::regex uploadPath("api/recordings/[^/]+/(init|segments/[^/]+)");
        const bool upload = request.method == "PUT" && below && std::regex_match(*below, uploadPath);
        if (*length > (upload ? kUploadBodyLimitBytes : kOtherBodyLimitBytes))
            return refuse(413, "The body is larger than this service takes.");
    } else if (request.has_header("Content-Length") || request.has_header("Transfer-Encoding")) {
        // Not read for this method: whatever was sent must not be taken for the next request.
        if (ServiceConnection* connection = ServiceServer::current())
            connection->closeAfterAnswer();
    }
    return false;
}

bool LocalService::State::isOwnHostName(const httplib::Request& request) const
{
    if (repeated(request, "Host"))
        return false;
    const std::string host = asciiLowerCase(request.get_header_value("Host"));
    const std::string port = std::to_string(this->port.load());
    for (const std::string name : {"127.0.0.1", "localhost", "[::1]"}) {
        if (host == name + ":" + port || (port == "80" && host == name))
            return true;
    }
    std::lock_guard lock(mutex);
    return std::find(publicHosts.begin(), publicHosts.end(), host) != publicHosts.end();
}

std::optional<Account> LocalService::State::bearerAccount(const httplib::Request& request) const
{
    const std::string authorization = request.get_header_value("Authorization");
    if (authorization.rfind("Bearer ", 0) != 0)
        return std::nullopt;
    return accounts->accountForToken(authorization.substr(7));
}

std::optional<Account> LocalService::State::sessionAccount(const httplib::Request& request) const
{
    const std::string wanted = sessionCookieName();
    for (std::size_t i = 0; i < request.get_header_value_count("Cookie"); ++i) {
        const std::string cookies = request.get_header_value("Cookie", i);
        std::size_t start = 0;
        while (start < cookies.size()) {
            std::size_t end = cookies.find(';', start);
            if (end == std::string::npos)
                end = cookies.size();
            std::string pair = cookies.substr(start, end - start);
            pair.erase(0, pair.find_first_not_of(' '));
            const auto equals = pair.find('=');
            if (equals != std::string::npos && pair.substr(0, equals) == wanted) {
                if (auto account = accounts->accountForSession(pair.substr(equals + 1)))
                    return account;
            }
            start = end + 1;
        }
    }
    return std::nullopt;
}

}  // namespace corvandel
