/*
 * Ties the X11 shortcut registry to the Qt event loop. A socket notifier tells the registry when
 * its connection has data, and the registry's actions come back through a queued call. When the
 * registry cannot be set up, a replacement holding the error text answers registerKey() and
 * unregister() instead.
 */
#include "app/shell/ShellHotKeys.h"

#include <QMetaObject>
#include <QPointer>
#include <QSocketNotifier>
#include <stdexcept>

namespace corvandel {

ShellHotKeys::ShellHotKeys(QObject* parent)
    : QObject(parent)
{
    QPointer<ShellHotKeys> self(this);
    auto post = [self](std::function<void()> task) {
        // Queued: the action runs after the event that carried the key press has been handled.
        QMetaObject::invokeMethod(
            self.data(),
            [self, task = std::move(task)] {
                if (self)
                    task();
            },
            Qt::QueuedConnection);
    };
    try {
        auto xcb = std::make_unique<XcbHotKeys>(post);
        XcbHotKeys* raw = xcb.get();
        notifier_ = new QSocketNotifier(raw->fileDescriptor(), QSocketNotifier::Read, this);
        connect(notifier_, &QSocketNotifier::activated, this, [this, raw] {
            // A closed connection stays readable: watching it further would spin.
            if (!raw->handleEvents())
                notifier_->setEnabled(false);
        });
        // Stored last: if a step above throws, the catch branch fills backend_. The raw pointer
        // stays valid, as moving the unique_ptr leaves the object in place.
        backend_ = std::move(xcb);
    } catch (const std::exception& error) {
        backend_ = std::make_unique<UnavailableHotKeys>(error.what());
    }
}

ShellHotKeys::~ShellHotKeys()
{
    // As a child object the notifier would outlive backend_, whose descriptor it watches, so it
    // goes first.
    delete notifier_;
    notifier_ = nullptr;
}

std::uint32_t ShellHotKeys::registerKey(std::uint32_t keySymbol, std::uint32_t modifiers, Action action)
{
    return backend_->registerKey(keySymbol, modifiers, std::move(action));
}

void ShellHotKeys::unregister(std::uint32_t id)
{
    backend_->unregister(id);
}

}  // namespace corvandel
