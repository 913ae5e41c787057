#include "core/upload/CorvandelClient.h"

#include "core/Format.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <memory>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

namespace corvandel {
namespace {

using nlohmann::json;

constexpr std::size_t answerBodyLimitBytes = 1 << 20;
const char* const planLimitText = "This plan does not have room for more recording.";

void initialiseCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A payload file that cannot be opened. Only a file that is gone or is not a regular file is
// lost for good; any other failure (too many open files, a full kernel table …) may pass.
struct UnreadablePayload {
    bool permanent = false;
    std::string why;
};

struct HttpRequest {
    std::string method;
    std::string url;
    std::vector<std::string> headers;
    std::optional<std::string> jsonBody;
    const UploadBody* body = nullptr;
    std::chrono::seconds inactivity{60};
    std::chrono::seconds connect{30};
    const std::atomic<bool>* cancelled = nullptr;
};

struct HttpAnswer {
    long status = 0;  // 0: the answer was not HTTP
    std::string body;
};

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
    void operator()(std::FILE* file) const { std::fclose(file); }
};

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

// Watches a transfer for silence: libcurl's own low-speed check averages over a window of
// seconds, so a few early bytes would hide a dead connection for longer than the limit.
// libcurl counts a byte as uploaded once the kernel takes it, and the kernel holds megabytes: on a
// slow link the counter stands still while the socket's queue drains, so a draining queue counts
// as activity too.
struct Watch {
    std::chrono::steady_clock::duration inactivity;
    const std::atomic<bool>* cancelled = nullptr;
    curl_socket_t socket = CURL_SOCKET_BAD;  // set when libcurl opens it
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
    if (watch->socket != CURL_SOCKET_BAD && ioctl(watch->socket, SIOCOUTQ, &queuedBytes) != 0)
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

int rememberSocket(void* user, curl_socket_t socket, curlsocktype)
{
    static_cast<Watch*>(user)->socket = socket;
    return CURL_SOCKOPT_OK;
}

// Runs one request on this thread. Throws TransportError when no HTTP answer arrives and
// UnreadablePayload when a file body cannot be opened.
HttpAnswer perform(const HttpRequest& request)
{
    initialiseCurlOnce();
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle)
        throw TransportError("Could not start a network request");
    CURL* curl = handle.get();

    std::vector<std::string> headers = request.headers;
    // curl adds these on its own; the service gets only the headers the request names.
    headers.push_back("Expect:");
    headers.push_back("Accept:");
    bool hasContentType = false;
    for (const std::string& header : headers)
        hasContentType = hasContentType || header.rfind("content-type:", 0) == 0;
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

    HttpAnswer answer;
    char errorText[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList.get());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectAnswer);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.connect.count()));
    // An inactivity limit, never a limit on the whole transfer: a large upload on a slow link
    // goes on as long as bytes move.
    Watch watch{request.inactivity, request.cancelled};
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, watchTransfer);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &watch);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, rememberSocket);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, &watch);

    std::unique_ptr<std::FILE, CurlDeleter> file;
    const UploadBody::Value* body = request.body ? &request.body->value : nullptr;
    if (body && std::holds_alternative<std::filesystem::path>(*body)) {
        // A payload that is a symbolic link would be followed out of the spool.
        const int fd = ::open(std::get<std::filesystem::path>(*body).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            const int error = errno;
            if (error == ENOENT || error == ELOOP)
                throw UnreadablePayload{true, error == ENOENT ? "is missing" : "is not a regular file"};
            throw UnreadablePayload{false, std::string("could not be opened: ") + std::strerror(error)};
        }
        file.reset(::fdopen(fd, "rb"));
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
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, readFile);
        curl_easy_setopt(curl, CURLOPT_READDATA, file.get());
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(info.st_size));
    } else if (body && std::holds_alternative<SharedBytes>(*body)) {
        const SharedBytes& bytes = std::get<SharedBytes>(*body);
        static const char empty = 0;
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes ? bytes->size() : 0));
        curl_easy_setopt(
            curl, CURLOPT_POSTFIELDS, bytes && !bytes->empty() ? reinterpret_cast<const char*>(bytes->data()) : &empty);
    } else if (request.jsonBody) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.jsonBody->size()));
        curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, request.jsonBody->c_str());
    } else if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    }
    if (request.method != "GET")
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());

    const CURLcode result = curl_easy_perform(curl);
    if (watch.timedOut)
        throw TransportError("The request timed out.");
    if (result != CURLE_OK) {
        std::string description = errorText[0] ? errorText : curl_easy_strerror(result);
        throw TransportError(description);
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
}

std::string status(long code)
{
    return std::to_string(code);
}

// The "error" member of an answer body when it is a non-empty string.
std::optional<std::string> reason(const std::string& body)
{
    const json parsed = json::parse(body, nullptr, false);
    if (!parsed.is_object())
        return std::nullopt;
    auto it = parsed.find("error");
    if (it == parsed.end() || !it->is_string() || it->get<std::string>().empty())
        return std::nullopt;
    return it->get<std::string>();
}

json objectOrEmpty(const std::string& body)
{
    json parsed = json::parse(body, nullptr, false);
    return parsed.is_object() ? parsed : json::object();
}

std::optional<std::string> optionalText(const json& object, const char* key)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// The body of an upload job's request: method, path, content type and JSON body.
struct JobRequest {
    std::string method;
    std::string path;
    std::optional<std::string> contentType;
    std::optional<std::string> jsonBody;
    std::optional<std::string> segmentDuration;
};

JobRequest requestFor(const UploadJob& job)
{
    const std::string recordings = "api/recordings";
    const std::string id = percentEncodePathSegment(job.recordingId());
    if (const auto* create = job.as<UploadJob::Create>()) {
        json object = {{"id", create->recordingId}, {"title", create->title}, {"width", create->width},
            {"height", create->height}, {"codecs", create->codecs}};
        if (create->fps)
            object["fps"] = *create->fps;
        return {
            "POST", recordings, "application/json", object.dump(-1, ' ', false, json::error_handler_t::replace), {}};
    }
    if (job.is<UploadJob::InitSegment>())
        return {"PUT", recordings + "/" + id + "/init", "video/mp4", {}, {}};
    if (const auto* segment = job.as<UploadJob::Segment>())
        return {"PUT", recordings + "/" + id + "/segments/" + std::to_string(segment->seq), "video/iso.segment", {},
            formatC("%.6f", segment->durationSeconds)};
    if (const auto* finish = job.as<UploadJob::Finish>()) {
        json object = {{"segmentCount", finish->segmentCount}};
        return {"POST", recordings + "/" + id + "/finish", "application/json", object.dump(), {}};
    }
    return {"DELETE", recordings + "/" + id, std::nullopt, std::nullopt, std::nullopt};
}

}  // namespace

CorvandelClient::CorvandelClient(std::string baseUrl, std::string token)
    : CorvandelClient(std::move(baseUrl), std::move(token), Timeouts{})
{ }

CorvandelClient::CorvandelClient(std::string baseUrl, std::string token, Timeouts timeouts)
    : baseUrl_(std::move(baseUrl))
    , token_(std::move(token))
    , timeouts_(timeouts)
{ }

std::string CorvandelClient::urlFor(const std::string& path) const
{
    initialiseCurlOnce();
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, baseUrl_.c_str(), 0) != CURLUE_OK)
        throw TransportError("The server address is not valid: " + baseUrl_);
    char* basePath = nullptr;
    std::string joined;
    if (curl_url_get(url.get(), CURLUPART_PATH, &basePath, 0) == CURLUE_OK && basePath) {
        joined = basePath;
        curl_free(basePath);
    }
    while (!joined.empty() && joined.back() == '/')
        joined.pop_back();
    joined += "/" + path;
    char* full = nullptr;
    if (curl_url_set(url.get(), CURLUPART_PATH, joined.c_str(), 0) != CURLUE_OK ||
        curl_url_get(url.get(), CURLUPART_URL, &full, 0) != CURLUE_OK || !full)
        throw TransportError("The server address is not valid: " + baseUrl_);
    std::string result = full;
    curl_free(full);
    return result;
}

std::optional<UploadFailure> CorvandelClient::send(const UploadJob& job, const UploadBody& body) const
{
    return send(job, body, nullptr);
}

std::optional<UploadFailure> CorvandelClient::send(
    const UploadJob& job, const UploadBody& body, const std::atomic<bool>* cancelled) const
{
    // An id that is not of our own form may come from a damaged spool; it never reaches a URL.
    if (!isValidRecordingId(job.recordingId()))
        return UploadFailure::permanent("Invalid recording id for " + job.label());

    const JobRequest jobRequest = requestFor(job);
    HttpRequest request;
    request.method = jobRequest.method;
    request.headers.push_back("authorization: Bearer " + token_);
    if (jobRequest.contentType)
        request.headers.push_back("content-type: " + *jobRequest.contentType);
    if (jobRequest.segmentDuration)
        request.headers.push_back("x-segment-duration: " + *jobRequest.segmentDuration);
    request.jsonBody = jobRequest.jsonBody;
    request.body = &body;
    request.inactivity = timeouts_.request;
    request.connect = timeouts_.connect;
    request.cancelled = cancelled;

    HttpAnswer answer;
    try {
        request.url = urlFor(jobRequest.path);
        answer = perform(request);
    } catch (const TransportError& error) {
        return UploadFailure::transient(error.what());
    } catch (const UnreadablePayload& unreadable) {
        const std::string why = "The spooled payload of " + job.label() + " " + unreadable.why;
        return unreadable.permanent ? UploadFailure::permanent(why) : UploadFailure::transient(why);
    }

    const long code = answer.status;
    if (code == 0)
        return UploadFailure::transient("No HTTP response");
    if (job.is<UploadJob::Delete>() && code == 404)
        return std::nullopt;
    if (code >= 200 && code <= 299)
        return std::nullopt;
    if (code == 408 || code == 429 || code >= 500)
        return UploadFailure::transient("Server answered " + status(code));
    if (code == 402)
        return UploadFailure::planLimit(reason(answer.body).value_or(planLimitText));
    if (code == 401)
        return UploadFailure::transient("Not signed in (401) — sign in again in Settings");
    return UploadFailure::permanent("Server refused " + job.label() + " (" + status(code) + ")");
}

void CorvandelClient::verify() const
{
    HttpRequest request{"GET", urlFor("api/recordings"), {"authorization: Bearer " + token_}, {}, nullptr,
        timeouts_.request, timeouts_.connect};
    const HttpAnswer answer = perform(request);
    if (answer.status >= 200 && answer.status <= 299)
        return;
    if (answer.status == 401)
        throw UploadFailure::permanent("The key was refused");
    throw UploadFailure::transient("Server answered " + status(answer.status));
}

void CorvandelClient::rename(const std::string& recordingId, const std::string& title) const
{
    if (!isValidRecordingId(recordingId))
        throw UploadFailure::permanent("Invalid recording id for rename");
    const json object = {{"title", title}};
    HttpRequest request{"PATCH", urlFor("api/recordings/" + percentEncodePathSegment(recordingId)),
        {"authorization: Bearer " + token_, "content-type: application/json"},
        object.dump(-1, ' ', false, json::error_handler_t::replace), nullptr, timeouts_.rename, timeouts_.connect};
    const HttpAnswer answer = perform(request);
    if (answer.status >= 200 && answer.status <= 299)
        return;
    throw UploadFailure::transient("Rename failed (" + status(answer.status) + ")");
}

CorvandelClient::Account CorvandelClient::redeem(const std::string& code, const std::string& verifier) const
{
    const json object = {{"code", code}, {"verifier", verifier}};
    HttpRequest request{"POST", urlFor("api/auth/device/token"), {"content-type: application/json"},
        object.dump(-1, ' ', false, json::error_handler_t::replace), nullptr, timeouts_.request, timeouts_.connect};
    const HttpAnswer answer = perform(request);
    const json body = objectOrEmpty(answer.body);
    if (answer.status == 400) {
        auto it = body.find("error");
        throw AuthError::invalid(
            it != body.end() && it->is_string() ? it->get<std::string>() : "That sign-in expired. Sign in again.");
    }
    if (answer.status == 200) {
        auto userIt = body.find("user");
        const json user = userIt != body.end() && userIt->is_object() ? *userIt : json::object();
        const std::optional<std::string> id = optionalText(user, "id");
        const std::optional<std::string> token = optionalText(body, "token");
        if (!id || !token)
            throw AuthError::server("Unexpected answer from the server");
        return {*token, *id, optionalText(user, "email"), optionalText(user, "name")};
    }
    if (answer.status == 429)
        throw AuthError::tooManyAttempts();
    throw AuthError::server("Server answered " + status(answer.status));
}

CorvandelClient::Identity CorvandelClient::me() const
{
    HttpRequest request{"GET", urlFor("api/auth/me"), {"authorization: Bearer " + token_}, {}, nullptr,
        timeouts_.request, timeouts_.connect};
    const HttpAnswer answer = perform(request);
    if (answer.status == 200) {
        const json body = json::parse(answer.body, nullptr, false);
        if (body.is_object()) {
            auto userIt = body.find("user");
            if (userIt != body.end() && userIt->is_object()) {
                if (auto id = optionalText(*userIt, "id"))
                    return {*id, optionalText(*userIt, "email"), optionalText(*userIt, "name")};
            }
        }
    }
    if (answer.status == 401)
        throw AuthError::signedOut();
    throw AuthError::server("Server answered " + status(answer.status));
}

void CorvandelClient::signOut() const noexcept
{
    try {
        HttpRequest request{"POST", urlFor("api/auth/signout"), {"authorization: Bearer " + token_}, {}, nullptr,
            timeouts_.request, timeouts_.connect};
        perform(request);
    } catch (...) {
        // The session ends locally whatever the service says.
    }
}

std::string CorvandelClient::editorUrl(const std::string& recordingId) const
{
    return urlFor("r/" + percentEncodePathSegment(recordingId));
}

std::string newRecordingId()
{
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string id = "rec_";
    while (id.size() < 24) {
        unsigned char random[32];
        ssize_t got = getrandom(random, sizeof random, 0);
        for (ssize_t i = 0; i < got && id.size() < 24; ++i) {
            // 248 = 4 × 62: rejecting the rest keeps every character equally likely.
            if (random[i] < 248)
                id.push_back(alphabet[random[i] % 62]);
        }
    }
    return id;
}

bool isValidRecordingId(const std::string& recordingId)
{
    if (recordingId.size() != 24 || recordingId.compare(0, 4, "rec_") != 0)
        return false;
    for (std::size_t i = 4; i < recordingId.size(); ++i) {
        const char c = recordingId[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!ok)
            return false;
    }
    return true;
}

std::string percentEncodePathSegment(const std::string& segment)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string encoded;
    for (const unsigned char c : segment) {
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            encoded.push_back(static_cast<char>(c));
        } else {
            encoded.push_back('%');
            encoded.push_back(hex[c >> 4]);
            encoded.push_back(hex[c & 15]);
        }
    }
    return encoded;
}

}  // namespace corvandel
