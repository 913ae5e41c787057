/*
 * Builds the whole settings form once, in the constructor, and from then on only fills, shows and
 * hides what was built. Data runs in a loop: a control's signal calls a setter of the model or the
 * update framework, and the model's derivedChanged signal runs refresh(), which copies the current
 * values back into the widgets. While refresh() runs, refreshing_ is set, so that handlers which
 * also fire on programmatic changes do not write those values back. refresh() ends by comparing a
 * summary of the rows and wrapping texts with the last one and emits heightMayHaveChanged() when
 * they differ; formHeight() then measures the form at its fixed width.
 */
#include "app/ui/settings/SettingsView.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QShortcut>
#include <QStyleFactory>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/AppModel.h"
#include "app/Updater.h"
#include "app/ui/settings/SettingsRules.h"

namespace corvandel {

namespace {

QString text(const std::string& value)
{
    return QString::fromStdString(value);
}

// A string_view need not end in a zero byte, so its length is passed along.
QString text(std::string_view value)
{
    return QString::fromUtf8(value.data(), qsizetype(value.size()));
}

const QColor secondary = QColor::fromRgbF(1, 1, 1, 0.55f);

QPalette darkPalette()
{
    QPalette palette;
    const QColor window(0x26, 0x28, 0x2d), base(0x1d, 0x1f, 0x23), textColour(0xec, 0xec, 0xee);
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, textColour);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, window);
    palette.setColor(QPalette::Text, textColour);
    palette.setColor(QPalette::Button, QColor(0x3a, 0x3c, 0x42));
    palette.setColor(QPalette::ButtonText, textColour);
    palette.setColor(QPalette::Highlight, QColor(0x3d, 0x7e, 0xe0));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::PlaceholderText, QColor(0x8a, 0x8c, 0x92));
    palette.setColor(QPalette::ToolTipBase, base);
    palette.setColor(QPalette::ToolTipText, textColour);
    palette.setColor(QPalette::Light, QColor(0x4a, 0x4c, 0x52));
    palette.setColor(QPalette::Midlight, QColor(0x40, 0x42, 0x48));
    palette.setColor(QPalette::Mid, QColor(0x30, 0x32, 0x36));
    palette.setColor(QPalette::Dark, QColor(0x18, 0x19, 0x1c));
    palette.setColor(QPalette::Shadow, Qt::black);
    // The calls above set a colour for every colour group, the disabled one included, so these
    // overrides have to come after them.
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, QColor(0x7a, 0x7c, 0x82));
    // A disabled field takes the form's own background, which makes it look flat beside an
    // editable one.
    palette.setColor(QPalette::Disabled, QPalette::Base, window);
    return palette;
}

// The small indicator beside "Finish signing in in your browser.". It turns only while it is
// on screen: the window lives as long as the process, mostly hidden or in another state.
class Spinner : public QWidget {
public:
    explicit Spinner(QWidget* parent)
        : QWidget(parent)
    {
        setObjectName("spinner");
        setFixedSize(16, 16);
        // Twelve steps of 80 ms make one turn in 960 ms.
        timer_.setInterval(80);
        connect(&timer_, &QTimer::timeout, this, [this] {
            step_ = (step_ + 1) % 12;
            update();
        });
    }

protected:
    void showEvent(QShowEvent*) override { timer_.start(); }
    void hideEvent(QHideEvent*) override { timer_.stop(); }

    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.translate(width() / 2.0, height() / 2.0);
        for (int i = 0; i < 12; ++i) {
            QColor colour = palette().color(QPalette::WindowText);
            // Opacity falls off behind the brightest spoke. With step_ at 3, spoke 2 gets (2 - 3 +
            // 12) % 12 = 11 and is fully opaque, while spoke 3 gets 0 and an opacity of 0.15.
            // Adding 12 keeps the remainder from going negative.
            colour.setAlphaF(0.15f + 0.85f * float((i - step_ + 12) % 12) / 11.0f);
            painter.setPen(QPen(colour, 1.6, Qt::SolidLine, Qt::RoundCap));
            // The spoke ends 7 px from the centre and its round cap adds 0.8, which just fits the
            // 8 px half of the widget.
            painter.drawLine(QPointF(0, -3.5), QPointF(0, -7));
            painter.rotate(30);
        }
    }

private:
    QTimer timer_{this};
    int step_ = 0;
};

// A section's rows on a faint rounded panel. Painted, not styled by a style sheet, so that the
// controls inside keep the form's dark palette.
class Group : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.07f), 1));
        painter.setBrush(QColor::fromRgbF(1, 1, 1, 0.04f));
        // The half-pixel inset puts the 1 px outline on whole pixels and keeps it inside the
        // widget.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    }
};

// Changes one role in the label's present palette, so it must run after caption(), which sets the
// same role to the secondary colour.
void paintRed(QLabel* label)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, QColor(0xff, 0x45, 0x3a));
    label->setPalette(palette);
}

// The layout is installed on `owner`, which then owns it and becomes the parent of each widget
// added to it. Zero margins keep nested rows flush with their neighbours.
QHBoxLayout* row(QWidget* owner)
{
    auto* layout = new QHBoxLayout(owner);
    layout->setContentsMargins(0, 0, 0, 0);
    return layout;
}

}  // namespace

SettingsView::SettingsView(AppModel& model, QWidget* parent)
    : QWidget(parent)
    , model_(model)
{
    setObjectName("settingsView");
    setFixedWidth(formWidth);
    setPalette(darkPalette());
    // A child widget does not paint its Window colour by itself; without this the parent would
    // show through.
    setAutoFillBackground(true);
    QFont font(QFontDatabase::hasFamily("Inter") ? QStringLiteral("Inter") : this->font().family());
    font.setPixelSize(13);
    // Must come before the first section() or caption(), since both derive their smaller fonts
    // from font().
    setFont(font);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 12, 16, 16);
    column->setSpacing(6);
    // The layout does not force a minimum size on the widget; formHeight() tells how much height
    // the rows need.
    column->setSizeConstraint(QLayout::SetNoConstraint);

    // ── Account ──
    QFormLayout* rows = nullptr;
    column->addWidget(section("Account", rows));

    // All three account blocks are built here and stay alive; refresh() shows exactly one of them,
    // according to the account state.
    signedIn_ = new QWidget;
    {
        auto* form = new QFormLayout(signedIn_);
        form->setContentsMargins(0, 0, 0, 0);
        email_ = new QLabel;
        email_->setObjectName("signedInAs");
        email_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        // Read as one sentence: a word space between the label and the address, not a column gap.
        form->setHorizontalSpacing(QFontMetrics(font).horizontalAdvance(QLatin1Char(' ')));
        form->addRow("Signed in as", email_);
        auto* buttons = new QWidget;
        auto* line = row(buttons);
        auto* check = new QPushButton("Check connection");
        check->setObjectName("checkConnection");
        connect(check, &QPushButton::clicked, this, [this] { model_.checkServer(); });
        serverCheck_ = caption({});
        serverCheck_->setObjectName("serverCheck");
        auto* signOut = new QPushButton("Sign Out");
        signOut->setObjectName("signOut");
        connect(signOut, &QPushButton::clicked, this, [this] { model_.signOut(); });
        line->addWidget(check);
        // The stretch gives this text the spare width, which pushes Sign Out to the right edge.
        line->addWidget(serverCheck_, 1);
        line->addWidget(signOut);
        form->addRow(buttons);
    }
    rows->addRow(signedIn_);

    waiting_ = new QWidget;
    {
        auto* lines = new QVBoxLayout(waiting_);
        lines->setContentsMargins(0, 0, 0, 0);
        auto* status = new QWidget;
        auto* line = row(status);
        line->setSpacing(8);
        line->addWidget(new Spinner(status));
        waitingText_ = new QLabel;
        waitingText_->setObjectName("waitingText");
        line->addWidget(waitingText_, 1);
        lines->addWidget(status);
        waitingError_ = caption({}, true);
        // The signed-out block has a label of the same object name. refresh() gives both the same
        // text, and only one of the two blocks is shown at a time.
        waitingError_->setObjectName("accountError");
        paintRed(waitingError_);
        lines->addWidget(waitingError_);
        auto* buttons = new QWidget;
        auto* buttonLine = row(buttons);
        auto* again = new QPushButton("Open Browser Again");
        again->setObjectName("openBrowserAgain");
        // Starts the sign-in through the same model call as the signed-out block's button.
        connect(again, &QPushButton::clicked, this, [this] { model_.signInWithBrowser(); });
        cancel_ = new QPushButton("Cancel");
        cancel_->setObjectName("cancelSignIn");
        connect(cancel_, &QPushButton::clicked, this, [this] { model_.cancelSignIn(); });
        buttonLine->addWidget(again);
        buttonLine->addStretch(1);
        buttonLine->addWidget(cancel_);
        lines->addWidget(buttons);
    }
    rows->addRow(waiting_);

    signedOut_ = new QWidget;
    {
        auto* lines = new QVBoxLayout(signedOut_);
        lines->setContentsMargins(0, 0, 0, 0);
        signedOutText_ = caption({}, true);
        signedOutText_->setObjectName("signedOutText");
        lines->addWidget(signedOutText_);
        signedOutError_ = caption({}, true);
        signedOutError_->setObjectName("accountError");
        paintRed(signedOutError_);
        lines->addWidget(signedOutError_);
        auto* buttons = new QWidget;
        auto* line = row(buttons);
        signIn_ = new QPushButton("Sign In with Browser…");
        signIn_->setObjectName("signIn");
        signIn_->setDefault(true);
        signIn_->setAutoDefault(true);
        connect(signIn_, &QPushButton::clicked, this, [this] { model_.signInWithBrowser(); });
        // The form's default button: Return presses it wherever the keyboard is in the window.
        for (int key : {Qt::Key_Return, Qt::Key_Enter}) {
            // One shortcut for each key, because Return and the keypad's Enter are different keys
            // to Qt. The context set below limits them to times when the focus is in this form or
            // one of its children.
            auto* shortcut = new QShortcut(QKeySequence(key), this);
            shortcut->setContext(Qt::WidgetWithChildrenShortcut);
            connect(shortcut, &QShortcut::activated, this, [this] {
                // click() would still fire on a hidden button, so the visibility test is what
                // keeps Return from starting a sign-in in the signed-in and waiting states.
                // isVisibleTo() asks about the button relative to the form, and so takes in the
                // hiding of signedOut_.
                if (signIn_->isVisibleTo(this) && signIn_->isEnabled())
                    signIn_->click();
            });
        }
        line->addStretch(1);
        line->addWidget(signIn_);
        lines->addWidget(buttons);
    }
    rows->addRow(signedOut_);

    // ── Server ──
    column->addWidget(section("Server", rows));
    address_ = new QLineEdit;
    address_->setObjectName("address");
    address_->setPlaceholderText(settings::addressPlaceholder);
    // textEdited reports typing only, not setText(), so each keystroke reaches the model and a
    // refresh is not echoed back.
    connect(address_, &QLineEdit::textEdited, this, [this](const QString& url) {
        if (!refreshing_)
            model_.setServerURL(url.toStdString());
    });
    rows->addRow("Address", address_);

    // ── Recording ──
    column->addWidget(section("Recording", recordingRows_));
    // The rate travels as item data, so the labels can be reworded without touching the handler or
    // the findData() lookup in refresh().
    frameRate_ = new QComboBox;
    frameRate_->setObjectName("frameRate");
    for (int fps : settings::frameRates)
        frameRate_->addItem(text(settings::frameRateLabel(fps)), fps);
    // activated fires only when the user picks an entry, not on setCurrentIndex(), which is why
    // the combo box handlers need no refreshing_ test.
    connect(frameRate_, &QComboBox::activated, this,
        [this](int index) { model_.setFps(frameRate_->itemData(index).toInt()); });
    recordingRows_->addRow("Frame rate", frameRate_);

    // Each entry carries the choice's raw string. The handler parses it back and ignores one that
    // does not parse; refresh() finds the entry by the same string.
    size_ = new QComboBox;
    size_->setObjectName("size");
    for (SizeChoice choice : allSizeChoices)
        size_->addItem(text(label(choice)), text(rawValue(choice)));
    connect(size_, &QComboBox::activated, this, [this](int index) {
        if (auto choice = sizeChoiceFromRaw(size_->itemData(index).toString().toStdString()))
            model_.setSizeChoice(*choice);
    });
    recordingRows_->addRow("Size", size_);

    fitWithin_ = new QWidget;
    fitWithin_->setObjectName("fitWithin");
    {
        auto* line = row(fitWithin_);
        line->setSpacing(6);
        // Builds either of the two limit fields; `width` decides which model setter its edits go
        // to. The inner handler captures `field` and `width` by value because it outlives this
        // lambda's call.
        const auto limitField = [this](const char* name, bool width) {
            auto* field = new QLineEdit;
            field->setObjectName(name);
            field->setFixedWidth(62);
            field->setAlignment(Qt::AlignCenter);
            field->setPlaceholderText("any");
            connect(field, &QLineEdit::textEdited, this, [this, field, width](const QString& edited) {
                // The field is rewritten from the parsed value, so typing "19a" leaves "19" and
                // "007" leaves "7". Text with no usable number becomes an empty field, which shows
                // the "any" placeholder and passes nothing to the model.
                const std::optional<int> value = settings::limitFieldValue(edited);
                if (width)
                    model_.setCustomWidth(value);
                else
                    model_.setCustomHeight(value);
                // Only digits ever stay in the field.
                const QString shown = settings::limitFieldText(value);
                // setText() moves the cursor to the end, so it is called only when the text really
                // differs. It does not emit textEdited, so the handler does not run again.
                if (field->text() != shown)
                    field->setText(shown);
            });
            return field;
        };
        customWidth_ = limitField("customWidth", true);
        customHeight_ = limitField("customHeight", false);
        auto* by = caption("×");
        by->setFont(font);
        // caption() makes its text 11 px; the two joining words go back to the form's size to
        // match the fields beside them.
        auto* at = caption("at");
        at->setFont(font);
        line->addWidget(customWidth_);
        line->addWidget(by);
        line->addWidget(customHeight_);
        line->addSpacing(2);
        line->addWidget(at);
        auto* segments = new QWidget;
        segments->setObjectName("customTimes");
        segments->setFixedWidth(132);
        auto* segmentLine = row(segments);
        segmentLine->setSpacing(0);
        auto* group = new QButtonGroup(segments);
        // Three buttons share the 132 px evenly, 44 px each. ×1 rounds only its left corners, ×3
        // only its right ones and ×2 none, so that they read as one control.
        for (int times = 1; times <= 3; ++times) {
            auto* button = new QToolButton;
            button->setText(QString("×%1").arg(times));
            button->setCheckable(true);
            button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
            // A segmented control: the chosen segment stands out in the highlight colour.
            button->setStyleSheet(QString("QToolButton { background: rgba(255, 255, 255, 22); color: #ececee;"
                                          " border: 1px solid rgba(255, 255, 255, 40); padding: 3px;"
                                          " border-top-left-radius: %1px; border-bottom-left-radius: %1px;"
                                          " border-top-right-radius: %2px; border-bottom-right-radius: %2px; }"
                                          " QToolButton:checked { background: #3d7ee0; color: white; }")
                                      .arg(times == 1 ? 5 : 0)
                                      .arg(times == 3 ? 5 : 0));
            // The group makes the buttons exclusive, and the id is the multiplier itself, which
            // idClicked hands straight to the model.
            group->addButton(button, times);
            segmentLine->addWidget(button);
            // The order matters: refresh() takes the button at index i to stand for multiplier i +
            // 1.
            times_.push_back(button);
        }
        // idClicked comes from clicks only, so the setChecked() calls in refresh() do not reach
        // the model.
        connect(group, &QButtonGroup::idClicked, this, [this](int times) { model_.setCustomTimes(times); });
        line->addWidget(segments);
        line->addStretch(1);
    }
    recordingRows_->addRow("Fit within", fitWithin_);
    fitExplanation_ = caption("The multiplier is the page's pixel ratio: 800 at ×2 records 1600 px wide.", true);
    fitExplanation_->setObjectName("fitExplanation");
    // The explanation is a row of its own, so refresh() can hide it together with the "Fit within"
    // row.
    recordingRows_->addRow(fitExplanation_);

    captures_ = new QLabel;
    captures_->setObjectName("captures");
    recordingRows_->addRow("Captures", captures_);

    detail_ = new QComboBox;
    detail_->setObjectName("detail");
    // These data strings must equal what rawValue() gives for the model's setting, or findData()
    // in refresh() finds no entry and the box shows empty. The codec entries below follow the same
    // rule.
    detail_->addItem("Efficient — smaller files", "efficient");
    detail_->addItem("Balanced", "balanced");
    detail_->addItem("Sharp — more bits for small text", "sharp");
    connect(detail_, &QComboBox::activated, this, [this](int index) {
        if (auto detail = detailFromRaw(detail_->itemData(index).toString().toStdString()))
            model_.setDetail(*detail);
    });
    recordingRows_->addRow("Detail", detail_);

    codec_ = new QComboBox;
    codec_->setObjectName("codec");
    codec_->addItem("H.264 — plays in every browser", "h264");
    codec_->addItem("HEVC — smallest uploads (Chrome, Safari)", "hevc");
    connect(codec_, &QComboBox::activated, this, [this](int index) {
        if (auto codec = videoCodecFromRaw(codec_->itemData(index).toString().toStdString()))
            model_.setCodec(*codec);
    });
    recordingRows_->addRow("Video", codec_);

    estimate_ = caption({}, true);
    estimate_->setObjectName("estimate");
    recordingRows_->addRow(estimate_);

    countdown_ = new QCheckBox("3-second countdown");
    countdown_->setObjectName("countdown");
    // Unlike the combo boxes' activated, toggled also fires on setChecked(), so without the
    // refreshing_ test each refresh could write its own value back to the model.
    connect(countdown_, &QCheckBox::toggled, this, [this](bool on) {
        if (!refreshing_)
            model_.setCountdownOn(on);
    });
    recordingRows_->addRow(countdown_);

    // ── Updates (only with an update driver, which is fixed after launch) ──
    updates_ = section("Updates", rows);
    // The heading and the panel share this one widget, so hiding it removes the whole section.
    updates_->setObjectName("updatesSection");
    column->addWidget(updates_);
    automatic_ = new QCheckBox("Look for updates automatically");
    automatic_->setObjectName("automaticChecks");
    connect(automatic_, &QCheckBox::toggled, this, [this](bool on) {
        Updater* updater = model_.updater();
        // Both the updater and its framework may be absent. The refreshing_ test also stops the
        // setChecked() in refresh() from changing the setting and calling refresh() again.
        if (refreshing_ || !updater || !updater->frameworkUpdater())
            return;
        updater->frameworkUpdater()->setAutomaticallyChecksForUpdates(on);
        // The setting belongs to the framework, not the model, so the form is refreshed here
        // directly to show what the framework now reports.
        refresh();
    });
    rows->addRow(automatic_);
    rows->addRow(caption("Corvandel checks when it opens and every few hours. A new version is never installed until "
                         "you say so — the toolbar asks.",
        true));
    {
        auto* line = new QWidget;
        auto* layout = row(line);
        version_ = caption({});
        version_->setObjectName("version");
        // Back to the form's full text size, while the secondary colour from caption() stays.
        version_->setFont(font);
        auto* checkNow = new QPushButton("Check Now");
        checkNow->setObjectName("checkNow");
        connect(checkNow, &QPushButton::clicked, this, [this] {
            Updater* updater = model_.updater();
            UpdateFramework* framework = updater ? updater->frameworkUpdater() : nullptr;
            // The framework is asked first, so a click does nothing while it cannot take a new
            // check.
            if (framework && framework->canCheckForUpdates())
                framework->checkForUpdates();
        });
        layout->addWidget(version_);
        layout->addStretch(1);
        layout->addWidget(checkNow);
        rows->addRow(line);
    }

    // ── Keys ──
    column->addWidget(section("Keys", rows));
    // A row too long for the width puts its keys under its label rather than cutting either.
    rows->setRowWrapPolicy(QFormLayout::WrapLongRows);
    // `rows` now points at the Keys panel, the last one section() handed back; in the same way,
    // rows added earlier went to the section made just before them.
    for (const settings::KeyRow& key : settings::keyRows()) {
        auto* keys = new QLabel(text(key.keys));
        keys->setObjectName("keys");
        keys->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        QFont keyFont = font;
        keyFont.setPixelSize(11);
        keys->setFont(keyFont);
        rows->addRow(text(key.label), keys);
    }
    column->addStretch(1);

    // Toggles draw their box on the button colour, so that it shows on the section's panel.
    for (QCheckBox* toggle : findChildren<QCheckBox*>()) {
        // Runs after every section is built, since findChildren() sees only the check boxes that
        // exist by now. Each keeps its own palette with just the Base role changed.
        QPalette boxes = toggle->palette();
        boxes.setColor(QPalette::Base, boxes.color(QPalette::Button));
        toggle->setPalette(boxes);
    }

    // The platform's own look for the controls, the same on every desktop, in the dark scheme.
    static QStyle* fusion = QStyleFactory::create("Fusion");
    // setStyle() does not take ownership, and the static pointer lets every view share one style
    // object.
    setStyle(fusion);
    // A style set on a widget does not pass to its children, so each gets it by name. A control
    // added after this loop would keep the application's style.
    for (QWidget* child : findChildren<QWidget*>())
        child->setStyle(fusion);

    // Connected last because refresh() uses nearly every widget made above. The direct call fills
    // the form without waiting for the model's next change.
    connect(&model_, &AppModel::derivedChanged, this, &SettingsView::refresh);
    refresh();
}

// Returns a heading with an empty panel below it and points `rows` at the panel's form layout. The
// box has no parent yet: the caller must add it to a layout, which takes it over. Passing a member
// as `rows`, as the Recording section does, keeps the layout within reach of refresh().
QWidget* SettingsView::section(const QString& title, QFormLayout*& rows)
{
    auto* box = new QWidget;
    auto* lines = new QVBoxLayout(box);
    lines->setContentsMargins(0, 8, 0, 0);
    lines->setSpacing(6);
    auto* heading = new QLabel(title);
    heading->setObjectName("section");
    QFont bold = font();
    bold.setPixelSize(12);
    bold.setWeight(QFont::DemiBold);
    heading->setFont(bold);
    QPalette palette = heading->palette();
    palette.setColor(QPalette::WindowText, secondary);
    heading->setPalette(palette);
    lines->addWidget(heading);
    auto* group = new Group;
    group->setObjectName("group");
    rows = new QFormLayout(group);
    rows->setContentsMargins(12, 10, 12, 10);
    rows->setHorizontalSpacing(12);
    rows->setVerticalSpacing(8);
    rows->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Fields stretch to the panel's width, except those of a fixed size.
    rows->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    rows->setRowWrapPolicy(QFormLayout::DontWrapRows);
    lines->addWidget(group);
    return box;
}

// Makes a small label in the secondary colour. With `wrap` set, its height depends on the width
// and the text, which is why wrapping captions matter to formHeight() and to the summary in
// refresh().
QLabel* SettingsView::caption(const QString& words, bool wrap)
{
    auto* label = new QLabel(words);
    label->setWordWrap(wrap);
    QFont small = font();
    small.setPixelSize(11);
    label->setFont(small);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, secondary);
    label->setPalette(palette);
    return label;
}

// Gives the height the form needs at formWidth, whatever size it has now. The result reflects the
// rows as last shown or hidden by refresh().
int SettingsView::formHeight() const
{
    // Rows shown or hidden invalidate their own group at once but the form only later: measure
    // afresh now.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    // Layouts cache their size hints, and a stale inner one would feed an old height into the sum.
    for (QLayout* inner : findChildren<QLayout*>())
        inner->invalidate();
    layout()->invalidate();
    // Wrapping labels make the height depend on the width; the plain size hint could assume other
    // line breaks than the form really has.
    return layout()->hasHeightForWidth() ? layout()->heightForWidth(formWidth) : layout()->sizeHint().height();
}

// Copies the model's state into every control, hidden blocks included, so that a block is up to
// date the moment it is shown. It can run at any time, even while the user is typing, so text
// fields are touched only when their text differs.
void SettingsView::refresh()
{
    refreshing_ = true;
    const bool hasKey = !model_.key().empty();
    const bool waiting = model_.waitingForBrowser();
    const settings::AccountState state = settings::accountState(hasKey, waiting);
    const QString error = text(model_.accountError().value_or(""));

    signedIn_->setVisible(state == settings::AccountState::signedIn);
    email_->setText(text(settings::signedInAs(model_.accountEmail())));
    serverCheck_->setText(text(model_.serverCheck().value_or("")));

    waiting_->setVisible(state == settings::AccountState::waiting);
    waitingText_->setText(text(settings::waitingText(model_.accountBusy())));
    waitingError_->setText(error);
    // An empty label would still take up a line, so it is hidden when there is no error.
    waitingError_->setVisible(!error.isEmpty());
    // Cancel is disabled while the account is busy, and so is the sign-in button below.
    cancel_->setEnabled(!model_.accountBusy());

    signedOut_->setVisible(state == settings::AccountState::signedOut);
    signedOutText_->setText(text(settings::signedOutText(model_.serverURL())));
    signedOutError_->setText(error);
    signedOutError_->setVisible(!error.isEmpty());
    signIn_->setEnabled(!model_.accountBusy());

    // Setting the same text again would throw the cursor to the end in the middle of typing.
    if (address_->text() != text(model_.serverURL()))
        address_->setText(text(model_.serverURL()));
    address_->setEnabled(settings::addressEnabled(hasKey, waiting));

    // A frame rate that none of the entries offers leaves the choice empty.
    frameRate_->setCurrentIndex(frameRate_->findData(model_.fps()));
    size_->setCurrentIndex(size_->findData(text(rawValue(model_.sizeChoice()))));
    const bool custom = settings::customSizeRows(std::string(rawValue(model_.sizeChoice())));
    // setRowVisible() hides the row's label along with the field; hiding the field alone would
    // leave "Fit within" standing there.
    recordingRows_->setRowVisible(fitWithin_, custom);
    recordingRows_->setRowVisible(fitExplanation_, custom);
    // An absent limit compares as empty text, so the "any" placeholder shows.
    for (auto [field, value] : {std::pair{customWidth_, model_.customWidth()}, {customHeight_, model_.customHeight()}})
        if (field->text() != settings::limitFieldText(value))
            field->setText(settings::limitFieldText(value));
    // In an exclusive group the checked button ignores setChecked(false); it is cleared when
    // another one is checked. Going from ×1 to ×2, the first call has no effect and the second
    // moves the selection.
    for (size_t i = 0; i < times_.size(); ++i)
        times_[i]->setChecked(model_.customTimes() == int(i) + 1);
    captures_->setText(text(model_.previewSize()));
    detail_->setCurrentIndex(detail_->findData(text(rawValue(model_.detail()))));
    codec_->setCurrentIndex(codec_->findData(text(rawValue(model_.codec()))));
    estimate_->setText(text(model_.sizeEstimate()));
    countdown_->setChecked(model_.countdownOn());

    Updater* updater = model_.updater();
    updates_->setVisible(updater != nullptr);
    if (updater) {
        // With an updater but no framework the box shows unchecked.
        automatic_->setChecked(
            updater->frameworkUpdater() && updater->frameworkUpdater()->automaticallyChecksForUpdates());
        version_->setText("Version " + text(Updater::version()));
    }
    // Cleared before the signal below, so whatever its listeners do runs with the handlers working
    // normally.
    refreshing_ = false;

    // The model changes many times a second while a take runs; only a change of the rows shown or
    // of a text that wraps can change the form's height.
    const QString shape = QString::number(int(state)) + '|' + error + '|' + serverCheck_->text() + '|' +
        signedOutText_->text() + '|' + QString::number(custom) + '|' + QString::number(updater != nullptr) + '|' +
        estimate_->text();
    // A change to captures_ or the email alone leaves the summary equal, as neither label wraps,
    // and the form is not measured again for it.
    if (shape != shape_) {
        // Stored before the signal goes out, so a refresh() that a listener causes finds the
        // summary unchanged and does not emit again.
        shape_ = shape;
        emit heightMayHaveChanged();
    }
}

}  // namespace corvandel
