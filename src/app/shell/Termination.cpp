#include "app/shell/Termination.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QSocketNotifier>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/Log.h"

namespace corvandel {

namespace {

const Logger& shellLog()
{
    static const Logger logger("shell");
    return logger;
}

// Written by the signal handler, read by the event loop: the only thing a handler may do safely.
int signalPipe[2] = {-1, -1};

extern "C" void onSignal(int number)
{
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

Termination::Termination(std::function<void()> persist, std::function<void()> finish, QObject* parent)
    : QObject(parent)
    , persist_(std::move(persist))
    , finish_(std::move(finish))
{
    if (!finish_)
        finish_ = [] { QCoreApplication::quit(); };
}

Termination::~Termination()
{
    waitForSave();
}

void Termination::waitForSave()
{
    if (worker_.joinable())
        worker_.join();
}

void Termination::request(const std::string& reason)
{
    if (requested_) {
        shellLog().info("already ending (%s)", reason.c_str());
        return;
    }
    requested_ = true;
    shellLog().notice("ending: %s; saving waiting uploads first", reason.c_str());
    QPointer<Termination> self(this);
    worker_ = std::thread([this, self] {
        if (persist_)
            persist_();
        // Back to the main thread through its event queue; the loop may be inside a menu.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self] {
                if (self)
                    self->finish_();
            },
            Qt::QueuedConnection);
    });
}

void Termination::watchSignals()
{
    if (signalPipe[0] >= 0)
        return;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) != 0) {
        shellLog().error("no signal pipe: %s", std::strerror(errno));
        return;
    }
    signalNotifier_ = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(signalNotifier_, &QSocketNotifier::activated, this, &Termination::readSignals);
    struct sigaction action { };
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(number, &action, nullptr);
}

void Termination::readSignals()
{
    unsigned char byte = 0;
    while (::read(signalPipe[0], &byte, 1) == 1) {
        const char* name = byte == SIGTERM ? "SIGTERM" : byte == SIGINT ? "SIGINT" : "SIGHUP";
        request(std::string("signal ") + name);
    }
}

}  // namespace corvandel
