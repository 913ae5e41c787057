/*
 * Keeps one copy per user with a file lock and carries the requests of later starts to it over a
 * Unix socket. The lock alone decides who is first, so it must be held before listen() clears the
 * socket path. A later start calls handOver(), which sends one line and waits for "ok". In the
 * first copy accept() checks who is calling, and read() waits for the full line, answers it and
 * calls onRequest. The socket's "done" property, shared by read() and the idle timer, lets only
 * one of them settle a connection.
 */
#include "app/shell/SingleInstance.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <QVariant>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "core/Log.h"
#include "core/OwnFiles.h"

namespace corvandel {

namespace {

const Logger& shellLog()
{
    static const Logger logger("shell");
    return logger;
}

constexpr const char* reopenWord = "reopen";
constexpr const char* openWord = "open ";

// lstat() does not follow links, so a symbolic link fails the folder test even when it leads to a
// good folder. Any permission for group or others fails too: 0700 passes, while 0750 leaves 050
// under the mask.
bool privateFolder(const std::string& path, std::string* why)
{
    struct stat info { };
    if (::lstat(path.c_str(), &info) != 0) {
        if (why)
            *why = path + " cannot be read";
        return false;
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0) {
        if (why)
            *why = path + " is not a folder that only this user can use";
        return false;
    }
    return true;
}

}  // namespace

std::vector<std::string> addressesToOpen(const std::vector<std::string>& arguments)
{
    std::vector<std::string> addresses;
    const std::string scheme = "corvandel:";
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // The 16 bytes leave room for "open " and the line end: the longest address, 8176 bytes,
        // makes a line of 8182, under the limit of 8192. The scheme with nothing after it is
        // skipped.
        if (argument.size() <= scheme.size() || argument.size() > SingleInstance::maxLineBytes - 16)
            continue;
        bool matches = true;
        for (std::size_t k = 0; k < scheme.size() && matches; ++k)
            matches = std::tolower(static_cast<unsigned char>(argument[k])) == scheme[k];
        // read() cuts a request at its first line end, so an address containing one would arrive
        // shortened.
        if (matches && argument.find('\n') == std::string::npos)
            addresses.push_back(argument);
    }
    return addresses;
}

std::string InstanceRequest::line() const
{
    return kind == Kind::reopen ? std::string(reopenWord) : openWord + url;
}

std::optional<InstanceRequest> InstanceRequest::parse(const std::string& line)
{
    if (line == reopenWord)
        return InstanceRequest{};
    const std::string open = openWord;
    // "open " without an address is refused, so a parsed open request has a non-empty url.
    if (line.size() > open.size() && line.compare(0, open.size(), open) == 0)
        return InstanceRequest{Kind::open, line.substr(open.size())};
    return std::nullopt;
}

std::optional<std::string> SingleInstance::folder(std::string* why)
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || runtime[0] != '/') {
        if (why)
            *why = "XDG_RUNTIME_DIR is not set";
        return std::nullopt;
    }
    if (!privateFolder(runtime, why))
        return std::nullopt;
    const std::string path = std::string(runtime) + "/corvandel";
    // A folder left by an earlier start is fine here; the check that follows decides whether its
    // owner and mode are acceptable.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        if (why)
            *why = path + " cannot be made";
        return std::nullopt;
    }
    if (!privateFolder(path, why))
        return std::nullopt;
    return path;
}

SingleInstance::SingleInstance(std::string folder, QObject* parent)
    : QObject(parent)
    , folder_(std::move(folder))
{ }

SingleInstance::~SingleInstance()
{
    if (server_)
        server_->close();
    // Closing the descriptor gives up the lock. The listener is closed before it, so the next
    // holder does not meet this one still listening. The lock file itself stays.
    if (lockFile_ >= 0)
        ::close(lockFile_);
}

std::string SingleInstance::socketPath() const
{
    return folder_ + "/instance.socket";
}

bool SingleInstance::lock()
{
    const std::string lockPath = folder_ + "/instance.lock";
    lockFile_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFile_ < 0) {
        shellLog().error("cannot open %s; running without the one-instance lock", lockPath.c_str());
        return true;
    }
    // Does not wait for the holder. The kernel drops the lock when the holding process ends, even
    // by a crash, so a leftover lock file does not block the next start.
    if (::flock(lockFile_, LOCK_EX | LOCK_NB) != 0) {
        ::close(lockFile_);
        lockFile_ = -1;
        return false;
    }
    return true;
}

std::optional<std::string> SingleInstance::whyUnreachable() const
{
    struct stat info { };
    // A missing path is not an obstacle: the first copy may not have made its socket yet, and
    // handOver() keeps trying.
    if (::lstat(socketPath().c_str(), &info) != 0 || S_ISSOCK(info.st_mode))
        return std::nullopt;
    return socketPath() + " " + files::kindWords(info.st_mode) + ", not a socket";
}

void SingleInstance::listen()
{
    if (const auto why = whyUnreachable()) {
        shellLog().error("cannot listen for later starts: %s; they cannot hand anything to this copy", why->c_str());
        return;
    }
    // The lock is ours, so a socket file left here belongs to a process that is gone.
    QLocalServer::removeServer(QString::fromStdString(socketPath()));
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(QString::fromStdString(socketPath()))) {
        shellLog().error("cannot listen on %s: %s", socketPath().c_str(), server_->errorString().toUtf8().constData());
        return;
    }
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::accept);
}

bool SingleInstance::becomePrimary()
{
    // Without the lock, listen() would remove the socket of the copy that is running.
    if (!lock())
        return false;
    listen();
    return true;
}

bool SingleInstance::handOver(const InstanceRequest& request, int timeoutMilliseconds) const
{
    // Plain sockets: a later start hands over without an X connection or an event loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must fit together with its closing zero, which the copy below includes.
    if (socketPath().size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, socketPath().c_str(), socketPath().size() + 1);
    int fd = -1;
    // The first instance may hold the lock a moment before it listens.
    while (true) {
        // Each attempt gets a new socket, since the state of one whose connect() failed is not
        // specified.
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            break;
        ::close(fd);
        // Nobody will ever listen where something else stands.
        if (std::chrono::steady_clock::now() > deadline || whyUnreachable())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string line = request.line() + "\n";
    std::size_t sent = 0;
    while (sent < line.size()) {
        // MSG_NOSIGNAL turns a peer that has closed into an error return; otherwise SIGPIPE could
        // end this process. One call may take only part of the line, hence the loop.
        const ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    while (answer.find('\n') == std::string::npos) {
        // Connecting and waiting share one deadline: if connecting took 1200 of 5000 ms, 3800 ms
        // remain for the answer, however many pieces it comes in.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd watch{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&watch, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buffer[64];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // A timeout, a closed connection or a partial answer all end up here as false.
    return answer.rfind("ok\n", 0) == 0;
}

void SingleInstance::accept()
{
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        ucred peer{};
        socklen_t size = sizeof peer;
        // The user id comes from the kernel, not from anything the peer sends.
        if (::getsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
            peer.uid != ::getuid()) {
            shellLog().error("dropped a local connection from another user (uid %d)", static_cast<int>(peer.uid));
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read(socket); });
        // A peer that never finishes its line does not keep the connection.
        QTimer::singleShot(idleTimeout_, socket, [socket] {
            if (socket->property("done").toBool())
                return;
            shellLog().error("dropped a local connection that sent no complete request");
            socket->setProperty("done", true);
            socket->abort();
            socket->deleteLater();
        });
        // Bytes that arrived before readyRead was connected may not be announced again, so they
        // are read now.
        if (socket->bytesAvailable() > 0)
            read(socket);
    }
}

void SingleInstance::read(QLocalSocket* socket)
{
    if (socket->property("done").toBool())
        return;
    // Peeking leaves an unfinished line in the buffer, to be looked at again with the next bytes.
    const int newline = [&] {
        const QByteArray peek = socket->peek(static_cast<qint64>(maxLineBytes) + 1);
        return static_cast<int>(peek.indexOf('\n'));
    }();
    if (newline < 0) {
        if (socket->bytesAvailable() > static_cast<qint64>(maxLineBytes)) {
            shellLog().error("dropped a local request longer than %zu bytes", maxLineBytes);
            socket->setProperty("done", true);
            socket->abort();
            socket->deleteLater();
        }
        return;
    }
    // Takes the line end out of the buffer, then cuts it off: for "reopen\n" the index is 6, so 7
    // bytes are read and 6 kept.
    const std::string line = socket->read(newline + 1).chopped(1).toStdString();
    socket->setProperty("done", true);
    const std::optional<InstanceRequest> request = InstanceRequest::parse(line);
    if (!request) {
        shellLog().error("dropped a local request that is neither an address nor a reopen");
        socket->abort();
        socket->deleteLater();
        return;
    }
    // The answer goes out before onRequest runs, so the later start does not wait for the handler;
    // "ok" means understood, not carried out.
    socket->write("ok\n");
    socket->flush();
    socket->disconnectFromServer();
    if (onRequest)
        onRequest(*request);
}

}  // namespace corvandel
