// The shortcut registry on a private X server: ids, grabs with the lock keys, a combination that
// another client holds, held keys, and a keyboard mapping that changes under the registry.

#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include "Process.h"
#include "core/Log.h"
#include "platform/x11/HotKeys.h"
#include "platform/x11/XcbSupport.h"

namespace corvandel {
namespace {

using testing::runProcess;
using testing::XvfbScreen;

class HotKeysOnX : public ::testing::Test {
protected:
    void SetUp() override
    {
        Log::setObserver([this](const std::string& category, LogLevel level, const std::string& message) {
            if (category == "hotkeys" && level >= LogLevel::error)
                warnings_.push_back(message);
        });
        hotKeys_ = std::make_unique<XcbHotKeys>(
            [this](std::function<void()> task) { posted_.push_back(std::move(task)); }, screen_.display());
    }
    void TearDown() override { Log::setObserver({}); }

    void press(const std::string& combination)
    {
        auto result = runProcess({"xdotool", "key", combination}, {{"DISPLAY", screen_.display()}});
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    }
    void x(const std::vector<std::string>& arguments)
    {
        auto result = runProcess(arguments, {{"DISPLAY", screen_.display()}});
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    }

    // Handles events until `done` holds (or twenty seconds pass). Posted actions run only after
    // handleEvents() has returned, as the main loop would run them.
    bool pumpUntil(const std::function<bool()>& done)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            pollfd watch{hotKeys_->fileDescriptor(), POLLIN, 0};
            ::poll(&watch, 1, 20);
            hotKeys_->handleEvents();
            runPosted();
        }
        return true;
    }
    void runPosted()
    {
        auto tasks = std::move(posted_);
        posted_.clear();
        for (auto& task : tasks)
            task();
    }
    std::function<void()> count(int& counter)
    {
        return [&counter] { ++counter; };
    }

    XvfbScreen screen_{800, 600};
    std::unique_ptr<XcbHotKeys> hotKeys_;
    std::vector<std::function<void()>> posted_;
    std::vector<std::string> warnings_;
};

constexpr std::uint32_t altSuper = HotKeys::alt | HotKeys::super;

TEST_F(HotKeysOnX, idsCountUpAndAreNeverReused)
{
    int fired = 0;
    const std::vector<std::uint32_t> keys = {XK_1, XK_2, XK_3, XK_r, XK_p, XK_Escape};
    std::vector<std::uint32_t> ids;
    for (std::uint32_t key : keys)
        ids.push_back(hotKeys_->registerKey(key, key == XK_Escape ? 0 : altSuper, count(fired)));
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6}));
    for (std::uint32_t id : ids)
        EXPECT_TRUE(hotKeys_->isGrabbed(id)) << id;
    hotKeys_->unregister(6);
    EXPECT_FALSE(hotKeys_->isGrabbed(6));
    EXPECT_EQ(hotKeys_->registerKey(XK_Escape, 0, count(fired)), 7u);
    hotKeys_->unregister(42);  // unknown: ignored
    EXPECT_TRUE(warnings_.empty());
}

TEST_F(HotKeysOnX, aPressRunsItsActionOnceAfterTheEventIsHandledWhateverTheLockKeys)
{
    int one = 0, two = 0;
    hotKeys_->registerKey(XK_1, altSuper, count(one));
    hotKeys_->registerKey(XK_2, altSuper, count(two));

    press("alt+super+1");
    ASSERT_TRUE(pumpUntil([&] { return one == 1; }));
    EXPECT_EQ(two, 0);

    // Caps Lock and Num Lock on: the combination still fires.
    press("Caps_Lock");
    press("Num_Lock");
    press("alt+super+2");
    ASSERT_TRUE(pumpUntil([&] { return two == 1; }));
    press("alt+super+1");
    ASSERT_TRUE(pumpUntil([&] { return one == 2; }));

    // Without the modifiers the key is not ours.
    press("1");
    press("super+1");
    press("alt+super+2");
    ASSERT_TRUE(pumpUntil([&] { return two == 2; }));
    EXPECT_EQ(one, 2);

    // Handling alone runs nothing: actions wait for the main loop.
    press("alt+super+1");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (posted_.empty() && std::chrono::steady_clock::now() < deadline) {
        pollfd watch{hotKeys_->fileDescriptor(), POLLIN, 0};
        ::poll(&watch, 1, 20);
        hotKeys_->handleEvents();
    }
    EXPECT_EQ(one, 2);
    runPosted();
    EXPECT_EQ(one, 3);
}

// A second client of the same server, as another program would be.
struct OtherClient {
    explicit OtherClient(const std::string& display)
        : connection(openConnection(display.c_str()).release())
        , symbols(xcb_key_symbols_alloc(connection))
    {
        root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    }
    ~OtherClient()
    {
        xcb_key_symbols_free(symbols);
        xcb_disconnect(connection);
    }
    // Grabs Alt(Mod1)+Super(Mod4)+key without lock variants; true when the server accepted it.
    bool grab(std::uint32_t keySymbol)
    {
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, keySymbol);
        const xcb_keycode_t code = codes[0];
        std::free(codes);
        auto cookie = xcb_grab_key_checked(
            connection, 1, root, XCB_MOD_MASK_1 | XCB_MOD_MASK_4, code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        xcb_generic_error_t* error = xcb_request_check(connection, cookie);
        std::free(error);
        return error == nullptr;
    }
    // Tries Alt+Super on a key code and lets it go again at once.
    bool canGrabCode(xcb_keycode_t code)
    {
        const std::uint16_t mask = XCB_MOD_MASK_1 | XCB_MOD_MASK_4;
        auto cookie = xcb_grab_key_checked(connection, 1, root, mask, code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        xcb_generic_error_t* error = xcb_request_check(connection, cookie);
        std::free(error);
        if (error == nullptr)
            xcb_ungrab_key(connection, code, root, mask);
        xcb_flush(connection);
        return error == nullptr;
    }
    xcb_keycode_t codeOf(std::uint32_t keySymbol)
    {
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, keySymbol);
        const xcb_keycode_t code = codes[0];
        std::free(codes);
        return code;
    }
    // Puts `keySymbol` on `code` and waits until the server has done it (and so has sent every
    // client its mapping change).
    void map(xcb_keycode_t code, xcb_keysym_t keySymbol)
    {
        xcb_change_keyboard_mapping(connection, 1, code, 1, &keySymbol);
        std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    }
    xcb_connection_t* connection;
    xcb_key_symbols_t* symbols;
    xcb_window_t root = 0;
};

TEST_F(HotKeysOnX, aCombinationAnotherProgramHoldsGetsAnIdButNeverFiresAndIsReportedOnce)
{
    OtherClient other(screen_.display());
    ASSERT_TRUE(other.grab(XK_2));

    int one = 0, two = 0;
    EXPECT_EQ(hotKeys_->registerKey(XK_1, altSuper, count(one)), 1u);
    EXPECT_EQ(hotKeys_->registerKey(XK_2, altSuper, count(two)), 2u);
    EXPECT_TRUE(hotKeys_->isGrabbed(1));
    EXPECT_FALSE(hotKeys_->isGrabbed(2));
    ASSERT_EQ(warnings_.size(), 1u);
    EXPECT_EQ(warnings_[0], "the shortcut Alt+Super+2 is held by another program; it will not work here");

    press("alt+super+2");
    press("alt+super+1");  // events arrive in order: once this one fires, the first had its chance
    ASSERT_TRUE(pumpUntil([&] { return one == 1; }));
    EXPECT_EQ(two, 0);

    // The refusal left the other program's grab alone.
    OtherClient third(screen_.display());
    EXPECT_FALSE(third.grab(XK_2));
    hotKeys_->unregister(2);
    EXPECT_EQ(warnings_.size(), 1u);
}

TEST_F(HotKeysOnX, anUnregisteredCombinationGoesBackToOtherPrograms)
{
    int esc = 0, one = 0;
    const std::uint32_t id = hotKeys_->registerKey(XK_1, altSuper, count(esc));
    hotKeys_->registerKey(XK_3, altSuper, count(one));
    OtherClient other(screen_.display());
    EXPECT_FALSE(other.grab(XK_1));
    hotKeys_->unregister(id);
    EXPECT_TRUE(other.grab(XK_1));

    press("alt+super+1");
    press("alt+super+3");
    ASSERT_TRUE(pumpUntil([&] { return one == 1; }));
    EXPECT_EQ(esc, 0);
}

TEST_F(HotKeysOnX, aHeldKeyFiresOnceHoweverLongTheServerRepeatsIt)
{
    int fired = 0, control = 0;
    hotKeys_->registerKey(XK_r, altSuper, count(fired));
    hotKeys_->registerKey(XK_p, altSuper, count(control));
    x({"xset", "r", "rate", "100", "50"});  // repeat after 100 ms, 50 a second
    x({"xdotool", "keydown", "alt+super+r", "sleep", "0.6", "keyup", "r", "keyup", "alt+super"});
    press("alt+super+p");
    ASSERT_TRUE(pumpUntil([&] { return control == 1; }));
    EXPECT_EQ(fired, 1);
}

TEST_F(HotKeysOnX, aKeyboardMappingChangeMovesTheGrabToTheNewKey)
{
    int fired = 0;
    // F20 is on no key of a fresh server: the registration waits for a key.
    hotKeys_->registerKey(XK_F20, altSuper, count(fired));
    EXPECT_FALSE(hotKeys_->isGrabbed(1));
    x({"xmodmap", "-e", "keycode 200 = F20"});
    ASSERT_TRUE(pumpUntil([&] { return hotKeys_->isGrabbed(1); }));
    press("alt+super+F20");
    EXPECT_TRUE(pumpUntil([&] { return fired == 1; }));

    // Moved to another key: the old key is released, the new one grabbed.
    x({"xmodmap", "-e", "keycode 200 = F19", "-e", "keycode 201 = F20"});
    OtherClient other(screen_.display());
    ASSERT_TRUE(pumpUntil([&] { return !other.canGrabCode(201); }));
    EXPECT_TRUE(other.canGrabCode(200));
    press("alt+super+F20");
    EXPECT_TRUE(pumpUntil([&] { return fired == 2; }));
}

// Mend: every keyboard mapping change released all grabs and took them again, so for a moment each
// combination was free: a press then went to the window in front, and another program could take
// the combination for good. The server announces such a change whenever the person types on
// another keyboard, just as the first key of a shortcut arrives. A key that stays where it was is
// never let go.
TEST_F(HotKeysOnX, aKeyboardMappingChangeNeverLetsGoOfAShortcutWhoseKeyStays)
{
    int fired = 0;
    const std::uint32_t id = hotKeys_->registerKey(XK_1, altSuper, count(fired));
    hotKeys_->registerKey(XK_r, altSuper, count(fired));

    // Another program tries to take Alt+Super+1 all the while.
    std::atomic<bool> stop = false;
    std::atomic<int> taken = 0, tries = 0;
    std::thread rival([&] {
        OtherClient other(screen_.display());
        const xcb_keycode_t code = other.codeOf(XK_1);
        while (!stop) {
            taken += other.canGrabCode(code);
            ++tries;
        }
    });
    OtherClient changer(screen_.display());
    for (int change = 0; change < 100; ++change) {
        changer.map(200, change % 2 ? XK_F18 : XK_F19);
        // The change is on the registry's connection now: handled at once.
        pollfd watch{hotKeys_->fileDescriptor(), POLLIN, 0};
        ASSERT_EQ(::poll(&watch, 1, 20'000), 1);
        hotKeys_->handleEvents();
    }
    stop = true;
    rival.join();
    EXPECT_GT(tries, 0);
    EXPECT_EQ(taken, 0) << "of " << tries << " tries";
    EXPECT_TRUE(hotKeys_->isGrabbed(id));
    EXPECT_EQ(warnings_, std::vector<std::string>());

    press("alt+super+1");
    EXPECT_TRUE(pumpUntil([&] { return fired == 1; }));
}

}  // namespace
}  // namespace corvandel
