/*
 * Talks to the recording service over HTTP: uploads, renaming, sign-in and account questions. Each
 * request takes its address from urlFor(), runs through perform(), and has its status turned into
 * an outcome. send() returns that outcome as an optional UploadFailure, where nothing means done;
 * verify(), rename(), redeem() and me() throw instead, and signOut() reports nothing. Requests
 * carry the account token except in redeem(), which is the call that obtains one. The free
 * functions at the end make and check recording ids, check tokens and escape path segments, and
 * the client relies on the checks before it builds a request or accepts a token.
 */
#include "core/upload/CorvandelClient.h"

#include "core/Format.h"
#include "core/Log.h"
#include "core/upload/HttpTransport.h"

#include <memory>
#include <sys/random.h>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

namespace corvandel {
namespace {

using nlohmann::json;

// Stands in when a 402 answer brings no readable reason of its own.
const char* const planLimitText = "This plan does not have room for more recording.";

using http::initialiseCurlOnce;
using http::perform;
using http::UnreadablePayload;
using HttpRequest = http::Request;
using HttpAnswer = http::Answer;

std::string status(long code)
{
    return std::to_string(code);
}

// The "error" member of an answer body when it is a non-empty string.
std::optional<std::string> reason(const std::string& body)
{
    // With exceptions turned off, a body that is not JSON, such as an HTML error page, gives a
    // discarded value. That is not an object, so it ends in the next test instead of throwing.
    const json parsed = json::parse(body, nullptr, false);
    if (!parsed.is_object())
        return std::nullopt;
    auto it = parsed.find("error");
    if (it == parsed.end() || !it->is_string() || it->get<std::string>().empty())
        return std::nullopt;
    return it->get<std::string>();
}

// Lets callers look members up without testing the body first: a broken body behaves like an
// object in which nothing is found.
json objectOrEmpty(const std::string& body)
{
    json parsed = json::parse(body, nullptr, false);
    return parsed.is_object() ? parsed : json::object();
}

// A member of another type, null or a number for instance, counts as absent.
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
    // None for a deletion, which then gets no content-type header.
    std::optional<std::string> contentType;
    std::optional<std::string> jsonBody;
    // Set for media segments alone; send() turns it into the x-segment-duration header.
    std::optional<std::string> segmentDuration;
};

// Tests the job kinds in turn, and what matches none of them becomes a DELETE of the recording. A
// new kind of job therefore needs its own branch above the last return.
JobRequest requestFor(const UploadJob& job)
{
    const std::string recordings = "api/recordings";
    const std::string id = percentEncodePathSegment(job.recordingId());
    if (const auto* create = job.as<UploadJob::Create>()) {
        json object = {{"id", create->recordingId}, {"title", create->title}, {"width", create->width},
            {"height", create->height}, {"codecs", create->codecs}};
        // Without a known frame rate the member is left out, not sent as null.
        if (create->fps)
            object["fps"] = *create->fps;
        // The title is free text. The replace handler puts a replacement character where bytes are
        // not valid UTF-8; the default handler would throw.
        return {
            "POST", recordings, "application/json", object.dump(-1, ' ', false, json::error_handler_t::replace), {}};
    }
    if (job.is<UploadJob::InitSegment>())
        return {"PUT", recordings + "/" + id + "/init", "video/mp4", {}, {}};
    if (const auto* segment = job.as<UploadJob::Segment>())
        return {"PUT", recordings + "/" + id + "/segments/" + std::to_string(segment->seq), "video/iso.segment", {},
            formatC("%.6f", segment->durationSeconds)};
    if (const auto* finish = job.as<UploadJob::Finish>()) {
        // Holds just a number, so the plain dump() has no text to stumble over.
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

// Puts `path` below the server address's own path. `path` has to come without a leading slash and
// already escaped, since libcurl is not asked to encode it here. Throws TransportError when the
// server address cannot be parsed or rebuilt.
std::string CorvandelClient::urlFor(const std::string& path) const
{
    // The requests in this class get their address here before they reach perform(), so libcurl is
    // set up by then.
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
    // Removing the trailing slashes leaves exactly one between the two paths: "/rec/" becomes
    // "/rec" and then "/rec/api/recordings", while "/" becomes empty and then "/api/recordings".
    while (!joined.empty() && joined.back() == '/')
        joined.pop_back();
    joined += "/" + path;
    char* full = nullptr;
    if (curl_url_set(url.get(), CURLUPART_PATH, joined.c_str(), 0) != CURLUE_OK ||
        curl_url_get(url.get(), CURLUPART_URL, &full, 0) != CURLUE_OK || !full)
        throw TransportError("The server address is not valid: " + baseUrl_);
    // Copied before curl_free() releases the buffer that libcurl allocated.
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
    // Holds just the address of the caller's object, which outlives the request because both are
    // used within this call.
    request.body = &body;
    request.inactivity = timeouts_.request;
    request.connect = timeouts_.connect;
    request.cancelled = cancelled;

    HttpAnswer answer;
    // urlFor() is inside the try block as well, so a server address that is not valid comes back
    // as a transient failure and not as an exception.
    try {
        request.url = urlFor(jobRequest.path);
        answer = perform(request);
    } catch (const TransportError& error) {
        return UploadFailure::transient(error.what());
    } catch (const UnreadablePayload& unreadable) {
        const std::string why = "The spooled payload of " + job.label() + " " + unreadable.why;
        // The payload error itself says whether another attempt could help, and that is passed on.
        return unreadable.permanent ? UploadFailure::permanent(why) : UploadFailure::transient(why);
    }

    const long code = answer.status;
    if (code == 0)
        return UploadFailure::transient("No HTTP response");
    // A recording that is already gone is what the deletion wanted. This has to come before the
    // general handling, which would call a 404 permanent.
    if (job.is<UploadJob::Delete>() && code == 404)
        return std::nullopt;
    if (code >= 200 && code <= 299)
        return std::nullopt;
    // Timeouts (408), rate limits (429) and server errors may pass, so the same job can succeed
    // later.
    if (code == 408 || code == 429 || code >= 500)
        return UploadFailure::transient("Server answered " + status(code));
    if (code == 402)
        return UploadFailure::planLimit(reason(answer.body).value_or(planLimitText));
    // Transient, since the job itself is not at fault and can go through after a new sign-in.
    // verify() judges the same status as permanent, because there the key is what is being tested.
    if (code == 401)
        return UploadFailure::transient("Not signed in (401) — sign in again in Settings");
    // What is left, such as 400, 413 or a 404 for anything but a deletion, is permanent. A
    // redirect status that reaches this point ends here too.
    return UploadFailure::permanent("Server refused " + job.label() + " (" + status(code) + ")")
        .withServiceReason(reason(answer.body).value_or(""));
}

// Returns normally when the service accepts the token with a 2xx answer. Unlike send() it does not
// catch TransportError, so callers have to expect that besides UploadFailure.
void CorvandelClient::verify() const
{
    // The values are positional: method, address, headers, JSON body, payload pointer, inactivity
    // limit, connect limit. Here there is neither a JSON body nor a payload.
    HttpRequest request{"GET", urlFor("api/recordings"), {"authorization: Bearer " + token_}, {}, nullptr,
        timeouts_.request, timeouts_.connect};
    const HttpAnswer answer = perform(request);
    if (answer.status >= 200 && answer.status <= 299)
        return;
    if (answer.status == 401)
        throw UploadFailure::permanent("The key was refused");
    throw UploadFailure::transient("Server answered " + status(answer.status));
}

// Throws on failure, and the id is checked before any address is built, as in send(). An answer
// outside 2xx is transient here whatever its code, even a 404.
void CorvandelClient::rename(const std::string& recordingId, const std::string& title) const
{
    if (!isValidRecordingId(recordingId))
        throw UploadFailure::permanent("Invalid recording id for rename");
    const json object = {{"title", title}};
    // Uses its own inactivity limit, `rename`, where the other calls use `request`.
    HttpRequest request{"PATCH", urlFor("api/recordings/" + percentEncodePathSegment(recordingId)),
        {"authorization: Bearer " + token_, "content-type: application/json"},
        object.dump(-1, ' ', false, json::error_handler_t::replace), nullptr, timeouts_.rename, timeouts_.connect};
    const HttpAnswer answer = perform(request);
    if (answer.status >= 200 && answer.status <= 299)
        return;
    throw UploadFailure::transient("Rename failed (" + status(answer.status) + ")");
}

// Exchanges the one-time code from the browser, together with the verifier behind its challenge,
// for an account token. No authorization header is sent.
CorvandelClient::Account CorvandelClient::redeem(const std::string& code, const std::string& verifier) const
{
    const json object = {{"code", code}, {"verifier", verifier}};
    HttpRequest request{"POST", urlFor("api/auth/device/token"), {"content-type: application/json"},
        object.dump(-1, ' ', false, json::error_handler_t::replace), nullptr, timeouts_.request, timeouts_.connect};
    const HttpAnswer answer = perform(request);
    // Parsed before the status is looked at because both the 400 and the 200 branch read it; a
    // body that is not JSON gives an empty object.
    const json body = objectOrEmpty(answer.body);
    // The service's own words are preferred, with a fixed sentence when it sends none.
    if (answer.status == 400) {
        auto it = body.find("error");
        throw AuthError::invalid(
            it != body.end() && it->is_string() ? it->get<std::string>() : "That sign-in expired. Sign in again.");
    }
    // Exactly 200: another 2xx status brings no expected body and ends in the last throw.
    if (answer.status == 200) {
        auto userIt = body.find("user");
        const json user = userIt != body.end() && userIt->is_object() ? *userIt : json::object();
        const std::optional<std::string> id = optionalText(user, "id");
        const std::optional<std::string> token = optionalText(body, "token");
        // The id and token are required, while email and name may be absent. An absent `user`
        // object was replaced by an empty one above, so it shows up here as an absent id.
        if (!id || !token)
            throw AuthError::server("Unexpected answer from the server");
        // Later requests paste the token into a header line, where a line break, for example,
        // would end the header early. The log gets the reason, which quotes nothing of the token.
        if (const auto why = tokenProblem(*token)) {
            Log::upload().error("the sign-in answer's account token is not usable: %s", why->c_str());
            throw AuthError::server("Unexpected answer from the server");
        }
        return {*token, *id, optionalText(user, "email"), optionalText(user, "name")};
    }
    if (answer.status == 429)
        throw AuthError::tooManyAttempts();
    throw AuthError::server("Server answered " + status(answer.status));
}

// Asks the service whose token this is. A 200 answer without a usable user id falls through to the
// last throw, so its message then reads "Server answered 200".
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
    // Distinguished from other failures so that a caller can tell an ended session from a service
    // in trouble.
    if (answer.status == 401)
        throw AuthError::signedOut();
    throw AuthError::server("Server answered " + status(answer.status));
}

// An exception leaving a noexcept function would end the program, so everything that can throw,
// building the address included, is inside the try block. The answer's status is not looked at.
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

// Does not check the id's form; escaping keeps it within one path segment. Throws TransportError
// when the server address is not valid.
std::string CorvandelClient::editorUrl(const std::string& recordingId) const
{
    return urlFor("r/" + percentEncodePathSegment(recordingId));
}

std::string newRecordingId()
{
    // getrandom() may deliver fewer bytes than asked for or return -1, and the loop in the other
    // overload copes with both.
    return newRecordingId([](unsigned char* bytes, std::size_t count) -> long { return getrandom(bytes, count, 0); });
}

// `fill` writes up to `count` bytes and returns how many it wrote, so the source of randomness can
// be replaced. The id is "rec_" plus 20 characters, the form isValidRecordingId() demands.
std::string newRecordingId(const std::function<long(unsigned char* bytes, std::size_t count)>& fill)
{
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // Calls in a row that yield no character before giving up; a working generator needs one.
    constexpr int fruitlessCallsAllowed = 8;
    std::string id = "rec_";
    int fruitless = 0;
    while (id.size() < 24) {
        unsigned char random[32];
        const long got = fill(random, sizeof random);
        const std::size_t before = id.size();
        // A negative `got` means the loop does not run, and a count above the buffer's size is cut
        // to it. A byte of 247 gives 247 % 62 = 61, the last character "9"; 248 would wrap round
        // to "a" once more and is skipped.
        for (long i = 0; i < std::min<long>(got, sizeof random) && id.size() < 24; ++i) {
            // 248 = 4 × 62: rejecting the rest keeps every character equally likely.
            if (random[i] < 248)
                id.push_back(alphabet[random[i] % 62]);
        }
        // Counts calls in a row without progress, so a source that delivers a few bytes at a time
        // still gets there, while one that keeps failing ends in the exception at the eighth call.
        fruitless = id.size() == before ? fruitless + 1 : 0;
        if (fruitless == fruitlessCallsAllowed)
            throw std::runtime_error("The system's random generator failed; no recording id could be made");
    }
    return id;
}

// Accepts just the form newRecordingId() makes. With letters and digits alone after the prefix,
// "/", "." and "%" cannot occur in an id that passes.
bool isValidRecordingId(const std::string& recordingId)
{
    if (recordingId.size() != 24 || recordingId.compare(0, 4, "rec_") != 0)
        return false;
    for (std::size_t i = 4; i < recordingId.size(); ++i) {
        const char c = recordingId[i];
        // Explicit ASCII ranges, so the result does not depend on the locale.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!ok)
            return false;
    }
    return true;
}

// Nothing means the token can be used; otherwise the text completes a sentence about the token and
// can be logged.
std::optional<std::string> tokenProblem(const std::string& token)
{
    if (token.empty())
        return "it is empty";
    if (token.size() > mostTokenBytes)
        return "it is " + std::to_string(token.size()) + " bytes long, more than " + std::to_string(mostTokenBytes);
    // RFC 6750's b64token.
    std::size_t i = 0;
    auto tokenCharacter = [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~' || c == '+' || c == '/';
    };
    // Token characters come first and "=" may follow at the very end: "ab==" is accepted, while
    // "a=b" stops at the "b" and is refused.
    while (i < token.size() && tokenCharacter(static_cast<unsigned char>(token[i])))
        ++i;
    // This comes before the detailed reasons, so a token that starts with a line break or "=" is
    // described by this one.
    if (i == 0)
        return "it does not begin with a token character";
    while (i < token.size() && token[i] == '=')
        ++i;
    if (i == token.size())
        return std::nullopt;
    // Unsigned, because a signed char above 0x7F would be negative and pass for a control
    // character below.
    const unsigned char c = static_cast<unsigned char>(token[i]);
    // Line breaks are control characters too, so they are tested first to get their own reason.
    if (c == '\r' || c == '\n')
        return "it holds a line break";
    if (c < 0x20 || c == 0x7f)
        return "it holds a control character";
    if (c >= 0x80)
        return "it holds a character outside ASCII";
    // Covers a space or a quote, and also an ordinary letter after an "=".
    return "it holds a character a token cannot have";
}

// A "/" becomes "%2F", so the segment cannot add a level to the path: "a/b" gives "a%2Fb". A "%"
// is escaped as well, so text that is already encoded must not be passed in.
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
