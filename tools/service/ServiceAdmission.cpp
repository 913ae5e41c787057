// What the head of a request decides before any body is read: the host name it was sent to, its
// method, its ranges, the length and encoding of its body, for account requests the bearer token,
// and whether a route takes its body at all. Each refusal ends the connection once it is written,
// since the unread body stands where the next request would begin.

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
bool repeated(const HttpRequest& request, const char* name)
{
    return request.get_header_value_count(name) > 1;
}

// A segment or initialization segment upload, the one kind of body larger than 1 MiB.
bool isUpload(const std::string& method, const std::vector<std::string_view>& pieces)
{
    return method == "PUT" &&
        (piecesAre(pieces, {"api", "recordings", "*", "init"}) ||
            piecesAre(pieces, {"api", "recordings", "*", "segments", "*"}));
}

// Whether a route reads the body of such a request (ServiceRoutes.cpp).
bool takesBody(const std::string& method, const std::string& path, const std::vector<std::string_view>& pieces)
{
    if (method == "POST") {
        return path == "api/recordings" || path == "api/auth/device/token" || path == "connect/approve" ||
            path == "connect/cancel" || piecesAre(pieces, {"api", "recordings", "*", "finish"});
    }
    return isUpload(method, pieces) || (method == "PATCH" && piecesAre(pieces, {"api", "recordings", "*"}));
}

}  // namespace

ServiceServer::Admission LocalService::State::admit(
    const HttpRequest& request, HttpResponse& response, std::string& bodyOwner)
{
    using Admission = ServiceServer::Admission;
    auto refuse = [&](int status, const std::string& message) {
        if (message.empty())
            response.status = status;
        else
            answerError(response, status, message);
        response.closeConnection = true;
        Request entry = receivedEntry(request);
        entry.status = status;
        entry.startedAt = entry.endedAt = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex);
        keepReceivedLocked(std::move(entry));
        return Admission::answered;
    };

    // A page that had its own name resolve to 127.0.0.1 (DNS rebinding) sends that name.
    if (!isOwnHostName(request))
        return refuse(421, "This service does not answer for that host name.");

    static const std::vector<std::string> servedMethods = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
    if (std::find(servedMethods.begin(), servedMethods.end(), request.method) == servedMethods.end())
        return refuse(501, "This service does not serve that method.");

    // Each range of a multipart answer is a copy: a few hundred of them multiply a file.
    if (request.rangesMalformed || request.ranges.size() > 1)
        return refuse(416, "");

    const std::optional<std::string> below = belowBase(request.path);
    const std::optional<Account> account = bearerAccount(request);
    if (below && below->rfind("api/", 0) == 0 && *below != "api/auth/device/token" && !account)
        return refuse(401, "Not signed in");

    // A compressed body would be expanded past every cap by a server that decodes it; the program
    // never compresses what it sends.
    if (request.has_header("Content-Encoding"))
        return refuse(415, "Send the body without a Content-Encoding.");

    const bool readsBody = request.method == "POST" || request.method == "PUT" || request.method == "PATCH" ||
        (request.method == "DELETE" && request.has_header("Content-Length"));
    if (!readsBody)
        return Admission::withoutBody;
    // A body of no stated length could only be read until the connection ends.
    if (request.has_header("Transfer-Encoding") || !request.has_header("Content-Length") ||
        repeated(request, "Content-Length")) {
        return refuse(411, "Send the body with a Content-Length.");
    }
    const auto length = contentLength(request.get_header_value("Content-Length"));
    if (!length)
        return refuse(400, "The Content-Length is not a number.");
    // Sent to a route that reads none, it is left unread: the route answers from the head.
    const std::vector<std::string_view> pieces = below ? pathPieces(*below) : std::vector<std::string_view>{};
    if (!below || !(takesBody(request.method, *below, pieces) || scripted(request.method, *below)))
        return Admission::withoutBody;
    // Bodies of no account come only from the connect page's forms and the token exchange.
    const std::size_t limit = !account
        ? kStrangerBodyLimitBytes
        : (isUpload(request.method, pieces) ? kUploadBodyLimitBytes : kOtherBodyLimitBytes);
    if (*length > limit)
        return refuse(413, "The body is larger than this service takes.");
    bodyOwner = account ? account->id : std::string();
    return Admission::withBody;
}

bool LocalService::State::isOwnHostName(const HttpRequest& request) const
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

std::optional<Account> LocalService::State::bearerAccount(const HttpRequest& request) const
{
    const std::string authorization = request.get_header_value("Authorization");
    if (authorization.rfind("Bearer ", 0) != 0)
        return std::nullopt;
    return accounts->accountForToken(authorization.substr(7));
}

std::optional<Account> LocalService::State::sessionAccount(const HttpRequest& request) const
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
