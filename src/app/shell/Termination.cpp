#include "app/shell/Termination.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/model/HandOver.h"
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

Termination::Termination(std::function<int()> persist, std::function<void(int)> finish, QObject* parent)
    : QObject(parent)
    , persist_(std::move(persist))
    , finish_(std::move(finish))
{
    if (!finish_)
        finish_ = [](int status) { QCoreApplication::exit(status); };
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
    // A running take logs its own ending.
    shellLog().notice("ending: %s; saving waiting uploads first", reason.c_str());
    if (!prepare) {
        save();
        return;
    }
    QPointer<Termination> self(this);
    // A take that cannot end (a stop that hangs) must not keep the program from ending.
    QTimer::singleShot(prepareTimeout, this, [self] {
        if (self && !self->saving_) {
            shellLog().error("the take did not end in time; saving what is waiting");
            self->save();
        }
    });
    prepare([self] {
        if (self)
            self->save();
    });
}

void Termination::save()
{
    if (saving_)
        return;
    saving_ = true;
    QPointer<Termination> self(this);
    worker_ = std::thread([this, self] {
        const int notSaved = persist_ ? persist_() : 0;
        // Back to the main thread through its event queue; the loop may be inside a menu.
        HandOver::post(QCoreApplication::instance(), [self, notSaved] {
            if (self)
                self->finish_(notSaved > 0 ? 1 : 0);
        });
    });
}

void Termination::catchSignals()
{
    if (signalPipe[0] >= 0)
        return;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) != 0) {
        shellLog().error("no signal pipe: %s", std::strerror(errno));
        return;
    }
    struct sigaction action { };
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(number, &action, nullptr);
}

void Termination::watchSignals()
{
    if (signalNotifier_)
        return;
    catchSignals();
    if (signalPipe[0] < 0)
        return;
    signalNotifier_ = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(signalNotifier_, &QSocketNotifier::activated, this, &Termination::readSignals);
    // Signals caught before the loop ran are waiting in the pipe already.
    QTimer::singleShot(0, this, &Termination::readSignals);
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
