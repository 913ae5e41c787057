// The numbers the interface writes (cards, badge, clocks, size texts, the settings estimate) read
// the same under a locale whose decimal mark is a comma: a point, and no grouping.

#include <QLabel>
#include <QLocale>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <clocale>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>

#include "app/AppModel.h"
#include "app/ui/ViewRules.h"
#include "app/ui/cards/CardRules.h"
#include "app/ui/settings/SettingsView.h"

using namespace corvandel;

namespace {

// The whole process under de_DE.UTF-8, as a person's session with LANG=de_DE.UTF-8 has it (Qt
// itself calls setlocale(LC_ALL, "") at start), until the scope ends.
class GermanLocale {
public:
    // The current C locale and Qt default are saved before the body changes either. The name is
    // copied into a string because setlocale returns a pointer to storage that a later call may
    // overwrite.
    GermanLocale()
        : previous_(std::setlocale(LC_ALL, nullptr))
        , previousQt_(QLocale())
    {
        // setlocale returns null and changes nothing when the system lacks the locale, which
        // leaves active false. Qt carries its own German data, so the next line works either way
        // and active speaks for the C library alone.
        active = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    }
    // Both settings are process-wide, so leaving them German would leak into tests that run later.
    ~GermanLocale()
    {
        std::setlocale(LC_ALL, previous_.c_str());
        QLocale::setDefault(previousQt_);
    }

    bool active = false;

private:
    std::string previous_;
    QLocale previousQt_;
};

}  // namespace

TEST(NumbersUnderACommaLocale, EveryTextKeepsThePoint)
{
    // Declaration order matters: locals are destroyed in reverse, so the locale is restored first,
    // then the view goes before the model it was built on, and the folder is removed last.
    QTemporaryDir folder;
    auto dependencies = AppModel::snapshotDependencies(folder.path().toStdString());
    dependencies.settingsFile = folder.filePath("defaults.json").toStdString();
    AppModel model(dependencies);
    model.setSystemAudioOn(true);
    SettingsView settings(model);

    GermanLocale german;
    // A failed assertion leaves the test at once, but the destructor of german still restores the
    // locale.
    ASSERT_TRUE(german.active) << "the de_DE.UTF-8 locale is missing (scripts/install-deps.sh generates it)";
    char probe[16];
    // Shows that the comma is really in force; without this, the checks below could pass under a
    // locale that already writes points.
    std::snprintf(probe, sizeof probe, "%.1f", 9.0);
    ASSERT_STREQ(probe, "9,0") << "printf itself follows the comma locale";

    const CardRules cards;
    const ViewRules rules;
    const QVariantMap uploads{{"kind", "uploads"}, {"jobs", 12}, {"bytes", 9'400'000}};
    const QVariantMap recording{{"kind", "recording"}};
    const QVariantMap downloading{{"kind", "downloading"}, {"fraction", 0.42}};
    // The badge turns 590,000 bytes a second into bits, 4.72 million, and shows 4.7 Mb/s. Its
    // sizes count a megabyte as 1,000,000 bytes, so 18,000,000 reads 18.0, while the quit card
    // divides by 1,048,576. The recording clock drops fractions, so 134.9 stays 02:14, and it adds
    // hours when needed: 36,125 seconds is 10:02:05.
    const struct {
        const char* what;
        QString text;
        QString expected;
    } cases[] = {
        {"quit card, waiting uploads", cards.quitDetail(uploads, 0).left(22), "9.0 MB has not reached"},
        {"quit card, open take", cards.quitDetail(recording, 3725.4).left(16), "1:02:05 so far. "},
        {"badge, live", rules.uploadBadge(0, 0, 0, true, 590'000, 34).value("detail").toString(), "34 up · 4.7 Mb/s"},
        {"badge, offline", rules.uploadBadge(46, 900'000, 18'000'000, false, 0, 34).value("detail").toString(),
            "18.0 MB to send"},
        {"recording clock", rules.clock(134.9), "02:14"},
        {"recording clock, hours", rules.clock(36125), "10:02:05"},
        {"done card length", cards.shortClock(3725.4), "62:05"},
        {"download", cards.updateDetail(downloading), "42% — Corvandel reopens once it is installed."},
        {"display size", rules.displaySizeText(1512, 982), "1512×982"},
        {"options label", rules.optionsLabel("fhd", 30), "1080p · 30"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.text.toStdString(), c.expected.toStdString()) << c.what;

    // The settings form as the person reads it, redrawn under the comma locale.
    settings.refresh();
    // The label is found by its object name, which must match the one the view sets.
    const QString estimate = settings.findChild<QLabel*>("estimate")->text();
    // The figures are left open and only their form is fixed: a comma or a grouping mark anywhere
    // would break the anchored pattern.
    EXPECT_TRUE(QRegularExpression(R"(^About \d+\.\d MB per minute · \d+\.\d+ GB per hour \(up to \d+\.\d+ GB/h\)$)")
                    .match(estimate)
                    .hasMatch())
        << estimate.toStdString();
    const QString captures = settings.findChild<QLabel*>("captures")->text();
    // Digits must run from the start up to the multiplication sign, so a grouped width such as
    // 1.512 fails.
    EXPECT_TRUE(QRegularExpression(R"(^\d+ × \d+)").match(captures).hasMatch()) << captures.toStdString();
}
