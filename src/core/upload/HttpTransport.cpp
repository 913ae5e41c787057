#include "core/upload/HttpTransport.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <memory>
#include <mutex>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>

namespace corvandel::http {
namespace {

constexpr std::size_t answerBodyLimitBytes = 1 << 20;

std::atomic<bool> reuseConnections{true};
std::atomic<long> openedConnections{0};

struct CurlDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
    void operator()(std::FILE* file) const { std::fclose(file); }
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// An easy handle and the socket it opened last (for the activity watch; a reused connection
// opens none). Lives as long as its thread, or one request when connections are not reused.
struct Handle {
    CURL* curl = curl_easy_init();
    curl_socket_t socket = CURL_SOCKET_BAD;
    Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle()
    {
        if (curl)
            curl_easy_cleanup(curl);
    }
};

// The handle of this thread's ThreadConnections, if any.
thread_local Handle* threadHandle = nullptr;
thread_local int threadConnectionsHeld = 0;

int rememberSocket(void* user, curl_socket_t socket, curlsocktype)
{
    static_cast<Handle*>(user)->socket = socket;
    return CURL_SOCKOPT_OK;
}

int closeSocket(void* user, curl_socket_t socket)
{
    auto* handle = static_cast<Handle*>(user);
    if (handle->socket == socket)
        handle->socket = CURL_SOCKET_BAD;
    return ::close(socket);
}

std::size_t collectAnswer(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* body = static_cast<std::string*>(user);
    const std::size_t bytes = size * count;
    if (body->size() < answerBodyLimitBytes)
        body->append(data, std::min(bytes, answerBodyLimitBytes - body->size()));
    return bytes;
}

std::size_t readFile(char* buffer, std::size_t size, std::size_t count, void* user)
{
    auto* file = static_cast<std::FILE*>(user);
    const std::size_t read = std::fread(buffer, 1, size * count, file);
    if (read == 0 && std::ferror(file))
        return CURL_READFUNC_ABORT;
    return read;
}

// libcurl rewinds the body when it sends it again on a fresh connection.
int seekFile(void* user, curl_off_t offset, int origin)
{
    return ::fseeko(static_cast<std::FILE*>(user), offset, origin) == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_CANTSEEK;
}

// Watches a transfer for silence: libcurl's own low-speed check averages over a window of
// seconds, so a few early bytes would hide a dead connection for longer than the limit.
// libcurl counts a byte as uploaded once the kernel takes it, and the kernel holds megabytes: on a
// slow link the counter stands still while the socket's queue drains, so a draining queue counts
// as activity too.
struct Watch {
    std::chrono::steady_clock::duration inactivity;
    const std::atomic<bool>* cancelled = nullptr;
    const Handle* handle = nullptr;
    curl_off_t lastDownloaded = -1;
    curl_off_t lastUploaded = -1;
    int lastQueuedBytes = -1;
    std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
    bool timedOut = false;
};

int watchTransfer(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded)
{
    auto* watch = static_cast<Watch*>(user);
    if (watch->cancelled && watch->cancelled->load())
        return 1;
    const auto now = std::chrono::steady_clock::now();
    int queuedBytes = -1;
    const curl_socket_t socket = watch->handle->socket;
    if (socket != CURL_SOCKET_BAD && ioctl(socket, SIOCOUTQ, &queuedBytes) != 0)
        queuedBytes = -1;
    if (downloaded != watch->lastDownloaded || uploaded != watch->lastUploaded ||
        queuedBytes != watch->lastQueuedBytes) {
        watch->lastDownloaded = downloaded;
        watch->lastUploaded = uploaded;
        watch->lastQueuedBytes = queuedBytes;
        watch->lastActivity = now;
        return 0;
    }
    if (now - watch->lastActivity >= watch->inactivity) {
        watch->timedOut = true;
        return 1;
    }
    return 0;
}

std::string lowerCase(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

struct Address {
    std::string scheme;
    std::string origin;  // "scheme://host:port", the port always written out
};

std::optional<Address> addressOf(const std::string& url)
{
    std::unique_ptr<CURLU, CurlDeleter> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    auto part = [&](CURLUPart which, unsigned int flags) -> std::optional<std::string> {
        char* text = nullptr;
        if (curl_url_get(parsed.get(), which, &text, flags) != CURLUE_OK || !text)
            return std::nullopt;
        std::string value = text;
        curl_free(text);
        return value;
    };
    const auto scheme = part(CURLUPART_SCHEME, 0);
    const auto host = part(CURLUPART_HOST, 0);
    const auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme)
        return std::nullopt;
    Address address{lowerCase(*scheme), {}};
    if (host && port)
        address.origin = address.scheme + "://" + lowerCase(*host) + ":" + *port;
    return address;
}

// One step of a request's way through its redirects.
struct Hop {
    std::string method;
    std::string url;
    bool authorization = true;  // the "authorization" header goes along
    bool body = true;           // the body and its "content-type" go along
};

struct HopAnswer {
    long status = 0;
    std::string body;
    std::string location;  // absolute, for a redirect
};

HopAnswer performHop(Handle& handle, const Request& request, const Hop& hop, std::FILE* file)
{
    CURL* curl = handle.curl;
    // Options go back to their defaults; open connections stay in the handle's cache.
    curl_easy_reset(curl);

    std::vector<std::string> headers;
    bool hasContentType = false;
    for (const std::string& header : request.headers) {
        if (!hop.authorization && header.rfind("authorization:", 0) == 0)
            continue;
        if (header.rfind("content-type:", 0) == 0) {
            if (!hop.body)
                continue;
            hasContentType = true;
        }
        headers.push_back(header);
    }
    // curl adds these on its own; the service gets only the headers the request names.
    headers.push_back("Expect:");
    headers.push_back("Accept:");
    if (!hasContentType)
        headers.push_back("Content-Type:");
    std::unique_ptr<curl_slist, CurlDeleter> headerList;
    for (const std::string& header : headers) {
        curl_slist* appended = curl_slist_append(headerList.get(), header.c_str());
        if (!appended)
            throw TransportError("Could not start a network request");
        headerList.release();
        headerList.reset(appended);
    }

    HopAnswer answer;
    char errorText[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList.get());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectAnswer);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.connect.count()));
    // An inactivity limit, never a limit on the whole transfer: a large upload on a slow link
    // goes on as long as bytes move.
    Watch watch{request.inactivity, request.cancelled, &handle};
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, watchTransfer);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &watch);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, rememberSocket);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, &handle);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, closeSocket);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, &handle);

    const UploadBody::Value* body = hop.body && request.body ? &request.body->value : nullptr;
    if (body && file) {
        if (::fseeko(file, 0, SEEK_SET) != 0)
            throw UnreadablePayload{false, std::string("could not be read: ") + std::strerror(errno)};
        struct stat info { };
        if (fstat(fileno(file), &info) != 0)
            throw UnreadablePayload{false, std::string("could not be read: ") + std::strerror(errno)};
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, readFile);
        curl_easy_setopt(curl, CURLOPT_READDATA, file);
        curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, seekFile);
        curl_easy_setopt(curl, CURLOPT_SEEKDATA, file);
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(info.st_size));
    } else if (body && std::holds_alternative<SharedBytes>(*body)) {
        const SharedBytes& bytes = std::get<SharedBytes>(*body);
        static const char empty = 0;
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes ? bytes->size() : 0));
        curl_easy_setopt(
            curl, CURLOPT_POSTFIELDS, bytes && !bytes->empty() ? reinterpret_cast<const char*>(bytes->data()) : &empty);
    } else if (hop.body && request.jsonBody) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.jsonBody->size()));
        curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, request.jsonBody->c_str());
    } else if (hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH") {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    }
    if (hop.method == "GET")
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    else
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, hop.method.c_str());

    const CURLcode result = curl_easy_perform(curl);
    long connects = 0;
    if (curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK)
        openedConnections += connects;
    if (watch.timedOut)
        throw TransportError("The request timed out.");
    if (result != CURLE_OK) {
        std::string description = errorText[0] ? errorText : curl_easy_strerror(result);
        throw TransportError(description);
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    char* location = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
        answer.location = location;
    return answer;
}

// A file body is opened once and read again from its start for every redirect.
std::unique_ptr<std::FILE, CurlDeleter> openBody(const Request& request)
{
    if (!request.body || !std::holds_alternative<std::filesystem::path>(request.body->value))
        return nullptr;
    // A payload that is a symbolic link would be followed out of the spool; one that became a FIFO
    // would hold the sending thread for good.
    const int fd = ::open(
        std::get<std::filesystem::path>(request.body->value).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT || error == ELOOP)
            throw UnreadablePayload{true, error == ENOENT ? "is missing" : "is not a regular file"};
        throw UnreadablePayload{false, std::string("could not be opened: ") + std::strerror(error)};
    }
    std::unique_ptr<std::FILE, CurlDeleter> file(::fdopen(fd, "rb"));
    if (!file) {
        const int error = errno;
        ::close(fd);
        throw UnreadablePayload{false, std::string("could not be opened: ") + std::strerror(error)};
    }
    struct stat info { };
    if (fstat(fileno(file.get()), &info) != 0)
        throw UnreadablePayload{false, std::string("could not be read: ") + std::strerror(errno)};
    if (!S_ISREG(info.st_mode))
        throw UnreadablePayload{true, "is not a regular file"};
    return file;
}

bool isRedirect(long status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

void initialiseCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

ThreadConnections::ThreadConnections()
{
    if (threadConnectionsHeld++ == 0) {
        initialiseCurlOnce();
        threadHandle = new Handle;
    }
}

ThreadConnections::~ThreadConnections()
{
    if (--threadConnectionsHeld == 0) {
        delete threadHandle;
        threadHandle = nullptr;
    }
}

void setConnectionReuse(bool reuse)
{
    reuseConnections = reuse;
}

long connectionsOpened()
{
    return openedConnections.load();
}

Answer perform(const Request& request)
{
    initialiseCurlOnce();
    std::unique_ptr<Handle> ownHandle;
    if (!threadHandle || !reuseConnections)
        ownHandle = std::make_unique<Handle>();
    Handle& handle = ownHandle ? *ownHandle : *threadHandle;
    if (!handle.curl)
        throw TransportError("Could not start a network request");
    // curl sends a header as it is given: a line break in one would start headers of its own.
    for (const std::string& header : request.headers)
        if (header.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            throw TransportError("A request header holds a line break or a null character");

    const std::unique_ptr<std::FILE, CurlDeleter> file = openBody(request);
    const std::optional<Address> start = addressOf(request.url);
    Hop hop{request.method, request.url};
    for (int redirects = 0;; ++redirects) {
        HopAnswer answer = performHop(handle, request, hop, file.get());
        // A redirect without an address to follow is the answer itself.
        if (!isRedirect(answer.status) || answer.location.empty())
            return {answer.status, std::move(answer.body)};
        if (redirects == redirectLimit)
            throw TransportError("Too many redirects");
        const std::optional<Address> next = addressOf(answer.location);
        if (!next || (next->scheme != "http" && next->scheme != "https"))
            throw TransportError("The server redirected to an address that is not a web address");
        const bool toGet = ((answer.status == 301 || answer.status == 302) && hop.method == "POST") ||
            (answer.status == 303 && hop.method != "GET" && hop.method != "HEAD");
        if (toGet) {
            hop.method = "GET";
            hop.body = false;
        }
        if (!start || next->origin.empty() || next->origin != start->origin)
            hop.authorization = false;
        hop.url = answer.location;
    }
}

}  // namespace corvandel::http
