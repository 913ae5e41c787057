#include "app/shell/QtDesktopServices.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QEvent>
#include <QGuiApplication>
#include <QMimeData>
#include <QProcess>
#include <QUrl>
#include <QWindow>

#include "app/camera/CameraBubble.h"
#include "app/shell/Termination.h"
#include "core/Log.h"

namespace corvandel {

namespace {

const Logger& shellLog()
{
    static const Logger logger("shell");
    return logger;
}

}  // namespace

// Qt sends a window its show event after making its X window and before asking the server to map
// it, so whatever is told here can reach the capture before the window's first pixel does.
class QtDesktopServices::ShowWatch : public QObject {
public:
    explicit ShowWatch(std::function<void()> showing)
        : showing_(std::move(showing))
    {
        QCoreApplication::instance()->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show && watched->isWindowType() && !static_cast<QWindow*>(watched)->parent())
            showing_();
        return false;
    }

private:
    std::function<void()> showing_;
};

QtDesktopServices::QtDesktopServices(Termination& termination)
    : termination_(termination)
{ }

QtDesktopServices::~QtDesktopServices() = default;

void QtDesktopServices::watchOwnWindows(std::function<void()> showing)
{
    showWatch_.reset();
    if (showing && QCoreApplication::instance())
        showWatch_ = std::make_unique<ShowWatch>(std::move(showing));
}

void QtDesktopServices::openURL(const std::string& url)
{
    const QUrl address = QUrl(QString::fromStdString(url), QUrl::StrictMode);
    if (!address.isValid()) {
        shellLog().error("could not open an address in the browser: it is not valid");
        return;
    }
    // Qt's own way starts xdg-open with the program's terminal, where a browser's messages would
    // read as the program's own errors.
    QProcess opener;
    opener.setProgram(QStringLiteral("xdg-open"));
    opener.setArguments({address.toString(QUrl::FullyEncoded)});
    opener.setStandardInputFile(QProcess::nullDevice());
    opener.setStandardOutputFile(QProcess::nullDevice());
    opener.setStandardErrorFile(QProcess::nullDevice());
    if (!opener.startDetached() && !QDesktopServices::openUrl(address))
        shellLog().error("could not open an address in the browser");
}

void QtDesktopServices::copyToClipboard(const std::string& text)
{
    // A fresh item with plain text alone, so nothing of an earlier copy stays offered.
    auto* data = new QMimeData;
    data->setText(QString::fromStdString(text));
    QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
}

void QtDesktopServices::showSettings()
{
    if (showSettingsHook)
        showSettingsHook();
    else
        shellLog().error("there is no settings window to show");
}

std::vector<std::uint32_t> QtDesktopServices::ownWindowIds()
{
    std::vector<std::uint32_t> ids;
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        // A window without a native handle has never been shown; winId() would make one.
        if (!window->handle() || !window->isVisible())
            continue;
        ids.push_back(static_cast<std::uint32_t>(window->winId()));
    }
    return cameraBubble_ ? windowsToLeaveOut(std::move(ids), *cameraBubble_) : ids;
}

void QtDesktopServices::terminate()
{
    // Only the toolbar's close button and its quit card end the program through the model.
    termination_.request("quit from the toolbar");
}

}  // namespace corvandel
