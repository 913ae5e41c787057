#pragma once
// The local service's private state, shared by its lifecycle (LocalService.cpp) and its routes
// (ServiceRoutes.cpp). Not for clients: include "service/LocalService.h".
//
// Threads: `mutex` guards scripts, received, receivedBytes, answerDelay, inside, maxInside,
// stopRequested and publicHosts; the stores guard themselves; options, approvalSecret, stores and
// basePath never change while the server runs.

#include "service/AccountStore.h"
#include "service/LocalService.h"
#include "service/RecordingStore.h"
#include "service/ServiceServer.h"

// GCC 12 reports false "may be used uninitialized" warnings inside <regex> in sanitizer builds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

namespace corvandel {

namespace service {
inline constexpr const char* kJson = "application/json";
inline constexpr const char* kHtml = "text/html; charset=utf-8";
// The largest bodies taken: segment uploads (a few MB each), every other request of an account, and
// requests of no account (a sign-in's form or token exchange is a few hundred bytes).
inline constexpr std::size_t kUploadBodyLimitBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kOtherBodyLimitBytes = 1024 * 1024;
inline constexpr std::size_t kStrangerBodyLimitBytes = 64 * 1024;
// Bodies held at once, read or being served: of accounts four uploads at their largest, two of them
// of one account at most; of no account 64 forms at their largest, apart from the accounts'.
inline constexpr std::size_t kHeldBodyLimitBytes = 4 * kUploadBodyLimitBytes;
inline constexpr std::size_t kAccountShareBytes = 2 * kUploadBodyLimitBytes;
inline constexpr std::size_t kStrangerHeldBodyLimitBytes = 64 * kStrangerBodyLimitBytes;
// Scripts (tests) are matched only against paths up to this long: a regular expression's matcher
// recurses once per character.
inline constexpr std::size_t kScriptedPathLimitBytes = 1024;
void answerError(HttpResponse& response, int status, const std::string& message);
// Answers with the files laid end to end, read from disk as they are sent (a Range of one part
// included; one that starts past the end is answered 416). False when a file cannot be measured.
bool answerFromFiles(const HttpRequest& request, HttpResponse& response,
    const std::vector<std::filesystem::path>& files, const char* contentType);
}  // namespace service

struct LocalService::State {
    struct Script {
        std::string method;
        std::regex pattern;
        Answer answer;
        int remaining;  // -1: until cleared
    };

    Options options;
    std::filesystem::path temporaryDataDir;  // made when no data folder was given; removed at the end
    std::string approvalSecret;
    std::unique_ptr<service::AccountStore> accounts;
    std::unique_ptr<service::RecordingStore> recordings;
    std::unique_ptr<service::ServiceServer> server;
    std::condition_variable stopping;  // wakes answers that wait out a delay; with mutex
    bool stopRequested = false;        // guarded by mutex
    std::atomic<int> port{0};

    mutable std::mutex mutex;
    std::vector<Script> scripts;               // guarded by mutex
    std::deque<Request> received;              // guarded by mutex
    std::size_t receivedBytes = 0;             // entryBytes() of received; guarded by mutex
    std::chrono::milliseconds answerDelay{0};  // guarded by mutex
    int inside = 0;                            // guarded by mutex
    int maxInside = 0;                         // guarded by mutex
    std::vector<std::string> publicHosts;      // Host headers of the public address; guarded by mutex

    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port.load()) + options.basePath; }

    // The path below the base path, without its leading "/"; nothing when outside the base path.
    std::optional<std::string> belowBase(const std::string& path) const
    {
        const std::string& base = options.basePath;
        if (path.compare(0, base.size(), base) != 0)
            return std::nullopt;
        std::string rest = path.substr(base.size());
        if (!rest.empty() && rest[0] != '/')
            return std::nullopt;
        return rest.empty() ? rest : rest.substr(1);
    }

    static bool matches(const Script& script, const std::string& method, const std::string& path)
    {
        return (script.method == "*" || script.method == method) && path.size() <= service::kScriptedPathLimitBytes &&
            (std::regex_match(path, script.pattern) || std::regex_match("/" + path, script.pattern));
    }

    // Whether a script would answer a request (which then may send a body whatever its path).
    bool scripted(const std::string& method, const std::string& path) const
    {
        std::lock_guard lock(mutex);
        return std::any_of(
            scripts.begin(), scripts.end(), [&](const Script& script) { return matches(script, method, path); });
    }

    std::optional<Answer> takeScript(const std::string& method, const std::string& path)
    {
        std::lock_guard lock(mutex);
        for (auto it = scripts.begin(); it != scripts.end(); ++it) {
            if (!matches(*it, method, path))
                continue;
            Answer answer = it->answer;
            if (it->remaining > 0 && --it->remaining == 0)
                scripts.erase(it);
            return answer;
        }
        return std::nullopt;
    }

    // Whether a request's Host header names this service.
    bool isOwnHostName(const service::HttpRequest& request) const;
    // What a request's head alone decides, before any body is read (ServiceAdmission.cpp): a
    // refusal (answered in `response`), or whether it is served with its body (held in the budget of
    // `bodyOwner`, the account of its bearer token; none for a stranger's) or without.
    service::ServiceServer::Admission admit(
        const service::HttpRequest& request, service::HttpResponse& response, std::string& bodyOwner);
    // The account of the request's bearer token, or of the library page's session cookie.
    std::optional<service::Account> bearerAccount(const service::HttpRequest& request) const;
    std::optional<service::Account> sessionAccount(const service::HttpRequest& request) const;
    std::string sessionCookieName() const { return "corvandel_session_" + std::to_string(port.load()); }

    // The received log's entry of a request: its method, path, headers and query.
    Request receivedEntry(const service::HttpRequest& request) const;
    // Adds to the received log when it is kept, within options.receivedLimit and receivedLimitBytes;
    // with mutex held.
    void keepReceivedLocked(Request entry);

    void serve(const service::HttpRequest& request, service::HttpResponse& response);
    void route(const service::HttpRequest& request, const std::string& path, service::HttpResponse& response);
    void routeApi(const service::HttpRequest& request, const std::string& path, const service::Account& account,
        service::HttpResponse& response);
    void connect(const service::HttpRequest& request, const std::string& path, service::HttpResponse& response);
    void redeem(const service::HttpRequest& request, service::HttpResponse& response);
    // Answers GET owner-proof?nonce=N with ownerProof(N, the port it was sent to, approvalSecret), so
    // that a script holding the secret can tell its own service from another program on the port,
    // and from a relay on that port to the service.
    void proveOwner(const service::HttpRequest& request, service::HttpResponse& response);
};

}  // namespace corvandel
