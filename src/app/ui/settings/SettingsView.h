#pragma once
// The settings form: the account, the server address, the recording options, the update
// preferences (only with an update driver) and the hot keys, 440 points wide. It holds no state of
// its own: every control shows the model and writes to it, and the form follows every change the
// model publishes; rows appear and disappear with the model, and the form's height follows them.
// Drawn in the dark colour scheme, like the toolbar. Main thread only.

#include <QWidget>
#include <functional>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QFormLayout;

namespace corvandel {

class AppModel;

class SettingsView : public QWidget {
    Q_OBJECT

public:
    static constexpr int formWidth = 440;

    explicit SettingsView(AppModel& model, QWidget* parent = nullptr);

    // The form's height at its fixed width, for the rows showing now.
    int formHeight() const;

    // Shows the model's current values; runs after every change the model publishes.
    void refresh();

signals:
    // The rows or their texts changed, so the form's height may have.
    void heightMayHaveChanged();

private:
    QWidget* section(const QString& title, QFormLayout*& rows);
    QLabel* caption(const QString& text, bool wrap = false);

    AppModel& model_;
    bool refreshing_ = false;
    QString shape_;  // what decides the form's height, as last shown

    // Account
    QWidget* signedIn_ = nullptr;
    QLabel* email_ = nullptr;
    QLabel* serverCheck_ = nullptr;
    QWidget* waiting_ = nullptr;
    QLabel* waitingText_ = nullptr;
    QLabel* waitingError_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QWidget* signedOut_ = nullptr;
    QLabel* signedOutText_ = nullptr;
    QLabel* signedOutError_ = nullptr;
    QPushButton* signIn_ = nullptr;
    // Server
    QLineEdit* address_ = nullptr;
    // Recording
    QFormLayout* recordingRows_ = nullptr;
    QComboBox* frameRate_ = nullptr;
    QComboBox* size_ = nullptr;
    QWidget* fitWithin_ = nullptr;
    QLabel* fitExplanation_ = nullptr;
    QLineEdit* customWidth_ = nullptr;
    QLineEdit* customHeight_ = nullptr;
    std::vector<QToolButton*> times_;
    QLabel* captures_ = nullptr;
    QComboBox* detail_ = nullptr;
    QComboBox* codec_ = nullptr;
    QLabel* estimate_ = nullptr;
    QCheckBox* countdown_ = nullptr;
    // Updates
    QWidget* updates_ = nullptr;
    QCheckBox* automatic_ = nullptr;
    QLabel* version_ = nullptr;
};

}  // namespace corvandel
