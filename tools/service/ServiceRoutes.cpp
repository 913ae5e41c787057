/*
 * Answers the requests that passed admission, choosing the handler from the path below the base
 * and then the method. route() sends API paths to routeApi() with the account behind the bearer
 * token, sign-in paths to connect(), and serves the library, recording pages and video itself.
 * Uploads and edits are checked here, then handed to the recording store, whose result is turned
 * into a status. A sign-in runs in order: the connect page, an approval that puts a code into a
 * callback address, then redeem(), which trades code and verifier for a token. Video is not loaded
 * whole: answerFromFiles() only measures the files and leaves a provider that reads pieces while
 * the answer is written.
 */
#include "service/Pages.h"
#include "service/ServiceState.h"
#include "service/ServiceText.h"
#include "service/UpdateRoutes.h"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <memory>
#include <utility>
#include <vector>

namespace corvandel {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace corvandel::service;

namespace service {

// Sets status and a JSON body of the form {"error": message} and nothing else, so headers already
// set on the response stay. Admission uses it too, which keeps refusals in one shape.
void answerError(HttpResponse& response, int status, const std::string& message)
{
    response.status = status;
    response.set_content(json{{"error", message}}.dump(), kJson);
}

namespace {

// The `length` bytes from `offset` of the files laid end to end, in `out`. False when a file no
// longer holds what it did (the recording changed or went meanwhile), which ends the answer.
bool readPieces(const std::vector<std::pair<fs::path, std::uint64_t>>& pieces, std::uint64_t offset, std::size_t length,
    std::string& out)
{
    // Sized before reading because the loop writes straight into it. After a false return the
    // content is only partly filled and must not be used.
    out.resize(length);
    std::size_t done = 0;
    for (const auto& [file, size] : pieces) {
        if (done == length)
            break;
        // Skips files that end before the wanted position. With sizes 100, 50 and 200, offset 120
        // and length 60, the first file is skipped and offset becomes 20, the second gives its
        // last 30 bytes, and the third gives 30 from its start.
        if (offset >= size) {
            offset -= size;
            continue;
        }
        std::ifstream in(file, std::ios::binary);
        // The minimum is taken in 64 bits; since it is at most `length - done`, narrowing it to
        // size_t loses nothing even when a file is larger than size_t can hold.
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, size - offset));
        // `size` is the length measured when the answer began, so a file that has shrunk since
        // gives a short read, which sets the stream's fail state and ends up here.
        if (!in.seekg(static_cast<std::streamoff>(offset)) ||
            !in.read(out.data() + done, static_cast<std::streamsize>(count))) {
            return false;
        }
        // Only the first file read from can start in its middle; those after it continue from byte
        // 0.
        done += count;
        offset = 0;
    }
    // False here means the files ran out before `length` bytes were gathered.
    return done == length;
}

}  // namespace

// False means that a file could not be measured; nothing has been set on the response by then, so
// the caller is free to answer 404. A range that cannot be met is a finished answer of its own
// (416) and gives true.
bool answerFromFiles(
    const HttpRequest& request, HttpResponse& response, const std::vector<fs::path>& files, const char* contentType)
{
    // Shared with the content provider below, which still needs the list after this function has
    // returned.
    auto pieces = std::make_shared<std::vector<std::pair<fs::path, std::uint64_t>>>();
    std::uint64_t total = 0;
    for (const auto& file : files) {
        std::error_code error;
        const std::uint64_t size = fs::file_size(file, error);
        if (error)
            return false;
        pieces->emplace_back(file, size);
        total += size;
    }
    // A player seeks with ranges of one part; more were refused before this (ServiceAdmission.cpp).
    std::uint64_t first = 0, length = total;
    response.status = 200;
    if (request.ranges.size() == 1) {
        const auto [from, to] = request.ranges.front();
        // A `from` of 0 or more is a start position; a negative one marks a suffix range whose
        // length is in `to`. With 1000 bytes, a start of 999 is the last that can be met. With no
        // bytes at all, neither form can be.
        const bool satisfiable = from >= 0 ? static_cast<std::uint64_t>(from) < total : to > 0 && total > 0;
        if (!satisfiable) {
            response.status = 416;
            response.set_header("Content-Range", "bytes */" + std::to_string(total));
            return true;
        }
        // "bytes=-N" is the last N bytes; a range past the end stops at the end.
        first = from >= 0 ? static_cast<std::uint64_t>(from) : total - std::min<std::uint64_t>(to, total);
        // Inclusive, hence the + 1 in the length. For a total of 1000: 200 to 499 gives 300 bytes,
        // 900 to 2000 stops at 999 and gives 100, and a suffix of 300 runs from 700 to 999. A
        // negative `to` after a start means up to the end. `total - 1` cannot wrap, because a
        // satisfiable range implies a total above 0.
        const std::uint64_t last = from >= 0 && to >= 0 ? std::min<std::uint64_t>(to, total - 1) : total - 1;
        length = last - first + 1;
        response.status = 206;
        response.set_header("Content-Range",
            "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(total));
    }
    response.set_header("Accept-Ranges", "bytes");
    // Served from the files as they are now, piece by piece as the answer is written: a player's
    // small range requests while seeking read only what they ask for.
    response.set_content_provider(
        length, contentType, [pieces, first](std::uint64_t offset, std::size_t count, std::string& out) {
            // `offset` counts from the start of this answer's body, not of the video: for the
            // range 200 to 499, offset 0 is byte 200 of the files laid end to end.
            return readPieces(*pieces, first + offset, count, out);
        });
    return true;
}

}  // namespace service

namespace {

// Compares the media type without its parameters: "Application/JSON ; charset=utf-8" counts as
// "application/json". Only the header's side is lowered, so `wanted` has to be given in lower
// case.
bool hasContentType(const HttpRequest& request, const std::string& wanted)
{
    std::string value = asciiLowerCase(request.get_header_value("Content-Type"));
    auto semicolon = value.find(';');
    if (semicolon != std::string::npos)
        value.resize(semicolon);
    // Done after the cut, since a space before the semicolon is left at the end by it.
    while (!value.empty() && value.back() == ' ')
        value.pop_back();
    return value == wanted;
}

void answerJson(HttpResponse& response, int status, const json& body)
{
    response.status = status;
    response.set_content(body.dump(), kJson);
}

void answerHtml(HttpResponse& response, int status, const std::string& html)
{
    response.status = status;
    response.set_content(html, kHtml);
}

// The `false` turns parse exceptions off: broken JSON comes back as a discarded value instead.
// Arrays and bare values are turned away too, because the callers look members up by name.
std::optional<json> jsonObjectBody(const HttpRequest& request)
{
    json body = json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object())
        return std::nullopt;
    return body;
}

// Absent, of another type and out of range all give nullopt; a caller that must tell them apart
// has to look for the member itself. 30.0 is refused, being a floating-point number in JSON terms.
std::optional<int> integerMember(const json& object, const char* name, int low, int high)
{
    auto found = object.find(name);
    if (found == object.end() || !found->is_number_integer())
        return std::nullopt;
    // Read wider than int so that the range test comes before the narrowing. An unsigned number
    // too large for long long comes out negative, which the callers' lower limits of 0 or 1 turn
    // away.
    auto value = found->get<long long>();
    if (value < low || value > high)
        return std::nullopt;
    return static_cast<int>(value);
}

std::optional<std::string> stringMember(const json& object, const char* name)
{
    auto found = object.find(name);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// At most eight digits, the width of a segment's file name, so the largest value is 99999999 and
// fits an int. Leading zeros are accepted: "12" and "00000012" are the same segment.
std::optional<int> parseSeq(const std::string& text)
{
    if (text.empty() || text.size() > 8)
        return std::nullopt;
    // from_chars would take a sign.
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// The whole text has to be a number of seconds with a point as decimal sign, whatever the locale:
// "4.004" passes, "4.0s" fails because parsing stops before its end.
std::optional<double> parseDuration(const std::string& text)
{
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    // from_chars also reads "inf" and "nan". NaN compares false with both limits, so without
    // isfinite it would pass as a duration.
    if (!std::isfinite(value) || value < 0 || value > 3600)
        return std::nullopt;
    return value;
}

// The public form of a recording: "segments" is the number of segments stored so far, not a list,
// and the owner's account id is left out.
json recordingJson(const std::string& baseUrl, const RecordingMeta& meta)
{
    json object = {{"id", meta.id}, {"title", meta.title}, {"width", meta.width}, {"height", meta.height},
        {"codecs", meta.codecs}, {"finished", meta.finished}, {"segments", meta.segments.size()},
        {"hasInit", meta.hasInit}, {"createdAt", meta.createdAt}, {"url", baseUrl + "/r/" + meta.id}};
    if (meta.fps)
        object["fps"] = *meta.fps;
    // Below 0 is the initial value, meaning that no count has been set; 0 is a real count and is
    // sent.
    if (meta.segmentCount >= 0)
        object["segmentCount"] = meta.segmentCount;
    return object;
}

// Compared whatever their lengths, in time that does not tell how much of a guess was right; spaces,
// dashes and letter case as the person typed them do not count.
bool sameSecret(const std::string& typed, const std::string& secret)
{
    // Applied to both sides, so a secret "abcd-efgh" is matched by "ABCD EFGH".
    auto plain = [](const std::string& text) {
        std::string out;
        for (char c : text) {
            if (c != ' ' && c != '-')
                out += c;
        }
        return asciiLowerCase(out);
    };
    // Digests are compared instead of the texts because they have one length, which lets
    // CRYPTO_memcmp read `a.size()` bytes from both.
    const std::string a = sha256Hex(plain(typed)), b = sha256Hex(plain(secret));
    // An empty secret matches nothing; without this test an empty entry would equal it.
    return !secret.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// connect/<platform>, a platform's name being 1 to 32 of a–z, 0–9 and "-".
bool isPlatformPath(const std::string& path)
{
    // "connect/approve" and "connect/cancel" fit this pattern as well, so connect() has to single
    // them out before it relies on the answer.
    const std::vector<std::string_view> pieces = pathPieces(path);
    if (pieces.size() != 2 || pieces[0] != "connect" || pieces[1].empty() || pieces[1].size() > 32)
        return false;
    return std::all_of(pieces[1].begin(), pieces[1].end(),
        [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Shared by the token exchange and api/auth/me, so a client reads the same user object from both.
json userJson(const Account& account)
{
    return {{"id", account.id}, {"email", account.email}, {"name", account.name}};
}

}  // namespace

// `path` is relative to the base and has no leading slash. The order of the tests matters: the
// prefixes with rules of their own come first, then everything that is not GET is turned away, and
// the pages below need not look at the method.
void LocalService::State::route(const HttpRequest& request, const std::string& path, HttpResponse& response)
{
    if (path.rfind("api/", 0) == 0) {
        // The one API path tested before the bearer token, since a client comes here to get its
        // first one.
        if (path == "api/auth/device/token") {
            if (request.method == "POST")
                return redeem(request, response);
            return answerError(response, 405, "Use POST");
        }
        // Admission passes on only the account's id, so the account is looked up again. A token
        // that stopped being valid in between gives 401 here. The session cookie does not count
        // for the API.
        const std::optional<Account> account = bearerAccount(request);
        if (!account)
            return answerError(response, 401, "Not signed in");
        return routeApi(request, path, *account, response);
    }
    if (path.rfind("connect/", 0) == 0)
        return connect(request, path, response);
    if (path == "owner-proof")
        return proveOwner(request, response);
    // 8 is the length of "updates/". With no updates folder configured, such a path runs on to the
    // general 404 answers.
    if (path.rfind("updates/", 0) == 0 && !options.updatesDir.empty())
        return serveUpdateFile(options.updatesDir, request, path.substr(8), response);
    if (request.method != "GET")
        return answerError(response, 404, "Not found");
    if (path.empty()) {
        // The browser's cookie is tried first, then a bearer token, so a client holding only a
        // token can open the library too.
        std::optional<Account> account = sessionAccount(request);
        if (!account)
            account = bearerAccount(request);
        if (!account) {
            return answerHtml(response, 401,
                messagePage("Sign in to see your recordings",
                    "Sign in from Corvandel (Settings, Sign In with Browser): approving there also signs this "
                    "browser in."));
        }
        return answerHtml(response, 200, libraryPage(options.basePath, recordings->listOwnedBy(account->id)));
    }
    const std::vector<std::string_view> pieces = pathPieces(path);
    // Unlike the library, this page and its video ask for no account: the id in the link is
    // enough.
    if (piecesAre(pieces, {"r", "*"})) {
        const std::string id(pieces[1]);
        auto meta = isRecordingId(id) ? recordings->get(id) : std::nullopt;
        if (!meta)
            return answerHtml(response, 404, messagePage("Not found", "There is no such recording."));
        return answerHtml(response, 200, recordingPage(options.basePath, *meta));
    }
    if (piecesAre(pieces, {"r", "*", "video.mp4"})) {
        const std::string id(pieces[1]);
        // The list is empty while the recording has no init segment. A file that disappears
        // between listing and measuring makes answerFromFiles() return false, and both cases end
        // in the same 404.
        auto files = isRecordingId(id) ? recordings->assembledFiles(id) : std::vector<fs::path>{};
        if (files.empty() || !answerFromFiles(request, response, files, "video/mp4"))
            return answerError(response, 404, "Nothing to play");
        return;
    }
    answerHtml(response, 404, messagePage("Not found", "There is nothing here."));
}

// Every store call that changes something gets `account.id` as the owner, and the store refuses
// recordings of others. Within a route the method is checked first and the store is called last,
// so a refused request changes nothing.
void LocalService::State::routeApi(
    const HttpRequest& request, const std::string& path, const Account& account, HttpResponse& response)
{
    const std::string& method = request.method;
    const std::vector<std::string_view> pieces = pathPieces(path);
    // The recording's id in api/recordings/<id>/…
    const std::string id = pieces.size() >= 3 ? std::string(pieces[2]) : std::string();

    // On success the recording is read again, after the store has released its lock. Another
    // request may have deleted it by then; the answer then carries just the id.
    auto answerResult = [&](RecordingStore::Result result, const std::string& id) {
        switch (result) {
        case RecordingStore::Result::created:
        case RecordingStore::Result::done: {
            auto meta = recordings->get(id);
            int status = result == RecordingStore::Result::created ? 201 : 200;
            return answerJson(response, status, meta ? recordingJson(baseUrl(), *meta) : json{{"id", id}});
        }
        case RecordingStore::Result::notFound:
            return answerError(response, 404, "No such recording");
        case RecordingStore::Result::finished:
            return answerError(response, 409, "The recording is finished");
        case RecordingStore::Result::conflict:
            return answerError(response, 409, "That id is taken");
        case RecordingStore::Result::failed:
            return answerError(response, 500, "Could not store it");
        }
    };
    // Writes the 400 itself, so a caller only has to return on false. It has to run before the id
    // is given to the store.
    auto checkedId = [&](const std::string& id) {
        if (isRecordingId(id))
            return true;
        answerError(response, 400, "Not a recording id");
        return false;
    };

    if (path == "api/recordings") {
        if (method == "GET") {
            // Started as an array so that an account without recordings gets [] and not null.
            json list = json::array();
            for (const auto& meta : recordings->listOwnedBy(account.id))
                list.push_back(recordingJson(baseUrl(), meta));
            return answerJson(response, 200, json{{"recordings", list}});
        }
        if (method != "POST")
            return answerError(response, 405, "Use GET or POST");
        if (!hasContentType(request, kJson))
            return answerError(response, 415, "Send application/json");
        auto body = jsonObjectBody(request);
        if (!body)
            return answerError(response, 400, "The body is not a JSON object");
        RecordingMeta meta;
        auto id = stringMember(*body, "id");
        auto title = stringMember(*body, "title");
        auto codecs = stringMember(*body, "codecs");
        auto width = integerMember(*body, "width", 1, 65535);
        auto height = integerMember(*body, "height", 1, 65535);
        if (!id || !isRecordingId(*id))
            return answerError(response, 400, "\"id\" is not a recording id");
        if (!title || !codecs || !width || !height) {
            return answerError(response, 400, "\"title\", \"width\", \"height\" and \"codecs\" are needed");
        }
        // integerMember() gives nullopt for a missing and for a wrong value alike. Asking for the
        // member first lets "fps" be left out, while 29.97 or null is refused.
        if (body->contains("fps")) {
            meta.fps = integerMember(*body, "fps", 1, 1000);
            if (!meta.fps)
                return answerError(response, 400, "\"fps\" is not a frame rate");
        }
        meta.id = *id;
        // Taken from the token and not from the body, so a client cannot create a recording for
        // another account.
        meta.owner = account.id;
        meta.title = *title;
        meta.codecs = *codecs;
        meta.width = *width;
        meta.height = *height;
        return answerResult(recordings->create(meta), meta.id);
    }
    if (piecesAre(pieces, {"api", "recordings", "*", "init"})) {
        if (method != "PUT")
            return answerError(response, 405, "Use PUT");
        if (!checkedId(id))
            return;
        if (!hasContentType(request, "video/mp4"))
            return answerError(response, 415, "Send video/mp4");
        if (request.body.empty())
            return answerError(response, 400, "The segment is empty");
        return answerResult(recordings->putInit(account.id, id, request.body), id);
    }
    if (piecesAre(pieces, {"api", "recordings", "*", "segments", "*"})) {
        if (method != "PUT")
            return answerError(response, 405, "Use PUT");
        if (!checkedId(id))
            return;
        auto seq = parseSeq(std::string(pieces[4]));
        if (!seq)
            return answerError(response, 400, "Not a segment number");
        if (!hasContentType(request, "video/iso.segment")) {
            return answerError(response, 415, "Send video/iso.segment");
        }
        // Sent as a header because the body is the bare segment, stored as it came.
        auto duration = parseDuration(request.get_header_value("x-segment-duration"));
        if (!duration)
            return answerError(response, 400, "\"x-segment-duration\" is missing or wrong");
        if (request.body.empty())
            return answerError(response, 400, "The segment is empty");
        return answerResult(recordings->putSegment(account.id, id, *seq, *duration, request.body), id);
    }
    if (piecesAre(pieces, {"api", "recordings", "*", "finish"})) {
        if (method != "POST")
            return answerError(response, 405, "Use POST");
        if (!checkedId(id))
            return;
        if (!hasContentType(request, kJson))
            return answerError(response, 415, "Send application/json");
        auto body = jsonObjectBody(request);
        // The upper limit is the largest number parseSeq() yields. 0 is allowed, so a recording
        // without segments can be finished.
        auto count = body ? integerMember(*body, "segmentCount", 0, 99999999) : std::nullopt;
        if (!count)
            return answerError(response, 400, "\"segmentCount\" is needed");
        return answerResult(recordings->finish(account.id, id, *count), id);
    }
    if (piecesAre(pieces, {"api", "recordings", "*"})) {
        if (method == "PATCH") {
            if (!checkedId(id))
                return;
            if (!hasContentType(request, kJson))
                return answerError(response, 415, "Send application/json");
            auto body = jsonObjectBody(request);
            auto title = body ? stringMember(*body, "title") : std::nullopt;
            if (!title)
                return answerError(response, 400, "\"title\" is needed");
            return answerResult(recordings->rename(account.id, id, *title), id);
        }
        if (method == "DELETE") {
            if (!checkedId(id))
                return;
            // Success is answered here because answerResult() would look for the recording just
            // removed and could say no more than its id. Refusals still go through it.
            auto result = recordings->remove(account.id, id);
            if (result == RecordingStore::Result::done)
                return answerJson(response, 200, json{{"deleted", id}});
            return answerResult(result, id);
        }
        return answerError(response, 405, "Use PATCH or DELETE");
    }
    // Another method on this path or on signout falls through to the 404 at the end, not to a 405.
    if (path == "api/auth/me" && method == "GET")
        return answerJson(response, 200, json{{"user", userJson(account)}});
    if (path == "api/auth/signout" && method == "POST") {
        // Drops "Bearer ". The header is known to start with it, since route() comes here only
        // after bearerAccount() found an account by that prefix; on a text shorter than 7
        // characters substr would throw.
        accounts->revokeToken(request.get_header_value("Authorization").substr(7));
        return answerJson(response, 200, json::object());
    }
    answerError(response, 404, "Not found");
}

// Serves the three steps of the browser's part: GET on a platform's page shows the form, POST on
// approve or cancel ends it. Nothing is kept between them, so each request carries the four
// sign-in values and has them checked afresh.
void LocalService::State::connect(const HttpRequest& request, const std::string& path, HttpResponse& response)
{
    ConnectRequest connectRequest{request.get_param_value("challenge"), request.get_param_value("state"),
        request.get_param_value("device"), request.get_param_value("app")};
    // The challenge is exactly 43 characters, which is what 32 bytes take in base64url without
    // padding (256 / 6 bits, rounded up). `state` has to be there because it is sent back in the
    // callback; `device` and `app` may be empty.
    const bool valid = isBase64UrlText(connectRequest.challenge, 43, 43) && !connectRequest.state.empty() &&
        connectRequest.state.size() <= 512 && connectRequest.device.size() <= 256 && connectRequest.app.size() <= 64;
    const bool approve = path == "connect/approve", cancel = path == "connect/cancel";
    // Tested before the platform pattern, which both names fit: a GET on connect/approve gets 405
    // and not a sign-in form.
    if ((approve || cancel) && request.method != "POST")
        return answerError(response, 405, "Use POST");
    if (!approve && !cancel && (request.method != "GET" || !isPlatformPath(path))) {
        return answerHtml(response, 404, messagePage("Not found", "There is nothing here."));
    }
    if (!valid) {
        return answerHtml(
            response, 400, messagePage("This sign-in link is not valid", "Start the sign-in again from Corvandel."));
    }
    if (!approve && !cancel)
        return answerHtml(response, 200, connectPage(options.basePath, connectRequest));

    // `state` is percent-encoded so that a "&" or "=" in it cannot be read as another parameter.
    // After a cancel the callback carries the state alone, and the absent code is what tells the
    // two outcomes apart.
    std::string callback = "corvandel://signed-in?state=" + percentEncode(connectRequest.state);
    if (approve) {
        // Anyone who reaches the page (another account on this computer, a web page posting the
        // form) could otherwise approve for any address and be handed its token.
        if (!sameSecret(request.get_param_value("secret"), approvalSecret)) {
            // The form is shown again with the same sign-in values, so a mistyped secret does not
            // force a restart from the program.
            return answerHtml(response, 403,
                connectPage(options.basePath, connectRequest, "That is not the approval secret of this service."));
        }
        const std::string email = request.get_param_value("email");
        const std::string name = request.get_param_value("name");
        bool emailValid = email.size() >= 3 && email.size() <= 254 && email.find('@') != std::string::npos;
        // Control characters such as line breaks are refused in the name as well as the address.
        // The cast matters where char is signed: bytes of UTF-8 letters would be negative there
        // and fail the test.
        for (char c : email + name)
            emailValid = emailValid && static_cast<unsigned char>(c) >= 0x20;
        if (!emailValid || name.size() > 200) {
            return answerHtml(response, 400, messagePage("Not signed in", "Enter an e-mail address."));
        }
        Account account = accounts->findOrCreate(email, name);
        // The code is tied to the account and to the challenge, so redeem() wants the matching
        // verifier with it, and it expires `codeLifetime` from now.
        std::string code = accounts->issueCode(
            account.id, connectRequest.challenge, AccountStore::Clock::now() + options.codeLifetime);
        callback += "&code=" + percentEncode(code);
        // The browser that approved may see the account's library.
        response.set_header("Set-Cookie",
            sessionCookieName() + "=" + accounts->issueSession(account.id) +
                "; Path=" + (options.basePath.empty() ? std::string("/") : options.basePath) +
                "; HttpOnly; SameSite=Lax; Max-Age=31536000");
    }
    answerHtml(response, 200, callbackPage(callback, approve));
}

// Lets a caller who knows the approval secret check that this service knows it too: the answer is
// computed from the caller's nonce, the port the request arrived on and the secret, which is not
// itself sent.
void LocalService::State::proveOwner(const HttpRequest& request, HttpResponse& response)
{
    if (request.method != "GET")
        return answerError(response, 405, "Use GET");
    const std::string nonce = request.get_param_value("nonce");
    if (!isBase64UrlText(nonce, 16, 128))
        return answerError(response, 400, "\"nonce\" is missing or wrong");
    answerJson(response, 200, json{{"proof", ownerProof(nonce, request.localPort, approvalSecret)}});
}

// Ends a sign-in: takes the code from the callback and the verifier belonging to its challenge,
// and answers with a bearer token and the user.
void LocalService::State::redeem(const HttpRequest& request, HttpResponse& response)
{
    auto body = jsonObjectBody(request);
    auto code = body ? stringMember(*body, "code") : std::nullopt;
    auto verifier = body ? stringMember(*body, "verifier") : std::nullopt;
    if (!code || !verifier)
        return answerError(response, 400, "The sign-in answer is incomplete. Sign in again.");
    auto redeemed = accounts->redeem(*code, *verifier, AccountStore::Clock::now());
    // Each case returns, and has to: the code after the switch dereferences the account. An
    // unknown code and an expired one get the same answer.
    if (!redeemed.account) {
        switch (redeemed.refusal) {
        case AccountStore::Refusal::unknownCode:
        case AccountStore::Refusal::expired:
            return answerError(response, 400, "That sign-in expired. Sign in again.");
        case AccountStore::Refusal::verifierMismatch:
        case AccountStore::Refusal::malformedVerifier:
            return answerError(response, 400, "That sign-in could not be verified. Sign in again.");
        case AccountStore::Refusal::tooManyAttempts:
            return answerError(response, 429, "Too many attempts");
        }
    }
    const std::string token = accounts->issueToken(redeemed.account->id);
    answerJson(response, 200, json{{"token", token}, {"user", userJson(*redeemed.account)}});
}

}  // namespace corvandel
