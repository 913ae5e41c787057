#pragma once
// The local cloud service: every request the client makes, the browser connect page and the
// recording pages, on loopback only. Tests run it in-process on a free port; `corvandel-service`
// runs it as a process for development.
//
// Paths (below the base path; "id" is "rec_" followed by 20 letters or digits):
//   GET    api/recordings                    connection check; the account's recordings as JSON
//   POST   api/recordings                    create {"id","title","width","height","codecs"[,"fps"]}
//   PUT    api/recordings/<id>/init          initialization segment (video/mp4)
//   PUT    api/recordings/<id>/segments/<n>  media segment, header x-segment-duration
//   POST   api/recordings/<id>/finish        {"segmentCount"}
//   PATCH  api/recordings/<id>                rename {"title"}
//   DELETE api/recordings/<id>                delete (404 when there is none)
//   POST   api/auth/device/token             {"code","verifier"} → {"token","user":{...}}; no bearer;
//                                             400 when refused, 429 after too many refusals of one code
//   GET    api/auth/me, POST api/auth/signout
//   GET    connect/<platform>?challenge&state&device&app   the "Approve" page (HTML)
//   POST   connect/approve, connect/cancel                  a page that sends the browser on to
//                                                           corvandel://signed-in?state[&code]
//   GET    ""  (the base address)            HTML list of the signed-in account's recordings
//   GET    r/<id>                            HTML page playing the recording
//   GET    r/<id>/video.mp4                  the assembled recording (init + segments in order)
//   GET    updates/<name>                    a file of Options::updatesDir (update feed, archive)
//   GET    owner-proof?nonce=N               {"proof": ownerProof(N, port asked, approval secret)}, for
//                                             scripts that must tell this service from another program
// Every api/ request but the token exchange needs "authorization: Bearer <token>" (401 otherwise).
// Work on a recording that was never created, or that belongs to another account, is answered 404;
// the client drops such a job for good (and treats a 404 to a delete as done). Uploads after
// `finish` are answered 409. A repeated upload of the same segment replaces it and answers 200.
//
// Who is trusted: loopback is shared by every account on the computer and reachable from web pages
// (DNS rebinding, forms posted across sites), so
//   - only the names it listens as are answered: Host 127.0.0.1, localhost or [::1] with its port,
//     or the host of its public address when one is set (421 otherwise);
//   - approving on the connect page takes the approval secret (approvalSecret()), which only the
//     person who started the service is shown; approving also gives the browser a session cookie,
//     and the library page needs that session or a bearer token (401 without either). Browsers
//     send that cookie to every port of 127.0.0.1, so whatever listens on another port and is
//     visited by the browser gets it, and with it the list of the account's recordings;
//   - a recording's page and video are open to whoever has its address, as shared links are;
//   - no body is read before the head has been admitted: refusals that the head decides (host, a
//     method no route serves (501), a Range header of more than one range, a body without
//     Content-Length or longer than its route takes, any Content-Encoding, a missing or wrong bearer
//     token) are answered before the body is read, and end the connection; a body sent where no
//     route takes one is left unread, the request answered from its head and the connection ended
//     (after what the client still sends has been read and thrown away for up to 2 s, so that it
//     reads the answer). Bodies are capped: 64 MiB for segment uploads, 1 MiB for anything else of
//     an account, 64 KiB for requests of no account (413). Bodies held at once are budgeted (503
//     beyond): strangers' apart from accounts', so that they never take the room of uploads, and
//     one account's half of the accounts' at most. A request target longer than 8 KiB is answered
//     414 from its request line; paths are matched piece by piece, never by recursion;
//   - slow clients: a head must arrive within Options::requestHeadTimeout, a body come and an
//     answer be taken at Options::minimumBodyBytesPerSecond, and connections are served by one event
//     loop, so that thousands of slow ones hold up nobody; when every place is taken, a newcomer
//     takes that of the connection that has held its place longest without need (kept alive
//     between requests, or owing its request's head), so that no crowd keeps others out
//     (ServiceServer);
//   - the data folder must be the user's own and closed to others' writes, and so must its
//     approval secret file (the constructor throws otherwise); the port is never shared with
//     another program that listens on it (start() throws).
//
// Threads: every public function may be called from any thread. Request heads are judged on the
// HTTP server's event loop thread, and requests served on its worker threads. One private mutex
// guards the scripts, the received log and the counters; the account store and the recording store
// each have their own (the recording store writes payload files under its lock). No lock is held
// while another is taken.
//
// Files: uploads are kept on disk only; the recording's video and update files are served from
// their files, ranges included. The data folder's files and folders are private to the user (0600
// and 0700); it keeps the approval secret in "approval-secret".

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvandel {

class LocalService {
public:
    struct Options {
        std::filesystem::path dataDir;  // recordings and accounts live here; created when missing
        std::string basePath{};         // "" or e.g. "/api/v1"
        int port = 0;                   // 0: any free port
        // How long a sign-in code from the connect page can be exchanged.
        std::chrono::seconds codeLifetime{300};
        // Refused token exchanges of one code allowed per minute before further ones of that code
        // are answered 429 (0: any).
        int failedExchangesPerMinute = 10;
        // The received log (received()) is for tests: kept only when they ask for it.
        bool keepReceived = false;
        // Off for long runs: received() then keeps bodies' sizes but not their bytes.
        bool keepReceivedBodies = true;
        // received() keeps the bytes of bodies up to this size only (uploads live on disk), and the
        // most recent requests up to this many and this many bytes of heads and bodies together.
        std::size_t keptBodyBytes = 16 * 1024;
        std::size_t receivedLimit = 4096;
        std::size_t receivedLimitBytes = 8 * 1024 * 1024;
        // Connections open at once (each holds a socket and at most a head's 64 KiB, besides a body
        // it was admitted with); one more takes the place of an idle or slow one.
        std::size_t maxConnections = 4096;
        // A request's head must arrive within this of its first byte, and its body at this rate at
        // least after a grace as long; an answer must be taken at that rate after the same grace. A
        // request that is slower loses its connection.
        std::chrono::milliseconds requestHeadTimeout{5000};
        std::size_t minimumBodyBytesPerSecond = 16 * 1024;
        // When set, GET updates/<name> serves the file of that name from here (feeds, archives).
        std::filesystem::path updatesDir{};
        // What the connect page asks for before it approves a sign-in. Empty: the one kept in the
        // data folder, made there at the first start.
        std::string approvalSecret{};
    };

    // A scripted answer that replaces the service's own for matching requests.
    struct Answer {
        int status = 200;
        std::string body;
        std::string contentType = "application/json";
        std::chrono::milliseconds delay{0};
        bool dropConnection = false;                   // close the connection without any answer
        std::map<std::string, std::string> headers{};  // e.g. {"Location", "…"} for a redirect
    };

    struct Request {
        std::string method;
        std::string path;                                 // full path incl. base path, decoded
        std::map<std::string, std::string> headers;       // lower-case names
        std::string body;                                 // empty when not kept (see Options)
        int status = 0;                                   // what was answered; 0 for a dropped connection
        std::size_t bodyBytes = 0;                        // 0 when refused before the body was read
        std::map<std::string, std::string> query;         // decoded query members (first of each name)
        std::chrono::steady_clock::time_point startedAt;  // handler entered (body already read)
        std::chrono::steady_clock::time_point endedAt;    // answer ready to be written
        bool scripted = false;
    };

    // Throws std::runtime_error when the data folder or its approval secret file cannot be used.
    explicit LocalService(Options options);
    ~LocalService();
    LocalService(const LocalService&) = delete;
    LocalService& operator=(const LocalService&) = delete;

    // Binds 127.0.0.1 and serves on threads of its own; throws std::runtime_error when the port
    // cannot be bound, e.g. because another program listens on it. stop() is idempotent and also
    // done by the destructor; answers still waiting out a delay are then dropped instead of awaited.
    void start();
    void stop();
    int port() const;
    std::string baseUrl() const;  // "http://127.0.0.1:<port><basePath>"

    // Answers the next `times` requests of `method` (upper case, or "*" for any) whose path below the base
    // path (without its leading "/", e.g. "api/recordings/rec_…/segments/3") matches pathRegex
    // (ECMAScript, whole match; a pattern written with a leading "/" matches too; paths longer than
    // 1 KiB match none). times -1: until cleared. The earliest script with answers left wins.
    void script(std::string method, std::string pathRegex, Answer answer, int times = 1);
    void clearScripts();
    void setAnswerDelay(std::chrono::milliseconds delay);  // added to every answer

    // The most recent requests (within Options::receivedLimit and receivedLimitBytes), oldest
    // first; always empty unless Options::keepReceived.
    std::vector<Request> received() const;
    void clearReceived();
    // The most requests that were inside a handler at the same time since the last reset.
    int maxConcurrentRequests() const;
    void resetMaxConcurrentRequests();

    // An account (found by e-mail, else new) and a fresh bearer token for it.
    std::string createAccount(std::string email, std::string name);
    // The secret that approving a sign-in on the connect page takes.
    std::string approvalSecret() const;
    // An address the service is also reached under, through a relay in front of it (e.g.
    // "http://127.0.0.1:8080"): requests sent to its host are answered too. Empty: none.
    void setPublicAddress(const std::string& url);

    // What is stored of one recording, for tests (nothing when it does not exist).
    struct RecordingInfo {
        std::string id, title, codecs, owner;
        int width = 0, height = 0;
        std::optional<int> fps;
        bool hasInit = false;
        bool finished = false;
        int segmentCount = -1;           // from finish; -1 before
        std::map<int, double> segments;  // seq → duration in seconds
    };
    std::optional<RecordingInfo> recording(const std::string& id) const;
    std::vector<std::string> recordingIds() const;
    std::filesystem::path recordingFolder(const std::string& id) const;
    // The assembled recording: init segment and media segments in order (empty when none).
    std::string assembledRecording(const std::string& id) const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace corvandel
