#include "service/LocalService.h"

#include "service/AccountStore.h"
#include "service/Pages.h"
#include "service/RecordingStore.h"
#include "service/ServiceText.h"

// GCC 12 reports false "may be used uninitialized" warnings inside <regex> in sanitizer builds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>

#include <httplib.h>
#pragma GCC diagnostic pop
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace corvandel {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace corvandel::service;

namespace {

constexpr const char* kJson = "application/json";
constexpr const char* kHtml = "text/html; charset=utf-8";

// cpp-httplib has no way to abandon a connection from a handler, so the connection's socket is
// found and shut down; the server's own write of the answer then fails and it closes the socket as
// usual (SIGPIPE is ignored by the server). The socket is found by its two ports in the kernel's
// TCP table and then by its inode among this process's descriptors, through /proc only: touching
// other threads' descriptors (fstat, getsockname) could race with their close.
void shutDownConnection(int localPort, int remotePort) {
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
            return colon == std::string::npos ? -1 : static_cast<int>(std::strtol(address.c_str() + colon + 1, nullptr, 16));
        };
        if (portIn(local) == localPort && portIn(remote) == remotePort) inode = lineInode;
    }
    if (inode == 0) return;
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    DIR* folder = opendir("/proc/self/fd");
    if (!folder) return;
    while (dirent* entry = readdir(folder)) {
        char target[64];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        if (length <= 0) continue;
        if (std::string(target, static_cast<size_t>(length)) == wanted) {
            // This descriptor belongs to the connection this very thread is serving.
            ::shutdown(std::atoi(entry->d_name), SHUT_RDWR);
            break;
        }
    }
    closedir(folder);
}

std::string lowerCase(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

bool hasContentType(const httplib::Request& request, const std::string& wanted) {
    std::string value = lowerCase(request.get_header_value("Content-Type"));
    auto semicolon = value.find(';');
    if (semicolon != std::string::npos) value.resize(semicolon);
    while (!value.empty() && value.back() == ' ') value.pop_back();
    return value == wanted;
}

void answerJson(httplib::Response& response, int status, const json& body) {
    response.status = status;
    response.set_content(body.dump(), kJson);
}

void answerError(httplib::Response& response, int status, const std::string& message) {
    answerJson(response, status, json{{"error", message}});
}

void answerHtml(httplib::Response& response, int status, const std::string& html) {
    response.status = status;
    response.set_content(html, kHtml);
}

std::optional<json> jsonObjectBody(const httplib::Request& request) {
    json body = json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return std::nullopt;
    return body;
}

std::optional<int> integerMember(const json& object, const char* name, int low, int high) {
    auto found = object.find(name);
    if (found == object.end() || !found->is_number_integer()) return std::nullopt;
    auto value = found->get<long long>();
    if (value < low || value > high) return std::nullopt;
    return static_cast<int>(value);
}

std::optional<std::string> stringMember(const json& object, const char* name) {
    auto found = object.find(name);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::optional<int> parseSeq(const std::string& text) {
    if (text.empty() || text.size() > 8) return std::nullopt;
    // from_chars would take a sign.
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<double> parseDuration(const std::string& text) {
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (!std::isfinite(value) || value < 0 || value > 3600) return std::nullopt;
    return value;
}

json recordingJson(const std::string& baseUrl, const RecordingMeta& meta) {
    json object = {{"id", meta.id},           {"title", meta.title},   {"width", meta.width},
                   {"height", meta.height},   {"codecs", meta.codecs}, {"finished", meta.finished},
                   {"segments", meta.segments.size()}, {"hasInit", meta.hasInit},
                   {"createdAt", meta.createdAt}, {"url", baseUrl + "/r/" + meta.id}};
    if (meta.fps) object["fps"] = *meta.fps;
    if (meta.segmentCount >= 0) object["segmentCount"] = meta.segmentCount;
    return object;
}

json userJson(const Account& account) {
    return {{"id", account.id}, {"email", account.email}, {"name", account.name}};
}

}  // namespace

struct LocalService::State {
    struct Script {
        std::string method;
        std::regex pattern;
        Answer answer;
        int remaining;  // -1: until cleared
    };

    Options options;
    fs::path temporaryDataDir;  // made when no data folder was given; removed at the end
    std::unique_ptr<AccountStore> accounts;
    std::unique_ptr<RecordingStore> recordings;
    std::unique_ptr<httplib::Server> server;
    std::thread serverThread;
    std::condition_variable stopping;  // wakes answers that wait out a delay; with mutex
    bool stopRequested = false;        // guarded by mutex
    std::atomic<int> port{0};

    mutable std::mutex mutex;
    std::vector<Script> scripts;                  // guarded by mutex
    std::vector<Request> received;                // guarded by mutex
    std::chrono::milliseconds answerDelay{0};     // guarded by mutex
    int inside = 0;                               // guarded by mutex
    int maxInside = 0;                            // guarded by mutex

    std::string baseUrl() const {
        return "http://127.0.0.1:" + std::to_string(port.load()) + options.basePath;
    }

    std::optional<Answer> takeScript(const std::string& method, const std::string& path) {
        std::lock_guard lock(mutex);
        for (auto it = scripts.begin(); it != scripts.end(); ++it) {
            if (it->method != "*" && it->method != method) continue;
            if (!std::regex_match(path, it->pattern) && !std::regex_match("/" + path, it->pattern)) continue;
            Answer answer = it->answer;
            if (it->remaining > 0 && --it->remaining == 0) scripts.erase(it);
            return answer;
        }
        return std::nullopt;
    }

    void serve(const httplib::Request& request, httplib::Response& response);
    void route(const httplib::Request& request, const std::string& path, httplib::Response& response);
    void routeApi(const httplib::Request& request, const std::string& path, const Account& account,
                  httplib::Response& response);
    void connect(const httplib::Request& request, const std::string& path, httplib::Response& response);
    void redeem(const httplib::Request& request, httplib::Response& response);
};

void LocalService::State::serve(const httplib::Request& request, httplib::Response& response) {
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
        entry.headers.emplace(lowerCase(name), value);
    }
    for (const auto& [name, value] : request.params) entry.query.emplace(name, value);
    entry.bodyBytes = request.body.size();
    if (options.keepReceivedBodies) entry.body = request.body;

    // The path below the base path, without its leading "/"; none when outside the base path.
    std::optional<std::string> below;
    const std::string& base = options.basePath;
    if (request.path.compare(0, base.size(), base) == 0) {
        std::string rest = request.path.substr(base.size());
        if (rest.empty() || rest[0] == '/') below = rest.empty() ? rest : rest.substr(1);
    }

    bool dropped = false;
    try {
        std::optional<Answer> scripted = below ? takeScript(request.method, *below) : std::nullopt;
        if (scripted) delay += scripted->delay;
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

    if (response.status == -1) entry.status = request.ranges.empty() ? 200 : 206;
    else entry.status = dropped ? 0 : response.status;
    entry.endedAt = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex);
    --inside;
    received.push_back(std::move(entry));
}

void LocalService::State::route(const httplib::Request& request, const std::string& path,
                                httplib::Response& response) {
    static const std::regex recordingPagePath("r/([^/]+)");
    static const std::regex recordingVideoPath("r/([^/]+)/video\\.mp4");
    std::smatch match;

    if (path.rfind("api/", 0) == 0) {
        if (path == "api/auth/device/token") {
            if (request.method == "POST") return redeem(request, response);
            return answerError(response, 405, "Use POST");
        }
        std::string authorization = request.get_header_value("Authorization");
        std::optional<Account> account;
        if (authorization.rfind("Bearer ", 0) == 0) account = accounts->accountForToken(authorization.substr(7));
        if (!account) return answerError(response, 401, "Not signed in");
        return routeApi(request, path, *account, response);
    }
    if (path.rfind("connect/", 0) == 0) return connect(request, path, response);
    if (request.method != "GET") return answerError(response, 404, "Not found");
    if (path.empty()) return answerHtml(response, 200, libraryPage(options.basePath, recordings->list()));
    if (std::regex_match(path, match, recordingPagePath)) {
        auto meta = isRecordingId(match[1].str()) ? recordings->get(match[1].str()) : std::nullopt;
        if (!meta) return answerHtml(response, 404, messagePage("Not found", "There is no such recording."));
        return answerHtml(response, 200, recordingPage(options.basePath, *meta));
    }
    if (std::regex_match(path, match, recordingVideoPath)) {
        auto files = isRecordingId(match[1].str()) ? recordings->assembledFiles(match[1].str())
                                                   : std::vector<fs::path>{};
        if (files.empty()) return answerError(response, 404, "Nothing to play");
        std::string video;
        for (const auto& file : files) {
            std::ifstream in(file, std::ios::binary);
            video.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        // With the status left unset the server answers Range requests (which players make) from this
        // body by itself, with 206.
        response.set_content(std::move(video), "video/mp4");
        return;
    }
    answerHtml(response, 404, messagePage("Not found", "There is nothing here."));
}

void LocalService::State::routeApi(const httplib::Request& request, const std::string& path,
                                   const Account& account, httplib::Response& response) {
    static const std::regex initPath("api/recordings/([^/]+)/init");
    static const std::regex segmentPath("api/recordings/([^/]+)/segments/([^/]+)");
    static const std::regex finishPath("api/recordings/([^/]+)/finish");
    static const std::regex recordingPath("api/recordings/([^/]+)");
    const std::string& method = request.method;
    std::smatch match;

    auto answerResult = [&](RecordingStore::Result result, const std::string& id) {
        switch (result) {
        case RecordingStore::Result::created:
        case RecordingStore::Result::done: {
            auto meta = recordings->get(id);
            int status = result == RecordingStore::Result::created ? 201 : 200;
            return answerJson(response, status, meta ? recordingJson(baseUrl(), *meta) : json{{"id", id}});
        }
        case RecordingStore::Result::notFound: return answerError(response, 404, "No such recording");
        case RecordingStore::Result::finished: return answerError(response, 409, "The recording is finished");
        case RecordingStore::Result::conflict: return answerError(response, 409, "That id is taken");
        case RecordingStore::Result::failed: return answerError(response, 500, "Could not store it");
        }
    };
    auto checkedId = [&](const std::string& id) {
        if (isRecordingId(id)) return true;
        answerError(response, 400, "Not a recording id");
        return false;
    };

    if (path == "api/recordings") {
        if (method == "GET") {
            json list = json::array();
            for (const auto& meta : recordings->list()) {
                if (meta.owner == account.id) list.push_back(recordingJson(baseUrl(), meta));
            }
            return answerJson(response, 200, json{{"recordings", list}});
        }
        if (method != "POST") return answerError(response, 405, "Use GET or POST");
        if (!hasContentType(request, kJson)) return answerError(response, 415, "Send application/json");
        auto body = jsonObjectBody(request);
        if (!body) return answerError(response, 400, "The body is not a JSON object");
        RecordingMeta meta;
        auto id = stringMember(*body, "id");
        auto title = stringMember(*body, "title");
        auto codecs = stringMember(*body, "codecs");
        auto width = integerMember(*body, "width", 1, 65535);
        auto height = integerMember(*body, "height", 1, 65535);
        if (!id || !isRecordingId(*id)) return answerError(response, 400, "\"id\" is not a recording id");
        if (!title || !codecs || !width || !height) {
            return answerError(response, 400, "\"title\", \"width\", \"height\" and \"codecs\" are needed");
        }
        if (body->contains("fps")) {
            meta.fps = integerMember(*body, "fps", 1, 1000);
            if (!meta.fps) return answerError(response, 400, "\"fps\" is not a frame rate");
        }
        meta.id = *id;
        meta.owner = account.id;
        meta.title = *title;
        meta.codecs = *codecs;
        meta.width = *width;
        meta.height = *height;
        return answerResult(recordings->create(meta), meta.id);
    }
    if (std::regex_match(path, match, initPath)) {
        const std::string id = match[1].str();
        if (method != "PUT") return answerError(response, 405, "Use PUT");
        if (!checkedId(id)) return;
        if (!hasContentType(request, "video/mp4")) return answerError(response, 415, "Send video/mp4");
        if (request.body.empty()) return answerError(response, 400, "The segment is empty");
        return answerResult(recordings->putInit(account.id, id, request.body), id);
    }
    if (std::regex_match(path, match, segmentPath)) {
        const std::string id = match[1].str();
        if (method != "PUT") return answerError(response, 405, "Use PUT");
        if (!checkedId(id)) return;
        auto seq = parseSeq(match[2].str());
        if (!seq) return answerError(response, 400, "Not a segment number");
        if (!hasContentType(request, "video/iso.segment")) {
            return answerError(response, 415, "Send video/iso.segment");
        }
        auto duration = parseDuration(request.get_header_value("x-segment-duration"));
        if (!duration) return answerError(response, 400, "\"x-segment-duration\" is missing or wrong");
        if (request.body.empty()) return answerError(response, 400, "The segment is empty");
        return answerResult(recordings->putSegment(account.id, id, *seq, *duration, request.body), id);
    }
    if (std::regex_match(path, match, finishPath)) {
        const std::string id = match[1].str();
        if (method != "POST") return answerError(response, 405, "Use POST");
        if (!checkedId(id)) return;
        if (!hasContentType(request, kJson)) return answerError(response, 415, "Send application/json");
        auto body = jsonObjectBody(request);
        auto count = body ? integerMember(*body, "segmentCount", 0, 99999999) : std::nullopt;
        if (!count) return answerError(response, 400, "\"segmentCount\" is needed");
        return answerResult(recordings->finish(account.id, id, *count), id);
    }
    if (std::regex_match(path, match, recordingPath)) {
        const std::string id = match[1].str();
        if (method == "PATCH") {
            if (!checkedId(id)) return;
            if (!hasContentType(request, kJson)) return answerError(response, 415, "Send application/json");
            auto body = jsonObjectBody(request);
            auto title = body ? stringMember(*body, "title") : std::nullopt;
            if (!title) return answerError(response, 400, "\"title\" is needed");
            return answerResult(recordings->rename(account.id, id, *title), id);
        }
        if (method == "DELETE") {
            if (!checkedId(id)) return;
            auto result = recordings->remove(account.id, id);
            if (result == RecordingStore::Result::done) return answerJson(response, 200, json{{"deleted", id}});
            return answerResult(result, id);
        }
        return answerError(response, 405, "Use PATCH or DELETE");
    }
    if (path == "api/auth/me" && method == "GET") return answerJson(response, 200, json{{"user", userJson(account)}});
    if (path == "api/auth/signout" && method == "POST") {
        accounts->revokeToken(request.get_header_value("Authorization").substr(7));
        return answerJson(response, 200, json::object());
    }
    answerError(response, 404, "Not found");
}

void LocalService::State::connect(const httplib::Request& request, const std::string& path,
                                  httplib::Response& response) {
    static const std::regex platformPath("connect/[a-z0-9-]{1,32}");
    ConnectRequest connectRequest{request.get_param_value("challenge"), request.get_param_value("state"),
                                  request.get_param_value("device"), request.get_param_value("app")};
    const bool valid = isBase64UrlText(connectRequest.challenge, 43, 43) && !connectRequest.state.empty() &&
                       connectRequest.state.size() <= 512 && connectRequest.device.size() <= 256 &&
                       connectRequest.app.size() <= 64;
    const bool approve = path == "connect/approve", cancel = path == "connect/cancel";
    if ((approve || cancel) && request.method != "POST") return answerError(response, 405, "Use POST");
    if (!approve && !cancel && (request.method != "GET" || !std::regex_match(path, platformPath))) {
        return answerHtml(response, 404, messagePage("Not found", "There is nothing here."));
    }
    if (!valid) {
        return answerHtml(response, 400, messagePage("This sign-in link is not valid",
                                                     "Start the sign-in again from Corvandel."));
    }
    if (!approve && !cancel) return answerHtml(response, 200, connectPage(options.basePath, connectRequest));

    std::string callback = "corvandel://signed-in?state=" + percentEncode(connectRequest.state);
    if (approve) {
        const std::string email = request.get_param_value("email");
        const std::string name = request.get_param_value("name");
        bool emailValid = email.size() >= 3 && email.size() <= 254 && email.find('@') != std::string::npos;
        for (char c : email + name) emailValid = emailValid && static_cast<unsigned char>(c) >= 0x20;
        if (!emailValid || name.size() > 200) {
            return answerHtml(response, 400, messagePage("Not signed in", "Enter an e-mail address."));
        }
        Account account = accounts->findOrCreate(email, name);
        std::string code = accounts->issueCode(account.id, connectRequest.challenge,
                                               AccountStore::Clock::now() + options.codeLifetime);
        callback += "&code=" + percentEncode(code);
    }
    response.status = 303;
    response.set_header("Location", callback);
    response.set_content(callbackPage(callback), kHtml);
}

void LocalService::State::redeem(const httplib::Request& request, httplib::Response& response) {
    auto body = jsonObjectBody(request);
    auto code = body ? stringMember(*body, "code") : std::nullopt;
    auto verifier = body ? stringMember(*body, "verifier") : std::nullopt;
    if (!code || !verifier) return answerError(response, 400, "The sign-in answer is incomplete. Sign in again.");
    auto redeemed = accounts->redeem(*code, *verifier, AccountStore::Clock::now());
    if (!redeemed.account) {
        switch (redeemed.refusal) {
        case AccountStore::Refusal::unknownCode:
        case AccountStore::Refusal::expired:
            return answerError(response, 400, "That sign-in expired. Sign in again.");
        case AccountStore::Refusal::verifierMismatch:
        case AccountStore::Refusal::malformedVerifier:
            return answerError(response, 400, "That sign-in could not be verified. Sign in again.");
        }
    }
    const std::string token = accounts->issueToken(redeemed.account->id);
    answerJson(response, 200, json{{"token", token}, {"user", userJson(*redeemed.account)}});
}

LocalService::LocalService(Options options) : state_(std::make_unique<State>()) {
    state_->options = std::move(options);
    auto& base = state_->options.basePath;
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (!base.empty() && base.front() != '/') base.insert(base.begin(), '/');
    if (state_->options.dataDir.empty()) {
        std::string pattern = (fs::temp_directory_path() / "corvandel-service.XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a data folder");
        state_->temporaryDataDir = pattern;
        state_->options.dataDir = pattern;
    }
    fs::create_directories(state_->options.dataDir);
    state_->accounts = std::make_unique<AccountStore>(state_->options.dataDir / "accounts.json");
    state_->recordings = std::make_unique<RecordingStore>(state_->options.dataDir / "recordings");
}

LocalService::~LocalService() {
    stop();
    if (!state_->temporaryDataDir.empty()) {
        std::error_code ignored;
        fs::remove_all(state_->temporaryDataDir, ignored);
    }
}

void LocalService::start() {
    if (state_->server) return;
    auto server = std::make_unique<httplib::Server>();
    const int threads = std::max(2, state_->options.workerThreads);
    server->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
    // Slow links must not be cut off mid-upload; idle kept-alive connections should free their thread.
    server->set_read_timeout(60, 0);
    server->set_write_timeout(60, 0);
    server->set_keep_alive_timeout(2);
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
        if (port <= 0) throw std::runtime_error("cannot listen on 127.0.0.1");
    } else if (!server->bind_to_port("127.0.0.1", port)) {
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
    }
    state_->port = port;
    httplib::Server* raw = server.get();
    state_->server = std::move(server);
    state_->serverThread = std::thread([raw] { raw->listen_after_bind(); });
    // stop() before the accept loop runs would be lost, so wait until it runs.
    for (int i = 0; i < 5000 && !raw->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void LocalService::stop() {
    if (!state_->server) return;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopRequested = true;
    }
    state_->stopping.notify_all();
    state_->server->stop();
    if (state_->serverThread.joinable()) state_->serverThread.join();
    state_->server.reset();
    std::lock_guard lock(state_->mutex);
    state_->stopRequested = false;
}

int LocalService::port() const { return state_->port.load(); }

std::string LocalService::baseUrl() const { return state_->baseUrl(); }

void LocalService::script(std::string method, std::string pathRegex, Answer answer, int times) {
    if (times == 0) return;
    std::lock_guard lock(state_->mutex);
    state_->scripts.push_back(State::Script{std::move(method), std::regex(pathRegex, std::regex::ECMAScript),
                                            std::move(answer), times < 0 ? -1 : times});
}

void LocalService::clearScripts() {
    std::lock_guard lock(state_->mutex);
    state_->scripts.clear();
}

void LocalService::setAnswerDelay(std::chrono::milliseconds delay) {
    std::lock_guard lock(state_->mutex);
    state_->answerDelay = delay;
}

std::vector<LocalService::Request> LocalService::received() const {
    std::lock_guard lock(state_->mutex);
    return state_->received;
}

void LocalService::clearReceived() {
    std::lock_guard lock(state_->mutex);
    state_->received.clear();
}

int LocalService::maxConcurrentRequests() const {
    std::lock_guard lock(state_->mutex);
    return state_->maxInside;
}

void LocalService::resetMaxConcurrentRequests() {
    std::lock_guard lock(state_->mutex);
    state_->maxInside = state_->inside;
}

std::string LocalService::createAccount(std::string email, std::string name) {
    Account account = state_->accounts->findOrCreate(email, name);
    return state_->accounts->issueToken(account.id);
}

std::optional<LocalService::RecordingInfo> LocalService::recording(const std::string& id) const {
    auto meta = state_->recordings->get(id);
    if (!meta) return std::nullopt;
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

std::vector<std::string> LocalService::recordingIds() const {
    std::vector<std::string> ids;
    for (const auto& meta : state_->recordings->list()) ids.push_back(meta.id);
    return ids;
}

fs::path LocalService::recordingFolder(const std::string& id) const { return state_->recordings->folder(id); }

std::string LocalService::assembledRecording(const std::string& id) const {
    std::string bytes;
    for (const auto& file : state_->recordings->assembledFiles(id)) {
        std::ifstream in(file, std::ios::binary);
        bytes.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return bytes;
}

}  // namespace corvandel
