// Settings: defaults, stored kinds, migrations, write-through of every field, the corrupt file,
// settings kept in memory without a home folder, the derived size texts and the token kept only
// with its label.

#include <QObject>

#include "ModelFixture.h"
#include "app/model/SettingsStore.h"
#include "core/Bitrate.h"
#include "core/Log.h"

#include <map>
#include <optional>
#include <set>

namespace corvandel::testing {
namespace {

// A start without a settings file must not write its defaults out. Only the sizePolicy mark is
// stored, so a default changed later still reaches everyone who never chose a value.
TEST_F(ModelTest, EmptyDefaults)
{
    AppModel::Dependencies d = dependencies();
    // The fixture sets an address of its own; without one the model has to find the default
    // itself.
    d.bundledServerURL.reset();  // the build's value, empty by default
    AppModel& model = makeModel(std::move(d));
    EXPECT_EQ(model.mode(), CaptureMode::screen);
    EXPECT_EQ(model.sizeChoice(), SizeChoice::fhd);
    EXPECT_EQ(model.customWidth(), 1280);
    EXPECT_EQ(model.customHeight(), std::nullopt);
    EXPECT_EQ(model.customTimes(), 2);
    EXPECT_EQ(model.detail(), Detail::balanced);
    EXPECT_EQ(model.fps(), 30);
    EXPECT_EQ(model.codec(), VideoCodec::h264);
    EXPECT_TRUE(model.microphoneOn());
    EXPECT_TRUE(model.systemAudioOn());
    EXPECT_FALSE(model.cameraOn());
    EXPECT_TRUE(model.countdownOn());
    EXPECT_EQ(model.serverURL(), AppModel::bundledServerURL());
    EXPECT_EQ(model.key(), "");
    EXPECT_FALSE(model.configured());
    EXPECT_EQ(model.phase(), AppModel::Phase::ready());
    EXPECT_EQ(storedSettings(), nlohmann::json({{"sizePolicy", 2}}));
}

TEST(BundledServerURLTest, EmptyOrUnderscoredMeansLoopback)
{
    EXPECT_EQ(AppModel::bundledServerURL(""), "http://127.0.0.1:47180");
    // A placeholder that the build did not replace counts as empty, or it would be used as a
    // server address.
    EXPECT_EQ(AppModel::bundledServerURL("__CORVANDEL_SERVER_URL__"), "http://127.0.0.1:47180");
    EXPECT_EQ(AppModel::bundledServerURL("https://corvandel.example"), "https://corvandel.example");
}

// A launcher names the service it started in the environment: the program uses it while the person
// has stored no address of their own, and the build's value otherwise.
TEST_F(ModelTest, TheEnvironmentNamesTheDefaultServerAddress)
{
    ::unsetenv(AppModel::serverURLVariable);
    // Read while the variable is unset, so that it holds the build's value and not one inherited
    // from the shell that runs the tests.
    const std::string built = AppModel::bundledServerURL();
    struct Case {
        std::optional<std::string> named;  // the environment variable; unset when nothing
        nlohmann::json stored;
        std::string expected;
    };
    // A stored address wins over the variable, and the variable wins over the build's value. An
    // empty variable or an unreplaced placeholder counts as unset.
    const Case cases[] = {
        {"http://127.0.0.1:47181", nlohmann::json::object(), "http://127.0.0.1:47181"},
        {"http://127.0.0.1:47181", {{"serverURL", "https://mine.example"}}, "https://mine.example"},
        {std::nullopt, nlohmann::json::object(), built},
        {"", nlohmann::json::object(), built},
        {"__CORVANDEL_SERVER_URL__", nlohmann::json::object(), built},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.named.value_or("(unset)") + " with " + c.stored.dump());
        if (c.named)
            ::setenv(AppModel::serverURLVariable, c.named->c_str(), 1);
        else
            ::unsetenv(AppModel::serverURLVariable);
        writeSettings(c.stored);
        AppModel::Dependencies d = dependencies();
        // The fixture's own address would otherwise hide the one under test.
        d.bundledServerURL.reset();
        EXPECT_EQ(makeModel(std::move(d)).serverURL(), c.expected);
        // A missing key reads as null on both sides, so one comparison covers a stored address
        // that stays and a default that must not appear in the file.
        EXPECT_EQ(storedSettings().value("serverURL", nlohmann::json()), c.stored.value("serverURL", nlohmann::json()))
            << "the default is never stored";
    }
    ::unsetenv(AppModel::serverURLVariable);
}

// sizePolicy tells under which rules the size was stored. Below 2, or when it is missing, a stored
// "native" turns into "fhd" and is rewritten, while any other size stays. With 2 already there,
// "native" is the person's own choice and is kept.
TEST_F(ModelTest, SizeChoiceMigrations)
{
    struct Case {
        nlohmann::json stored;
        SizeChoice expected;
        nlohmann::json storedSizeAfter;  // null: absent
    };
    // quality2 is an older key, read only when size is missing or not understood. "HD" is not a
    // known name because case counts, so "720p" decides and gives hd, yet the stored "HD" is left
    // alone. A number such as 3 falls back to fhd and also stays in the file.
    const Case cases[] = {
        {{{"size", "native"}}, SizeChoice::fhd, "fhd"},
        {{{"size", "native"}, {"sizePolicy", 0}}, SizeChoice::fhd, "fhd"},
        {{{"size", "native"}, {"sizePolicy", 1}}, SizeChoice::fhd, "fhd"},
        {{{"size", "native"}, {"sizePolicy", 2}}, SizeChoice::native, "native"},
        {{{"size", "qhd"}, {"sizePolicy", 0}}, SizeChoice::qhd, "qhd"},
        {{{"quality2", "720p"}}, SizeChoice::hd, nullptr},
        {{{"quality2", "1080p"}}, SizeChoice::fhd, nullptr},
        {{{"size", "HD"}, {"quality2", "720p"}}, SizeChoice::hd, "HD"},
        {{{"size", 3}}, SizeChoice::fhd, 3},
    };
    for (const auto& c : cases) {
        writeSettings(c.stored);
        AppModel& model = makeModel();
        EXPECT_EQ(model.sizeChoice(), c.expected) << c.stored;
        const auto stored = storedSettings();
        EXPECT_EQ(stored.value("sizePolicy", 0), 2) << c.stored;
        // The object is const, and operator[] on a const json needs the key to exist, hence the
        // check with contains first.
        EXPECT_EQ(stored.contains("size") ? stored["size"] : nlohmann::json(), c.storedSizeAfter) << c.stored;
        model_.reset();
        std::filesystem::remove(settingsFile());
    }
}

// A bad value must cost only its own setting: the getter gives the default and the file keeps what
// it had.
TEST_F(ModelTest, StoredValuesOfTheWrongKindOrOutOfRangeFallBack)
{
    struct Case {
        nlohmann::json stored;
        std::function<void(AppModel&)> check;
    };
    // Numbers are judged by value, not by how they are written: 60.0 is whole and is taken as 60,
    // while 24.5 and the text "24" give the default 30. Names must match exactly, so "HEVC" and
    // "Area" fall back. For customHeight the default is no height at all, so -1 and 1e12 both read
    // as nothing.
    const Case cases[] = {
        {{{"codec", "h264"}}, [](AppModel& m) { EXPECT_EQ(m.codec(), VideoCodec::h264); }},
        {{{"codec", "hevc"}}, [](AppModel& m) { EXPECT_EQ(m.codec(), VideoCodec::hevc); }},
        {{{"codec", ""}}, [](AppModel& m) { EXPECT_EQ(m.codec(), VideoCodec::h264); }},
        {{{"codec", "HEVC"}}, [](AppModel& m) { EXPECT_EQ(m.codec(), VideoCodec::h264); }},
        {{{"codec", 265}}, [](AppModel& m) { EXPECT_EQ(m.codec(), VideoCodec::h264); }},
        {{{"fps", 24}}, [](AppModel& m) { EXPECT_EQ(m.fps(), 24); }},
        {{{"fps", 60.0}}, [](AppModel& m) { EXPECT_EQ(m.fps(), 60); }},
        {{{"fps", 24.5}}, [](AppModel& m) { EXPECT_EQ(m.fps(), 30); }},
        {{{"fps", "24"}}, [](AppModel& m) { EXPECT_EQ(m.fps(), 30); }},
        {{{"fps", 0}}, [](AppModel& m) { EXPECT_EQ(m.fps(), 30); }},
        {{{"fps", -5}}, [](AppModel& m) { EXPECT_EQ(m.fps(), 30); }},
        {{{"fps", 100000}}, [](AppModel& m) { EXPECT_EQ(m.fps(), 30); }},
        {{{"customWidth", 0}}, [](AppModel& m) { EXPECT_EQ(m.customWidth(), 1280); }},
        {{{"customWidth", 800}, {"customHeight", 600}},
            [](AppModel& m) {
                EXPECT_EQ(m.customWidth(), 800);
                EXPECT_EQ(m.customHeight(), 600);
            }},
        {{{"customHeight", -1}}, [](AppModel& m) { EXPECT_EQ(m.customHeight(), std::nullopt); }},
        {{{"customHeight", 1e12}}, [](AppModel& m) { EXPECT_EQ(m.customHeight(), std::nullopt); }},
        {{{"customTimes", 9}}, [](AppModel& m) { EXPECT_EQ(m.customTimes(), 2); }},
        {{{"customTimes", 3}}, [](AppModel& m) { EXPECT_EQ(m.customTimes(), 3); }},
        {{{"mic", "yes"}, {"sound", 0}, {"countdown", false}},
            [](AppModel& m) {
                EXPECT_TRUE(m.microphoneOn());
                EXPECT_TRUE(m.systemAudioOn());
                EXPECT_FALSE(m.countdownOn());
            }},
        {{{"mode", "area"}, {"detail", "sharp"}},
            [](AppModel& m) {
                EXPECT_EQ(m.mode(), CaptureMode::area);
                EXPECT_EQ(m.detail(), Detail::sharp);
            }},
        {{{"mode", "Area"}, {"detail", ""}},
            [](AppModel& m) {
                EXPECT_EQ(m.mode(), CaptureMode::screen);
                EXPECT_EQ(m.detail(), Detail::balanced);
            }},
        {{{"micID", "mic-2"}, {"cameraID", 7}, {"serverURL", "http://svc.test:8080/base"}},
            [](AppModel& m) {
                EXPECT_EQ(m.microphoneID(), "mic-2");
                EXPECT_EQ(m.cameraID(), std::nullopt);
                EXPECT_EQ(m.serverURL(), "http://svc.test:8080/base");
            }},
    };
    for (const auto& c : cases) {
        writeSettings(c.stored);
        SCOPED_TRACE(c.stored.dump());
        AppModel& model = makeModel();
        c.check(model);
        // Nothing read at start is written back.
        auto stored = storedSettings();
        // The start adds this mark itself, so it is taken out before the file is compared with
        // what the test wrote.
        stored.erase("sizePolicy");
        EXPECT_EQ(stored, c.stored);
        model_.reset();
        std::filesystem::remove(settingsFile());
    }
}

// A setter does not compare with the current value first: writing the same value again still
// stores it and still signals. Each write must give exactly one whole-model signal, one signal of
// its own and one for the derived texts.
TEST_F(ModelTest, EveryWriteNotifiesAndPersistsAlsoWhenUnchanged)
{
    AppModel& model = makeModel();
    struct Case {
        const char* name;
        std::function<void()> write;
        const char* key;
        nlohmann::json stored;  // null: the key is absent
        void (AppModel::*signal)();
    };
    // Many of these write the value the model already has, such as fps 30. Setting nothing removes
    // the key instead of storing null. The last two go through the property system as QML does,
    // where the size is a text and a custom width of 0 stands for nothing.
    const Case cases[] = {
        {"mode", [&] { model.setMode(CaptureMode::screen); }, "mode", "screen", &AppModel::modeChanged},
        {"size", [&] { model.setSizeChoice(SizeChoice::fhd); }, "size", "fhd", &AppModel::sizeChoiceChanged},
        {"customWidth", [&] { model.setCustomWidth(1280); }, "customWidth", 1280, &AppModel::customWidthChanged},
        {"customWidth nothing", [&] { model.setCustomWidth(std::nullopt); }, "customWidth", nullptr,
            &AppModel::customWidthChanged},
        {"customHeight", [&] { model.setCustomHeight(720); }, "customHeight", 720, &AppModel::customHeightChanged},
        {"customHeight nothing", [&] { model.setCustomHeight(std::nullopt); }, "customHeight", nullptr,
            &AppModel::customHeightChanged},
        {"customTimes", [&] { model.setCustomTimes(2); }, "customTimes", 2, &AppModel::customTimesChanged},
        {"detail", [&] { model.setDetail(Detail::balanced); }, "detail", "balanced", &AppModel::detailChanged},
        {"fps", [&] { model.setFps(30); }, "fps", 30, &AppModel::fpsChanged},
        {"codec", [&] { model.setCodec(VideoCodec::hevc); }, "codec", "hevc", &AppModel::codecChanged},
        {"mic", [&] { model.setMicrophoneOn(true); }, "mic", true, &AppModel::microphoneOnChanged},
        {"micID", [&] { model.setMicrophoneID("m1"); }, "micID", "m1", &AppModel::microphoneIDChanged},
        {"micID nothing", [&] { model.setMicrophoneID(std::nullopt); }, "micID", nullptr,
            &AppModel::microphoneIDChanged},
        {"sound", [&] { model.setSystemAudioOn(true); }, "sound", true, &AppModel::systemAudioOnChanged},
        {"cameraID", [&] { model.setCameraID("c1"); }, "cameraID", "c1", &AppModel::cameraIDChanged},
        {"countdown", [&] { model.setCountdownOn(true); }, "countdown", true, &AppModel::countdownOnChanged},
        {"serverURL", [&] { model.setServerURL("http://127.0.0.1:9"); }, "serverURL", "http://127.0.0.1:9",
            &AppModel::serverURLChanged},
        {"accountEmail", [&] { model.setAccountEmail("a@b.c"); }, "accountEmail", "a@b.c",
            &AppModel::accountEmailChanged},
        {"accountEmail nothing", [&] { model.setAccountEmail(std::nullopt); }, "accountEmail", nullptr,
            &AppModel::accountEmailChanged},
        {"QML size text", [&] { model.setProperty("sizeChoice", "hd"); }, "size", "hd", &AppModel::sizeChoiceChanged},
        {"QML custom width 0 is nothing", [&] { model.setProperty("customWidth", 0); }, "customWidth", nullptr,
            &AppModel::customWidthChanged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first round may change the value, as hevc does; the second surely repeats it.
        for (int round = 0; round < 2; ++round) {
            // With the file gone, the key can be found afterwards only if this very write stored
            // it.
            std::filesystem::remove(settingsFile());
            int before = 0, own = 0, derived = 0;
            auto a = QObject::connect(&model, &AppModel::changed, [&] {
                // Checked inside the handler, because the counts alone would not show which signal
                // came first.
                EXPECT_EQ(own, 0) << "the whole-model signal comes first";
                before += 1;
            });
            auto b = QObject::connect(&model, c.signal, [&] { own += 1; });
            auto e = QObject::connect(&model, &AppModel::derivedChanged, [&] { derived += 1; });
            c.write();
            // The handlers hold references to this round's counters, so they must be disconnected
            // before those go out of scope.
            QObject::disconnect(a);
            QObject::disconnect(b);
            QObject::disconnect(e);
            EXPECT_EQ(before, 1);
            EXPECT_EQ(own, 1);
            EXPECT_EQ(derived, 1);
            const auto stored = storedSettings();
            EXPECT_EQ(stored.contains(c.key) ? stored[c.key] : nlohmann::json(), c.stored);
        }
    }
}

// The bubble hears of a device only while the camera is on. Changing the device while on repeats
// the call with the new one, and switching off still passes the last device.
TEST_F(ModelTest, CameraFollowsItsSwitchAndDevice)
{
    AppModel& model = makeModel();
    model.setCameraID("cam-a");
    EXPECT_TRUE(bubble_.calls.empty()) << "while off the device is only stored";
    model.setCameraOn(true);
    model.setCameraID("cam-b");
    model.setCameraOn(false);
    const std::vector<std::pair<bool, std::optional<std::string>>> expected = {
        {true, "cam-a"}, {true, "cam-b"}, {false, "cam-b"}};
    EXPECT_EQ(bubble_.calls, expected);
    // The switch itself is not stored, so each start begins with the camera off, whatever device
    // is remembered.
    EXPECT_FALSE(storedSettings().contains("cameraOn"));
}

// Mend: a second unreadable file set aside within the same second replaced the first one's copy
// (names are to the second). Each now keeps a name of its own.
TEST_F(ModelTest, CorruptSettingsFileIsKeptAsideNotOverwritten)
{
    std::filesystem::create_directories(settingsFile().parent_path());
    // An object cut short, a number beyond the range of a double, and an array cut short: each
    // must make the store set the file aside.
    const std::vector<std::string> texts = {"{\"fps\": 24,", "{\"fps\": 1e400}", "[1, 2"};
    for (const std::string& text : texts) {
        std::ofstream(settingsFile()) << text;
        // Constructing the store is enough to move the file away; it lives for one round, so the
        // next text meets a fresh store.
        SettingsStore store(settingsFile());
        EXPECT_TRUE(store.unreadable());
        EXPECT_FALSE(std::filesystem::exists(settingsFile()));
    }
    // The same text as the first one on purpose: two files with equal content must both survive.
    std::ofstream(settingsFile()) << "{\"fps\": 24,";
    AppModel& model = makeModel();
    EXPECT_EQ(model.fps(), 30);
    // A multiset, because a plain set would merge the two equal texts and hide a lost copy.
    std::multiset<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(settingsFile().parent_path()))
        if (entry.path().filename().string().find(".corrupt-") != std::string::npos) {
            std::ifstream in(entry.path());
            kept.insert(std::string(std::istreambuf_iterator<char>(in), {}));
        }
    std::multiset<std::string> expected(texts.begin(), texts.end());
    expected.insert("{\"fps\": 24,");
    EXPECT_EQ(kept, expected);
    // After a corrupt start the model must still be able to write a new file in the old place.
    model.setFps(60);
    EXPECT_EQ(storedSettings().value("fps", 0), 60);
}

TEST_F(ModelTest, WithoutAHomeFolderSettingsLiveInMemoryOnly)
{
    // Without a home a shared folder would hold the file, where another user could put a server
    // address of their own.
    std::map<std::string, std::optional<std::string>> saved;
    // An optional tells an unset variable from an empty one, so that the end of the test can
    // restore either exactly.
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "TMPDIR"}) {
        const char* value = std::getenv(name);
        saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    ::unsetenv("HOME");
    ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
    ::setenv("TMPDIR", folder_.path().c_str(), 1);
    std::vector<std::string> logged;
    // The observer refers to a local vector, so it has to be removed before this test returns.
    Log::setObserver([&logged](const std::string& category, LogLevel, const std::string& message) {
        if (category == "model")
            logged.push_back(message);
    });

    EXPECT_EQ(SettingsStore::defaultPath(), std::filesystem::path());
    AppModel::Dependencies d = dependencies();
    // An empty path is how the store is told to keep its values in memory.
    d.settingsFile.clear();
    AppModel& model = makeModel(d);
    EXPECT_EQ(model.serverURL(), "http://127.0.0.1:9");
    // Setters and getters work as usual without a file; only writable() tells the difference.
    model.setServerURL("http://127.0.0.1:10");
    model.setFps(60);
    EXPECT_EQ(model.settings().text("serverURL"), "http://127.0.0.1:10");
    EXPECT_EQ(model.settings().integer("fps"), 60);
    EXPECT_FALSE(model.settings().writable());
    EXPECT_NE(std::find(logged.begin(), logged.end(),
                  "no home folder: settings are kept in memory only and are gone when Corvandel ends"),
        logged.end());
    // TMPDIR points into this folder, so a fallback to the temporary folder would leave its file
    // where this walk finds it.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_.path())) {
        EXPECT_NE(entry.path().filename(), "defaults.json") << entry.path();
        EXPECT_NE(entry.path().filename(), "Brimwell") << entry.path();
    }
    // XDG_CONFIG_HOME holds a relative path, which must be ignored; using it would create this
    // folder in the working directory.
    EXPECT_FALSE(std::filesystem::exists("relative"));

    Log::setObserver({});
    // The environment belongs to the whole process, so later tests would otherwise run without a
    // home. A failed EXPECT above does not leave the test, so this is still reached.
    for (const auto& [name, value] : saved) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
}

// A token is kept only together with its account label. Alone it is deleted from the keychain, not
// merely ignored, and the second half shows that the label is what makes the difference.
TEST_F(ModelTest, TokenWithoutItsLabelIsDeletedAtStart)
{
    keychain_->secret = "left-over";
    AppModel& model = makeModel();
    EXPECT_EQ(model.key(), "");
    EXPECT_EQ(keychain_->secret, "");
    EXPECT_FALSE(model.configured());

    // The first model is dropped before the secret changes, so that only the second start sees the
    // new token.
    model_.reset();
    keychain_->secret = "kept";
    writeSettings({{"accountEmail", "me@example.com"}});
    AppModel& signedIn = makeModel();
    EXPECT_EQ(signedIn.key(), "kept");
    EXPECT_TRUE(signedIn.configured());
}

// A start whose own log lines are kept.
class ModelStartTest : public ModelTest {
protected:
    // Listens from construction until the queued start tasks have run, then removes the observer,
    // which refers to the caller's vector. Lines are appended, so the caller passes a fresh vector
    // for each start.
    AppModel& makeModelTelling(std::vector<std::string>& logged)
    {
        Log::setObserver([&logged](const std::string& category, LogLevel, const std::string& message) {
            if (category == "model")
                logged.push_back(message);
        });
        AppModel& model = makeModel();
        Log::setObserver({});
        return model;
    }
};

// The label lost with a settings file that could not be read is unknown, not absent: the sign-in
// stays, its label shows as "—" and is stored, so that the next start keeps the sign-in too.
TEST_F(ModelStartTest, ASettingsFileThatCannotBeReadKeepsTheSignIn)
{
    // The reason stands in two log lines, the one about the file set aside and the one about the
    // label, so each case names it once.
    struct Case {
        std::string name;
        std::string text;  // "<folder>": a folder in the file's place
        std::string why;
    };
    // The cut-off text is 24 bytes long, so the parser reports its end at byte 25. The third case
    // has a readable label beside the huge number, but a file that fails as a whole gives no value
    // at all.
    const std::vector<Case> cases = {
        {"truncated", R"({"accountEmail": "me@exa)", "is not valid JSON (at byte 25)"},
        {"a folder", "<folder>", "is a folder"},
        {"a number too large to read", R"({"fps": 1e400, "accountEmail": "me@example.com"})",
            "holds a number too large to read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the files set aside by the case before, along with the settings file.
        std::filesystem::remove_all(settingsFile().parent_path());
        std::filesystem::create_directories(settingsFile().parent_path());
        // The folder is not empty, so it can be set aside only by moving it, not by a plain
        // remove.
        if (c.text == "<folder>")
            std::filesystem::create_directories(settingsFile() / "inside");
        else
            std::ofstream(settingsFile()) << c.text;
        keychain_->secret = "token-1";
        std::vector<std::string> logged;
        AppModel& model = makeModelTelling(logged);
        EXPECT_EQ(model.key(), "token-1");
        EXPECT_TRUE(model.configured());
        EXPECT_EQ(keychain_->secret, "token-1");
        EXPECT_EQ(model.accountEmail(), std::optional<std::string>("—"));
        // The label is written to a new file at once. If it were held in memory only, the next
        // start would find a token without a label and delete it.
        EXPECT_EQ(storedSettings().value("accountEmail", ""), "—");
        const std::string aside = "settings file " + settingsFile().string() + " " + c.why + "; kept as ";
        // What follows "kept as" is a name that depends on the time, so only the beginning of the
        // line is compared. Exactly one such line may appear.
        EXPECT_EQ(std::count_if(
                      logged.begin(), logged.end(), [&](const std::string& line) { return line.rfind(aside, 0) == 0; }),
            1)
            << ::testing::PrintToString(logged);
        EXPECT_NE(std::find(logged.begin(), logged.end(),
                      "still signed in: the account label was lost with the settings file, which " + c.why +
                          "; it shows as \"—\" until the next sign-in or account check"),
            logged.end())
            << ::testing::PrintToString(logged);
        model_.reset();

        // The next start reads the new file: the sign-in stays.
        AppModel& again = makeModel();
        EXPECT_EQ(again.key(), "token-1");
        EXPECT_EQ(again.accountEmail(), std::optional<std::string>("—"));
        model_.reset();
    }
}

// Only a token of a bearer token's form goes into requests; anything else read from the keyring
// counts as signed out, says why in one line (never the token) and shows the signed-out notice.
TEST_F(ModelStartTest, AKeyringTokenOfNoUsableFormCountsAsSignedOut)
{
    struct Case {
        std::string token;
        std::string why;
    };
    // The order of the checks shows in the reasons. The bytes \xff\xfe are outside ASCII as well,
    // yet are reported as not UTF-8, and a line break is named before the general rule on
    // characters. 1 << 20 is 1048576, far over the limit of 4096.
    const std::vector<Case> cases = {
        {"cvd_abc\r\nx-evil: 1", "it holds a line break"},
        {std::string(1 << 20, 'a'), "it is 1048576 bytes long, more than 4096"},
        {"cvd_\xff\xfe", "it is not UTF-8 text"},
        {"cvd_tökén", "it holds a character outside ASCII"},
        {"cvd abc", "it holds a character a token cannot have"},
    };
    // Written once for all cases, since these starts leave the label where it is.
    writeSettings({{"accountEmail", "me@example.com"}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        keychain_->secret = c.token;
        std::vector<std::string> logged;
        AppModel& model = makeModelTelling(logged);
        EXPECT_EQ(model.key(), "");
        EXPECT_FALSE(model.configured());
        EXPECT_EQ(model.message(),
            std::optional<std::string>(
                "Corvandel signed you out. Sign in again in Settings — recordings wait until you do."));
        // The whole log is compared, so a second line, or one that quotes the token, would fail
        // the test.
        EXPECT_EQ(logged,
            std::vector<std::string>({"the account token in the keyring is not usable: " + c.why +
                "; Corvandel counts as signed out until the next sign-in"}));
        EXPECT_EQ(keychain_->secret, c.token) << "left for the next sign-in to replace";
        EXPECT_EQ(storedSettings().value("accountEmail", ""), "me@example.com");
        model_.reset();
    }
}

// Mend: a label stored as another kind than text read as no label at all, and the start deleted
// the token. Such a label is unknown, as one lost with an unreadable file: the sign-in stays. A
// null is no label.
TEST_F(ModelStartTest, AnAccountLabelOfAnotherKindKeepsTheSignIn)
{
    struct Case {
        nlohmann::json label;
        bool signedIn;
    };
    // A number, a boolean, an object and an array all prove that some label was stored, so the
    // token stays. Only null counts as no label, and then the token goes.
    const std::vector<Case> cases = {{5, true}, {true, true}, {nlohmann::json::object(), true},
        {nlohmann::json::array({"a"}), true}, {nullptr, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label.dump());
        writeSettings({{"accountEmail", c.label}, {"countdown", false}});
        keychain_->secret = "token-1";
        std::vector<std::string> logged;
        AppModel& model = makeModelTelling(logged);
        EXPECT_EQ(model.configured(), c.signedIn);
        EXPECT_EQ(keychain_->secret, c.signedIn ? "token-1" : "");
        // The two outcomes have different log lines, and the one that fits must appear exactly
        // once.
        const std::string told = c.signedIn
            ? "still signed in: the account label stored in the settings file is not text; it shows as \"—\" until "
              "the next sign-in or account check"
            : "deleted the stored account token: no account label is stored with it";
        EXPECT_EQ(std::count(logged.begin(), logged.end(), told), 1) << ::testing::PrintToString(logged);
        if (c.signedIn) {
            EXPECT_EQ(model.accountEmail(), std::optional<std::string>("—"));
            EXPECT_EQ(storedSettings().value("accountEmail", ""), "—");
            // The default passed here is true, so false can come only from the stored file. It
            // shows that a single bad value does not make the store set the whole file aside.
            EXPECT_EQ(storedSettings().value("countdown", true), false) << "the rest of the file is kept";
        }
        model_.reset();
    }
}

// Mend: the notice of a start that signed the person out was cleared at once by the start's own
// refresh of displays and devices, and never shown.
TEST_F(ModelStartTest, TheSignedOutNoticeOutlastsTheStartsRefresh)
{
    writeSettings({{"accountEmail", "me@example.com"}});
    // A token with a line break is refused at the start, which is what raises the notice.
    keychain_->secret = "cvd_abc\r\nx-evil: 1";
    AppModel::Dependencies d = dependencies();
    // The fixture turns this refresh off, and without it nothing would try to clear the notice.
    d.refreshAtStart = true;
    AppModel& model = makeModel(std::move(d));
    runBackground();
    // An ASSERT, since the check of the message proves nothing unless the refresh has really
    // finished.
    ASSERT_FALSE(model.displays().empty()) << "the refresh ran";
    EXPECT_EQ(model.message(),
        std::optional<std::string>(
            "Corvandel signed you out. Sign in again in Settings — recordings wait until you do."));
}

// The label and the token are both in place, so a normal start would be signed in. An empty key
// shows that the keychain was not read.
TEST_F(ModelTest, SnapshotModelTouchesNoKeychainAndNeverStartsItsQueue)
{
    keychain_->secret = "secret";
    writeSettings({{"accountEmail", "me@example.com"}});
    AppModel::Dependencies d = AppModel::snapshotDependencies(folder_.path() / "snap");
    d.settingsFile = settingsFile();
    d.mainExecutor = clock_;
    // Replaces the snapshot's hooks with the fixture's, so that a send, if the queue made one,
    // would be caught by sender_.
    d.queueHooks = dependencies().queueHooks;
    AppModel& model = makeModel(std::move(d));
    EXPECT_EQ(model.key(), "");
    // Submitting is allowed, but the job only waits: the queue was never started, and running the
    // executor sends nothing.
    model.queue().submit(UploadJob::Create{"rec_AAAAAAAAAAAAAAAAAAAA", "t", 2, 2, "avc1.640028", 30});
    clock_->runReady();
    EXPECT_TRUE(sender_.all().empty());
    EXPECT_EQ(keychain_->secret, "secret");
}

TEST_F(ModelTest, PreviewSizeAndEstimate)
{
    // 3024×1964 pixels at scale 2 are 1512×982 points, which is also the size that half gives.
    const Display retina = testDisplay(1, {0, 0, 3024, 1964}, 2.0, true);
    struct Case {
        const char* name;
        std::vector<Display> displays;
        SizeChoice choice;
        std::string expected;
    };
    // The size choice limits the height and the width follows: 3024 × 1080 / 1964 is about 1662.9,
    // shown as 1662, and 3024 × 720 / 1964 gives 1108. A limit above the source does not enlarge
    // it, so uhd shows the screen's own size with the remark. The last case lists the primary
    // display second, so its position must not matter.
    const Case cases[] = {
        {"1512×982 pt at ×2, fhd", {retina}, SizeChoice::fhd, "1662 × 1080"},
        {"native gives no remark", {retina}, SizeChoice::native, "3024 × 1964"},
        {"4K is this screen's own size", {retina}, SizeChoice::uhd, "3024 × 1964 — this screen's own size"},
        {"half", {retina}, SizeChoice::half, "1512 × 982"},
        {"no display: 1920×1080 pt at ×2", {}, SizeChoice::fhd, "1920 × 1080"},
        {"the primary display counts", {testDisplay(2, {3024, 0, 1280, 720}, 1.0), retina}, SizeChoice::hd,
            "1108 × 720"},
    };
    AppModel& model = makeModel();
    for (const auto& c : cases) {
        model.setDisplays(c.displays);
        model.setSizeChoice(c.choice);
        EXPECT_EQ(model.previewSize(), c.expected) << c.name;
    }

    model.setDisplays({retina});
    model.setSizeChoice(SizeChoice::fhd);
    model.setFps(30);
    model.setDetail(Detail::balanced);
    model.setCodec(VideoCodec::h264);
    // The estimate uses the scaled size, 1662 × 1080, not the screen's pixels. With sound on,
    // 128,000 bits per second of audio are added; with both sources off, none.
    const auto video = Bitrate::automatic(1662 * 1080, 30, Detail::balanced, VideoCodec::h264);
    EXPECT_EQ(model.sizeEstimate(), Bitrate::estimate(video, 128'000));
    model.setMicrophoneOn(false);
    model.setSystemAudioOn(false);
    EXPECT_EQ(model.sizeEstimate(), Bitrate::estimate(video, 0));
    // QML reads the same text through the property.
    EXPECT_EQ(model.property("previewSize").toString().toStdString(), "1662 × 1080");
}

TEST_F(ModelTest, AreaPreviewOnADisplayWithoutScaleUsesTwo)
{
    keychain_->secret = "token";
    // The countdown is on, so choosing an area stops at the countdown and can be cancelled before
    // a recorder starts. The picked area still counts for the preview.
    writeSettings({{"accountEmail", "me@example.com"}, {"countdown", true}});
    AppModel& model = makeModel();
    // A scale of 0 would give an empty picture, so 2 is used in its place: 400×300 points become
    // 800×600 pixels.
    const Display odd = testDisplay(1, {0, 0, 1000, 800}, 0.0, true);
    service_->displays = {odd};
    pickers_.area = std::make_pair(odd, PointRect{10, 10, 400, 300});
    model.choose(CaptureMode::area);
    clock_->runReady();
    model.cancelCountdown();
    model.setSizeChoice(SizeChoice::native);
    EXPECT_EQ(model.previewSize(), "800 × 600");
}

// The remark names what the next take records: the screen, or the window or area last picked.
TEST_F(ModelTest, TheOwnSizeRemarkNamesWhatIsRecorded)
{
    keychain_->secret = "token";
    writeSettings({{"accountEmail", "me@example.com"}, {"countdown", true}});
    AppModel& model = makeModel();
    const Display screen = testDisplay(1, {0, 0, 1280, 720}, 1.0, true);
    service_->displays = {screen};
    model.refreshSources();
    clock_->runReady();
    // A limit of 1080 lies above the height of every source in this test, so none is scaled down
    // and each gets the remark.
    model.setSizeChoice(SizeChoice::fhd);
    EXPECT_EQ(model.previewSize(), "1280 × 720 — this screen's own size");

    struct Case {
        const char* name;
        CaptureMode mode;
        std::string expected;
    };
    CaptureWindow window;
    window.id = 7;
    window.frame = {100, 100, 640, 480};
    pickers_.window = window;
    // The display has scale 1, so 490×350 points are the same number of pixels.
    pickers_.area = std::make_pair(screen, PointRect{10, 10, 490, 350});
    const Case cases[] = {
        {"a window", CaptureMode::window, "640 × 480 — this window's own size"},
        {"an area", CaptureMode::area, "490 × 350 — this area's own size"},
        {"the screen again", CaptureMode::screen, "1280 × 720 — this screen's own size"},
    };
    // Each round picks its source and cancels during the countdown, so nothing is recorded. The
    // last round shows that choosing the screen replaces the area picked before.
    for (const Case& c : cases) {
        model.choose(c.mode);
        clock_->runReady();
        model.cancelCountdown();
        EXPECT_EQ(model.previewSize(), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace corvandel::testing
