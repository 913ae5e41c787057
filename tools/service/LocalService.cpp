#include "service/LocalService.h"

#include "service/FileWrite.h"
#include "service/ServiceState.h"
#include "service/ServiceText.h"

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace corvandel {

namespace fs = std::filesystem;
using namespace corvandel::service;

namespace {

// cpp-httplib has no way to abandon a connection from a handler, so the connection's socket is
// found and shut down; the server's own write of the answer then fails and it closes the socket as
// usual (SIGPIPE is ignored by the server). The socket is found by its two ports in the kernel's
// TCP table and then by its inode among this process's descriptors, through /proc only: touching
// other threads' descriptors (fstat, getsockname) could race with their close.
void shutDownConnection(int localPort, int remotePort)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    unsigned long inode = 0;
    while (inode == 0 && std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long lineInode = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                lineInode)) {
            continue;
        }
        auto portIn = [](const std::string& address) {
            auto colon = address.find(':');
            return colon == std::string::npos ? -1
                                              : static_cast<int>(std::strtol(address.c_str() + colon + 1, nullptr, 16));
        };
        if (portIn(local) == localPort && portIn(remote) == remotePort)
            inode = lineInode;
    }
    if (inode == 0)
        return;
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    DIR* folder = opendir("/proc/self/fd");
    if (!folder)
        return;
    while (dirent* entry = readdir(folder)) {
        char target[64];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        if (length <= 0)
            continue;
        if (std::string(target, static_cast<size_t>(length)) == wanted) {
            // This descriptor belongs to the connection this very thread is serving.
            ::shutdown(std::atoi(entry->d_name), SHUT_RDWR);
            break;
        }
    }
    closedir(folder);
}

}  // namespace

void LocalService::State::serve(const httplib::Request& request, httplib::Response& response)
{
    Request entry;
    entry.startedAt = std::chrono::steady_clock::now();
    std::chrono::milliseconds delay;
    {
        std::lock_guard lock(mutex);
        maxInside = std::max(maxInside, ++inside);
        delay = answerDelay;
    }
    entry.method = request.method;
    entry.path = request.path;
    for (const auto& [name, value] : request.headers) {
        // The server adds these pseudo headers of its own.
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") {
            continue;
        }
        entry.headers.emplace(asciiLowerCase(name), value);
    }
    for (const auto& [name, value] : request.params)
        entry.query.emplace(name, value);
    entry.bodyBytes = request.body.size();
    if (options.keepReceivedBodies && request.body.size() <= options.keptBodyBytes)
        entry.body = request.body;

    // The path below the base path, without its leading "/"; none when outside the base path.
    std::optional<std::string> below;
    const std::string& base = options.basePath;
    if (request.path.compare(0, base.size(), base) == 0) {
        std::string rest = request.path.substr(base.size());
        if (rest.empty() || rest[0] == '/')
            below = rest.empty() ? rest : rest.substr(1);
    }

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
                shutDownConnection(request.local_port, request.remote_port);
                dropped = true;
                response.status = 500;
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

    if (response.status == -1)
        entry.status = request.ranges.empty() ? 200 : 206;
    else
        entry.status = dropped ? 0 : response.status;
    entry.endedAt = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex);
    --inside;
    received.push_back(std::move(entry));
    while (received.size() > options.receivedLimit)
        received.pop_front();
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
    // Data of an earlier run may have been written open to others.
    std::error_code ignored;
    fs::permissions(state_->options.dataDir / "accounts.json", fs::perms::owner_read | fs::perms::owner_write, ignored);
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
    auto server = std::make_unique<httplib::Server>();
    const int threads = std::max(2, state_->options.workerThreads);
    server->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
    // Slow links must not be cut off mid-upload; idle kept-alive connections should free their thread.
    server->set_read_timeout(60, 0);
    server->set_write_timeout(60, 0);
    server->set_keep_alive_timeout(2);
    // A kept-alive connection serves a whole recording, as a real service would let it.
    server->set_keep_alive_max_count(1000);
    // Answers go out as written: Nagle on a kept-alive connection would hold each one for a delayed ACK.
    server->set_tcp_nodelay(true);
    State* state = state_.get();
    auto handler = [state](const httplib::Request& request, httplib::Response& response) {
        state->serve(request, response);
    };
    server->Get(".*", handler);
    server->Post(".*", handler);
    server->Put(".*", handler);
    server->Patch(".*", handler);
    server->Delete(".*", handler);
    server->Options(".*", handler);

    // Loopback only, whatever the options say.
    int port = state_->options.port;
    if (port == 0) {
        port = server->bind_to_any_port("127.0.0.1");
        if (port <= 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
    } else if (!server->bind_to_port("127.0.0.1", port)) {
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
    }
    state_->port = port;
    httplib::Server* raw = server.get();
    state_->server = std::move(server);
    state_->serverThread = std::thread([raw] { raw->listen_after_bind(); });
    // stop() before the accept loop runs would be lost, so wait until it runs.
    for (int i = 0; i < 5000 && !raw->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
    if (state_->serverThread.joinable())
        state_->serverThread.join();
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
