/*
 * Builds the service's HTML pages as strings, without reading files or keeping anything between
 * calls. The public functions put together a body and pass it through page(), which wraps it in
 * the shared head and style sheet. The small text helpers turn a recording's metadata into the
 * words shown in the library table and on the recording's own page. Escaping happens where a value
 * is joined to markup, so a string already holding markup must not be escaped again.
 */
#include "service/Pages.h"

#include "service/ServiceText.h"

#include <cstdio>
#include <ctime>

namespace corvandel::service {

namespace {

// Only the title is escaped here. Body and head go in as markup, so callers escape the values
// inside them, and pass the title raw: an escaped "A &amp; B" would be escaped twice and show its
// entity.
std::string page(const std::string& title, const std::string& body, const std::string& head = {})
{
    return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">" +
        head + "<title>" + htmlEscape(title) +
        "</title>"
        "<style>body{font-family:system-ui,sans-serif;margin:2rem auto;max-width:56rem;"
        "padding:0 1rem;background:#151518;color:#eee}a{color:#ff8a3d}"
        "table{border-collapse:collapse;width:100%}td,th{padding:.4rem;text-align:left;"
        "border-bottom:1px solid #333}video{width:100%;background:#000;border-radius:8px}"
        "button{font-size:1rem;padding:.5rem 1.4rem;margin-right:.6rem;border-radius:6px;"
        "border:0;cursor:pointer}.approve{background:#ff6a00;color:#fff}"
        "input{font-size:1rem;padding:.3rem;width:20rem}.secret{-webkit-text-security:disc}"
        "label{display:block;margin:.6rem 0}"
        ".created{white-space:nowrap}.problem{color:#ff8a3d}"
        ".done{font-size:1.35rem;font-weight:600;margin-top:2.5rem}"
        "</style></head><body>\n" +
        body + "\n</body></html>\n";
}

// 1920 by 1080 gives "1920 × 1080"; the sign is not ASCII and relies on the charset that page()
// declares.
std::string sizeText(const RecordingMeta& recording)
{
    return std::to_string(recording.width) + " × " + std::to_string(recording.height);
}

// Adds up the segments stored so far, so the figure grows during an upload and leaves out missing
// segments. Segments of 2.0, 2.0 and 1.26 seconds give "5.3 s"; none give "0.0 s".
std::string durationText(const RecordingMeta& recording)
{
    double seconds = 0;
    for (const auto& entry : recording.segments)
        seconds += entry.second;
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}

std::string stateText(const RecordingMeta& recording)
{
    if (!recording.finished)
        return "uploading";
    // Compares how many segments are stored with the count given at finish, not which numbers they
    // have: 3 stored of 5 reads "finished, 2 segment(s) missing". The cast keeps the comparison
    // signed, as segmentCount can be -1.
    if (static_cast<int>(recording.segments.size()) < recording.segmentCount) {
        return "finished, " + std::to_string(recording.segmentCount - static_cast<int>(recording.segments.size())) +
            " segment(s) missing";
    }
    return "finished";
}

// When the recording was made, in this computer's local time as the program's titles give it (the
// service and the browser that shows its pages run on one computer); the stored text when it is not
// the UTC form the store writes.
std::string createdText(const std::string& utc)
{
    std::tm parts{};
    // strptime returns where it stopped reading, so text left over after the "Z" counts as another
    // format and is shown unchanged.
    const char* end = ::strptime(utc.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts);
    if (!end || *end != '\0')
        return utc;
    // timegm takes the fields as UTC; mktime would take them as local time and shift the result by
    // the zone's offset.
    const std::time_t at = ::timegm(&parts);
    std::tm local{};
    char text[32];
    // localtime_r fills a buffer of this call, which keeps the function usable from several
    // threads. With a zone two hours ahead of UTC, "2024-05-01T10:30:00Z" becomes "2024-05-01
    // 12:30".
    if (at == -1 || !::localtime_r(&at, &local) || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local) == 0)
        return utc;
    return text;
}

// The name is written as it is, so pass literals only; the value may be any text, since it is
// escaped for the quoted attribute.
std::string hidden(const char* name, const std::string& value)
{
    return std::string("<input type=\"hidden\" name=\"") + name + "\" value=\"" + htmlEscape(value) + "\">";
}

}  // namespace

// Shows what it is given in the order given. Choosing the account's recordings and sorting them is
// up to the caller.
std::string libraryPage(const std::string& basePath, const std::vector<RecordingMeta>& recordings)
{
    std::string rows;
    for (const auto& recording : recordings) {
        rows += "<tr><td><a href=\"" + htmlEscape(basePath + "/r/" + recording.id) + "\">" +
            htmlEscape(recording.title) + "</a></td><td>" + htmlEscape(sizeText(recording)) + "</td><td>" +
            htmlEscape(recording.codecs) + "</td><td>" + std::to_string(recording.segments.size()) + "</td><td>" +
            durationText(recording) + "</td><td>" + htmlEscape(stateText(recording)) + "</td><td class=\"created\">" +
            "<time datetime=\"" + htmlEscape(recording.createdAt) + "\">" +
            htmlEscape(createdText(recording.createdAt)) + "</time></td></tr>\n";
    }
    // The colspan must match the number of columns in the header row below.
    if (rows.empty())
        rows = "<tr><td colspan=\"7\">No recordings yet.</td></tr>";
    return page("Recordings",
        "<h1>Recordings</h1><table><tr><th>Title</th><th>Size</th><th>Codecs</th>"
        "<th>Segments</th><th>Duration</th><th>State</th><th>Created</th></tr>\n" +
            rows + "</table>");
}

std::string recordingPage(const std::string& basePath, const RecordingMeta& recording)
{
    // Kept unescaped, because each use below escapes it for its own attribute.
    const std::string video = basePath + "/r/" + recording.id + "/video.mp4";
    std::string body = "<p><a href=\"" + htmlEscape(basePath + "/") + "\">All recordings</a></p><h1>" +
        htmlEscape(recording.title) + "</h1>";
    // Without the initialization segment a player cannot decode the media segments, so both the
    // player and the download link further down depend on it.
    if (recording.hasInit) {
        body += "<video controls preload=\"metadata\" src=\"" + htmlEscape(video) + "\"></video>";
    } else {
        body += "<p>Nothing to play yet.</p>";
    }
    // The frame rate is optional and drops out together with its separator. The parentheses are
    // needed because ?: binds more loosely than +.
    body += "<p>" + htmlEscape(sizeText(recording)) + " · " + htmlEscape(recording.codecs) +
        (recording.fps ? " · " + std::to_string(*recording.fps) + " fps" : std::string()) + " · " +
        std::to_string(recording.segments.size()) + " segments · " + durationText(recording) + " · " +
        htmlEscape(stateText(recording)) + "</p>";
    if (recording.hasInit) {
        body += "<p><a href=\"" + htmlEscape(video) + "\" download=\"" + htmlEscape(recording.id) +
            ".mp4\">Download</a></p>";
    }
    return page(recording.title, body);
}

std::string connectPage(const std::string& basePath, const ConnectRequest& request, const std::string& problem)
{
    // A form submits only its own inputs, so both forms below carry the same four fields;
    // otherwise approve or cancel would lose the request's state.
    const std::string fields = hidden("challenge", request.challenge) + hidden("state", request.state) +
        hidden("device", request.device) + hidden("app", request.app);
    std::string device = request.device.empty() ? std::string("this computer") : request.device;
    // Cancel has a form of its own, so the required secret and e-mail do not hold it up. When the
    // page is shown again with a problem, the secret has to be typed again, as nothing fills it
    // in.
    return page("Connect " + device,
        "<h1>Connect " + htmlEscape(device) +
            "</h1>"
            "<p>" +
            htmlEscape(request.app.empty() ? std::string("An app") : request.app) + " on " + htmlEscape(device) +
            " asks to upload recordings to your account on this local service.</p>" +
            (problem.empty() ? std::string() : "<p class=\"problem\">" + htmlEscape(problem) + "</p>") +
            "<form method=\"post\" action=\"" + htmlEscape(basePath + "/connect/approve") + "\">" + fields +
            // A secret of this computer, not a password of the account: no password field, so that
            // no browser offers to save it, and no form history; masked all the same.
            "<label>Approval secret <input name=\"secret\" type=\"text\" class=\"secret\" autocomplete=\"off\" "
            "spellcheck=\"false\" required></label>"
            "<p>corvandel-service shows it when it starts (scripts/run.sh shows it too).</p>"
            "<label>E-mail <input name=\"email\" type=\"email\" value=\"you@localhost\" required></label>"
            "<label>Name <input name=\"name\" value=\"Local User\"></label>"
            "<p><button class=\"approve\" type=\"submit\">Approve</button></p></form>"
            "<form method=\"post\" action=\"" +
            htmlEscape(basePath + "/connect/cancel") + "\">" + fields +
            "<p><button type=\"submit\">Cancel</button></p></form>");
}

std::string callbackPage(const std::string& callbackUrl, bool approved)
{
    // The browser hands the address to the program once this page has loaded; a redirect straight
    // to it would leave the filled-in form on screen, as if nothing had happened.
    const std::string text = approved ? "Approved — Corvandel is signing you in; you can close this tab."
                                      : "Cancelled — Corvandel is not signed in; you can close this tab.";
    // The refresh with a delay of 0 opens the callback address, and the link repeats it for
    // browsers that do not follow. Escaping does not alter the address: the browser decodes the
    // attribute, so "&amp;" between query members becomes "&" again.
    return page(approved ? "Approved" : "Cancelled",
        "<p class=\"done\">" + htmlEscape(text) + "</p><p>If Corvandel did not open by itself, <a href=\"" +
            htmlEscape(callbackUrl) + "\">open it here</a>.</p>",
        "<meta http-equiv=\"refresh\" content=\"0; url=" + htmlEscape(callbackUrl) + "\">");
}

// Both arguments are plain text; markup in them would be shown literally.
std::string messagePage(const std::string& title, const std::string& text)
{
    return page(title, "<h1>" + htmlEscape(title) + "</h1><p>" + htmlEscape(text) + "</p>");
}

}  // namespace corvandel::service
