#pragma once
// The program's global shortcuts: the X11 registry with its connection watched by the Qt event
// loop, actions posted to that loop; or, without an X server, a registry that says why nothing fires.
//
// Threads: main thread only.

#include <QObject>
#include <memory>

#include "platform/x11/HotKeys.h"

class QSocketNotifier;

namespace corvandel {

class ShellHotKeys : public QObject, public HotKeys {
    Q_OBJECT
public:
    explicit ShellHotKeys(QObject* parent = nullptr);
    ~ShellHotKeys() override;

    std::uint32_t registerKey(std::uint32_t keySymbol, std::uint32_t modifiers, Action action) override;
    void unregister(std::uint32_t id) override;

private:
    std::unique_ptr<HotKeys> backend_;
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace corvandel
