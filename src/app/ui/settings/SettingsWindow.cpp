#include "app/ui/settings/SettingsWindow.h"

#include <QGuiApplication>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>
#include <QWidget>

#include "app/AppModel.h"
#include "app/ui/Theme.h"
#include "app/ui/settings/SettingsView.h"

namespace corvandel::SettingsWindow {

namespace {

QWidget* window = nullptr;
SettingsView* form = nullptr;

void fitHeight()
{
    window->setFixedSize(SettingsView::formWidth, form->formHeight());
}

}  // namespace

void show(AppModel& model)
{
    if (!window) {
        Theme::loadFonts();
        // Titled with a close control only; the size follows the form, so it cannot be resized.
        window = new QWidget(nullptr,
            Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint |
                Qt::MSWindowsFixedSizeDialogHint);
        window->setObjectName("settingsWindow");
        window->setWindowTitle("Corvandel Settings");
        // Closing only hides it, and never ends the program.
        window->setAttribute(Qt::WA_DeleteOnClose, false);
        window->setAttribute(Qt::WA_QuitOnClose, false);
        // Escape closes it, as it closes the dialogs of this desktop.
        auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), window);
        escape->setContext(Qt::WindowShortcut);
        QObject::connect(escape, &QShortcut::activated, window, &QWidget::close);
        auto* layout = new QVBoxLayout(window);
        layout->setContentsMargins(0, 0, 0, 0);
        form = new SettingsView(model, window);
        layout->addWidget(form);
        QObject::connect(form, &SettingsView::heightMayHaveChanged, window, [] { fitHeight(); });
        fitHeight();
        const QScreen* screen = QGuiApplication::primaryScreen();
        if (screen) {
            const QRect area = screen->availableGeometry();
            window->move(area.center().x() - window->width() / 2, area.center().y() - window->height() / 2);
        }
    }
    window->show();
    window->raise();
    window->activateWindow();
}

SettingsView* view()
{
    return form;
}

}  // namespace corvandel::SettingsWindow
