#pragma once
// One running program per user. The first process takes a lock and listens on a local socket in
// the user's private runtime folder; a later one hands its request (a sign-in callback address, or
// "show yourself") over that socket and ends. Only peers of the same user are heard, and only lines
// of a bounded length; anything else is dropped and logged.
//
// Threads: main thread only (a Qt event loop must run for requests to arrive).

#include <QObject>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QLocalServer;
class QLocalSocket;

namespace corvandel {

struct InstanceRequest {
    enum class Kind { reopen, open };
    Kind kind = Kind::reopen;
    std::string url;  // with Kind::open

    // The wire form: "reopen" or "open <url>", without the line end; nothing for other text.
    std::string line() const;
    static std::optional<InstanceRequest> parse(const std::string& line);
    bool operator==(const InstanceRequest&) const = default;
};

// The corvandel: addresses among the program's arguments (its own path, first, is skipped), in
// order; the scheme in any letter case.
std::vector<std::string> addressesToOpen(const std::vector<std::string>& arguments);

class SingleInstance : public QObject {
    Q_OBJECT
public:
    static constexpr std::size_t maxLineBytes = 8192;

    // "$XDG_RUNTIME_DIR/corvandel", made with mode 0700 when missing; nothing (and `why` says
    // why) when it is not a folder that only this user can use.
    static std::optional<std::string> folder(std::string* why = nullptr);

    // `folder` holds the lock file and the socket.
    explicit SingleInstance(std::string folder, QObject* parent = nullptr);
    ~SingleInstance() override;

    // True when this process is now the one instance; false when another one holds the lock (hand
    // the request over instead). Needs no application object.
    bool lock();
    // Listens for later starts; after lock(), once the application object exists.
    void listen();
    // lock(), then listen() when it succeeded.
    bool becomePrimary();
    // Sends `request` to the running instance and waits for its answer; true when it took it. Needs
    // no application object. Gives up at once when no copy can listen (whyUnreachable()).
    bool handOver(const InstanceRequest& request, int timeoutMilliseconds = 5000) const;

    std::string socketPath() const;
    // What stands at the socket's path when it is not a socket ("… is a folder, not a socket"):
    // no copy can listen there, and nothing is removed that the program did not make.
    std::optional<std::string> whyUnreachable() const;
    // How long a peer may take to send its whole line (10 s unless set).
    void setIdleTimeout(std::chrono::milliseconds timeout) { idleTimeout_ = timeout; }

    std::function<void(const InstanceRequest&)> onRequest;

private:
    void accept();
    void read(QLocalSocket* socket);

    std::string folder_;
    int lockFile_ = -1;
    std::chrono::milliseconds idleTimeout_{10000};
    QLocalServer* server_ = nullptr;
};

}  // namespace corvandel
