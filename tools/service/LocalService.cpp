#include "service/LocalService.h"

#include "service/FileWrite.h"
#include "service/ServiceState.h"
#include "service/ServiceText.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace corvandel {

namespace fs = std::filesystem;
using namespace corvandel::service;

namespace {

// Typed by the person from what the service showed at start: Crockford's base 32 (no i, l, o or u
// to mistake), in groups of four; 80 random bits.
std::string newApprovalSecret()
{
    static constexpr char alphabet[] = "0123456789abcdefghjkmnpqrstvwxyz";
    static_assert(sizeof alphabet - 1 == 32);
    const std::string bytes = randomBytes(16);
    std::string secret;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0 && i % 4 == 0)
            secret += '-';
        secret += alphabet[static_cast<unsigned char>(bytes[i]) % 32];
    }
    return secret;
}

// Whose the data folder is decides whose the approval secret in it is: a folder that another user
// owns or may write to could hold a secret they planted (or get ours swapped), so it is refused.
// One that others may only read is made private: everything in it is the person's own.
void checkDataFolder(const fs::path& folder)
{
    struct stat info { };
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        throw std::runtime_error("the data folder " + folder.string() + " is not a folder");
    if (info.st_uid != ::geteuid())
        throw std::runtime_error("the data folder " + folder.string() + " belongs to another user");
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        throw std::runtime_error("other users can write to the data folder " + folder.string());
    if ((info.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
        throw std::runtime_error("cannot make the data folder " + folder.string() + " private");
}

// The secret kept in the data folder, made there when there is none yet. The file is taken only
// when it is the person's own and nobody else may write to it.
std::string keptApprovalSecret(const fs::path& file)
{
    // Not following a link, and not waiting on a pipe put in its place.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT) {
        throw std::runtime_error(
            (errno == ELOOP ? "the approval secret file is a symbolic link: " : "cannot read ") + file.string());
    }
    std::string secret;
    if (fd >= 0) {
        struct stat info { };
        std::string problem;
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
            problem = "is not a file";
        else if (info.st_uid != ::geteuid())
            problem = "belongs to another user";
        else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            problem = "can be written by other users";
        else
            ::fchmod(fd, 0600);
        char text[256];
        const ssize_t count = problem.empty() ? ::read(fd, text, sizeof text) : 0;
        ::close(fd);
        if (!problem.empty())
            throw std::runtime_error("the approval secret file " + file.string() + " " + problem);
        secret.assign(text, static_cast<std::size_t>(std::max<ssize_t>(count, 0)));
        secret.resize(std::min(secret.find('\n'), secret.size()));
    }
    if (!secret.empty())
        return secret;
    secret = newApprovalSecret();
    if (!writeFileAtomically(file, secret + "\n"))
        throw std::runtime_error("cannot write " + file.string());
    return secret;
}

// What an entry of the received log holds, roughly, in bytes.
std::size_t entryBytes(const LocalService::Request& entry)
{
    std::size_t bytes = entry.method.size() + entry.path.size() + entry.body.size();
    for (const auto& [name, value] : entry.headers)
        bytes += name.size() + value.size();
    for (const auto& [name, value] : entry.query)
        bytes += name.size() + value.size();
    return bytes;
}

}  // namespace

LocalService::Request LocalService::State::receivedEntry(const HttpRequest& request) const
{
    Request entry;
    if (!options.keepReceived)
        return entry;
    entry.method = request.method;
    entry.path = request.path;
    for (const auto& [name, value] : request.headers)
        entry.headers.emplace(asciiLowerCase(name), value);
    for (const auto& [name, value] : request.params)
        entry.query.emplace(name, value);
    return entry;
}

void LocalService::State::keepReceivedLocked(Request entry)
{
    if (!options.keepReceived)
        return;
    receivedBytes += entryBytes(entry);
    received.push_back(std::move(entry));
    while (received.size() > 1 &&
        (received.size() > options.receivedLimit || receivedBytes > options.receivedLimitBytes)) {
        receivedBytes -= entryBytes(received.front());
        received.pop_front();
    }
}

void LocalService::State::serve(const HttpRequest& request, HttpResponse& response)
{
    Request entry = receivedEntry(request);
    entry.startedAt = std::chrono::steady_clock::now();
    std::chrono::milliseconds delay;
    {
        std::lock_guard lock(mutex);
        maxInside = std::max(maxInside, ++inside);
        delay = answerDelay;
    }
    entry.bodyBytes = request.body.size();
    if (options.keepReceived && options.keepReceivedBodies && request.body.size() <= options.keptBodyBytes)
        entry.body = request.body;

    const std::optional<std::string> below = belowBase(request.path);

    bool dropped = false;
    try {
        std::optional<Answer> scripted = below ? takeScript(request.method, *below) : std::nullopt;
        if (scripted)
            delay += scripted->delay;
        if (delay.count() > 0) {
            // A long scripted delay stands for a service that hangs; stop() must not wait it out.
            std::unique_lock lock(mutex);
            if (stopping.wait_for(lock, delay, [this] { return stopRequested; })) {
                scripted = Answer{500, "", kJson, {}, true};
            }
        }
        if (scripted) {
            entry.scripted = true;
            if (scripted->dropConnection) {
                dropped = true;  // the server ends the connection once the request is in the log
            } else {
                response.status = scripted->status;
                for (const auto& [name, value] : scripted->headers)
                    response.set_header(name.c_str(), value);
                response.set_content(scripted->body, scripted->contentType.c_str());
            }
        } else if (below) {
            route(request, *below, response);
        } else {
            answerError(response, 404, "Not found");
        }
    } catch (const std::exception& error) {
        answerError(response, 500, error.what());
    }

    entry.status = dropped ? 0 : (response.status < 0 ? 200 : response.status);
    entry.endedAt = std::chrono::steady_clock::now();
    // A client sees the end of a dropped request, as it sees an answer, only after this returns: its
    // next request cannot come before this one is in the log.
    response.dropConnection = dropped;
    std::lock_guard lock(mutex);
    --inside;
    keepReceivedLocked(std::move(entry));
}

LocalService::LocalService(Options options)
    : state_(std::make_unique<State>())
{
    state_->options = std::move(options);
    auto& base = state_->options.basePath;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    if (!base.empty() && base.front() != '/')
        base.insert(base.begin(), '/');
    if (state_->options.dataDir.empty()) {
        std::string pattern = (fs::temp_directory_path() / "corvandel-service.XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("cannot make a data folder");
        state_->temporaryDataDir = pattern;
        state_->options.dataDir = pattern;
    }
    if (!makePrivateFolders(state_->options.dataDir))
        throw std::runtime_error("cannot make the data folder " + state_->options.dataDir.string());
    checkDataFolder(state_->options.dataDir);
    // Data of an earlier run may have been written open to others (the approval secret file is
    // checked, and made private, as it is read).
    std::error_code ignored;
    fs::permissions(state_->options.dataDir / "accounts.json", fs::perms::owner_read | fs::perms::owner_write, ignored);
    state_->approvalSecret = state_->options.approvalSecret.empty()
        ? keptApprovalSecret(state_->options.dataDir / "approval-secret")
        : state_->options.approvalSecret;
    state_->accounts = std::make_unique<AccountStore>(
        state_->options.dataDir / "accounts.json", state_->options.failedExchangesPerMinute);
    state_->recordings = std::make_unique<RecordingStore>(state_->options.dataDir / "recordings");
}

LocalService::~LocalService()
{
    stop();
    if (!state_->temporaryDataDir.empty()) {
        std::error_code ignored;
        fs::remove_all(state_->temporaryDataDir, ignored);
    }
}

void LocalService::start()
{
    if (state_->server)
        return;
    const Options& options = state_->options;
    State* state = state_.get();
    auto server = std::make_unique<ServiceServer>(
        ServiceServer::Limits{
            .headTimeout = options.requestHeadTimeout,
            .minimumBytesPerSecond = options.minimumBodyBytesPerSecond,
            // A new connection that sends nothing is not kept for long; one kept alive outlasts the
            // pause between a recording's uploads. A full service ends idle ones first either way.
            .idleTimeout = std::chrono::seconds(2),
            .keepAliveTimeout = std::chrono::seconds(15),
            .maxConnections = options.maxConnections,
            // A kept-alive connection serves a whole recording, as a real service would let it.
            .maxRequestsPerConnection = 1000,
            .heldBodyLimitBytes = kHeldBodyLimitBytes,
            .accountShareBytes = kAccountShareBytes,
            .strangerBodyLimitBytes = kStrangerHeldBodyLimitBytes,
            // Enough for the program's uploads and a browser's requests at once, scripted delays included.
            .workerThreads = 16,
        },
        [state](const HttpRequest& request, HttpResponse& response, std::string& bodyOwner) {
            return state->admit(request, response, bodyOwner);
        },
        [state](const HttpRequest& request, HttpResponse& response) { state->serve(request, response); });
    // Loopback only, whatever the options say.
    state_->port = server->bindLoopback(options.port);
    server->start();
    state_->server = std::move(server);
}

void LocalService::stop()
{
    if (!state_->server)
        return;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopRequested = true;
    }
    state_->stopping.notify_all();
    state_->server->stop();
    state_->server.reset();
    std::lock_guard lock(state_->mutex);
    state_->stopRequested = false;
}

int LocalService::port() const
{
    return state_->port.load();
}

std::string LocalService::baseUrl() const
{
    return state_->baseUrl();
}

void LocalService::script(std::string method, std::string pathRegex, Answer answer, int times)
{
    if (times == 0)
        return;
    std::lock_guard lock(state_->mutex);
    state_->scripts.push_back(State::Script{
        std::move(method), std::regex(pathRegex, std::regex::ECMAScript), std::move(answer), times < 0 ? -1 : times});
}

void LocalService::clearScripts()
{
    std::lock_guard lock(state_->mutex);
    state_->scripts.clear();
}

void LocalService::setAnswerDelay(std::chrono::milliseconds delay)
{
    std::lock_guard lock(state_->mutex);
    state_->answerDelay = delay;
}

std::vector<LocalService::Request> LocalService::received() const
{
    std::lock_guard lock(state_->mutex);
    return {state_->received.begin(), state_->received.end()};
}

void LocalService::clearReceived()
{
    std::lock_guard lock(state_->mutex);
    state_->received.clear();
    state_->receivedBytes = 0;
}

int LocalService::maxConcurrentRequests() const
{
    std::lock_guard lock(state_->mutex);
    return state_->maxInside;
}

void LocalService::resetMaxConcurrentRequests()
{
    std::lock_guard lock(state_->mutex);
    state_->maxInside = state_->inside;
}

std::string LocalService::createAccount(std::string email, std::string name)
{
    Account account = state_->accounts->findOrCreate(email, name);
    return state_->accounts->issueToken(account.id);
}

std::string LocalService::approvalSecret() const
{
    return state_->approvalSecret;
}

void LocalService::setPublicAddress(const std::string& url)
{
    // "scheme://[user@]host[:port][/path]": a client sends the host, with the port unless it is the
    // scheme's own.
    std::vector<std::string> hosts;
    if (const auto schemeEnd = url.find("://"); schemeEnd != std::string::npos) {
        std::string authority = url.substr(schemeEnd + 3);
        authority = asciiLowerCase(authority.substr(0, authority.find_first_of("/?#")));
        if (const auto at = authority.rfind('@'); at != std::string::npos)
            authority.erase(0, at + 1);
        const std::string defaultPort = asciiLowerCase(url.substr(0, schemeEnd)) == "https" ? ":443" : ":80";
        const auto bracket = authority.rfind(']');
        const auto colon = authority.find(':', bracket == std::string::npos ? 0 : bracket);
        if (colon == std::string::npos)
            hosts = {authority, authority + defaultPort};
        else if (authority.substr(colon) == defaultPort)
            hosts = {authority, authority.substr(0, colon)};
        else
            hosts = {authority};
    }
    std::lock_guard lock(state_->mutex);
    state_->publicHosts = hosts;
}

std::optional<LocalService::RecordingInfo> LocalService::recording(const std::string& id) const
{
    auto meta = state_->recordings->get(id);
    if (!meta)
        return std::nullopt;
    RecordingInfo info;
    info.id = meta->id;
    info.title = meta->title;
    info.codecs = meta->codecs;
    info.owner = meta->owner;
    info.width = meta->width;
    info.height = meta->height;
    info.fps = meta->fps;
    info.hasInit = meta->hasInit;
    info.finished = meta->finished;
    info.segmentCount = meta->segmentCount;
    info.segments = meta->segments;
    return info;
}

std::vector<std::string> LocalService::recordingIds() const
{
    std::vector<std::string> ids;
    for (const auto& meta : state_->recordings->list())
        ids.push_back(meta.id);
    return ids;
}

fs::path LocalService::recordingFolder(const std::string& id) const
{
    return state_->recordings->folder(id);
}

std::string LocalService::assembledRecording(const std::string& id) const
{
    std::string bytes;
    for (const auto& file : state_->recordings->assembledFiles(id)) {
        std::ifstream in(file, std::ios::binary);
        bytes.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return bytes;
}

}  // namespace corvandel
