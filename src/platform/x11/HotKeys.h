#pragma once
// System-wide keyboard shortcuts: a registry of key and modifier combinations, each with an action
// that runs on the main thread whenever the person presses it, whichever program is in front.
//
// Ids start at 1 and are never reused. A combination that the system refuses (another program holds
// it) still gets an id and keeps its action, but never fires; one warning is logged for it.
//
// Threads: every function is called on the main thread. Actions never run inside the event
// handling: they are handed to the `Post` function, which runs them later on the main thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/x11/XcbSupport.h"

typedef struct _XCBKeySymbols xcb_key_symbols_t;

namespace corvandel {

class HotKeys {
public:
    using Action = std::function<void()>;
    // Runs a task later on the main thread, after the current event has been handled.
    using Post = std::function<void(std::function<void()>)>;

    enum Modifier : std::uint32_t { shift = 1u << 0, control = 1u << 1, alt = 1u << 2, super = 1u << 3 };

    virtual ~HotKeys() = default;
    // `keySymbol` is an X key symbol (XK_1, XK_r, XK_Escape); `modifiers` a set of Modifier bits.
    virtual std::uint32_t registerKey(std::uint32_t keySymbol, std::uint32_t modifiers, Action action) = 0;
    // Removes the registration and its action; an unknown id is ignored.
    virtual void unregister(std::uint32_t id) = 0;
};

// The combination as a person types it: "Alt+Super+R", "Esc", "Control+F5"; a key without a name
// of its own by its key symbol ("0x1008ff11").
std::string shortcutName(std::uint32_t keySymbol, std::uint32_t modifiers);

// Used where no X server can be reached: every registration gets an id and never fires; the reason is
// logged once.
class UnavailableHotKeys : public HotKeys {
public:
    explicit UnavailableHotKeys(std::string reason);
    std::uint32_t registerKey(std::uint32_t keySymbol, std::uint32_t modifiers, Action action) override;
    void unregister(std::uint32_t id) override;

private:
    std::string reason_;
    std::uint32_t nextId_ = 1;
    bool told_ = false;
};

// Key grabs on the root window of the X server over a connection of its own. Each combination is
// grabbed four times, with and without Caps Lock and Num Lock, so that those locks never stop it.
// Key codes are looked up from key symbols and grabbed again when the keyboard mapping changes;
// what stays the same stays grabbed meanwhile, so that no press is lost and no other client can
// take the combination. A key held down fires once, however often the server repeats it.
//
// The owner watches fileDescriptor() for reading and then calls handleEvents().
class XcbHotKeys : public HotKeys {
public:
    // Connects to `display` ($DISPLAY when empty); throws std::runtime_error when it cannot.
    explicit XcbHotKeys(Post post, const std::string& display = {});
    ~XcbHotKeys() override;
    XcbHotKeys(const XcbHotKeys&) = delete;
    XcbHotKeys& operator=(const XcbHotKeys&) = delete;

    std::uint32_t registerKey(std::uint32_t keySymbol, std::uint32_t modifiers, Action action) override;
    void unregister(std::uint32_t id) override;

    int fileDescriptor() const;
    // Reads every event that has arrived and posts the actions of pressed combinations. False once
    // the connection is broken (the X server went away): stop watching the descriptor then.
    bool handleEvents();
    // Whether the server accepted the id's combination (false for refused and unknown ids).
    bool isGrabbed(std::uint32_t id) const;

private:
    // A key code with a full X modifier mask, lock bits included: one grab at the server.
    using Variant = std::pair<xcb_keycode_t, std::uint16_t>;
    struct Registration {
        std::uint32_t keySymbol = 0;
        std::uint32_t modifiers = 0;
        // grabbed: the server gave us every variant. refused: another client holds it; it stays so.
        // noKey: no key carries the symbol yet; a later keyboard mapping may bring one.
        enum class State { grabbed, refused, noKey } state = State::noKey;
        std::vector<xcb_keycode_t> keyCodes;  // what is grabbed now
        std::uint16_t mask = 0;               // the X modifier mask, without the lock bits
        std::vector<Variant> variants;        // every grab held now
    };

    void readModifierMapping();
    std::uint16_t maskFor(std::uint32_t modifiers) const;
    // Grabs every variant of the current mapping before it releases those of the last one that
    // are gone; on refusal releases all it got, and logs why it has no grab.
    void grab(Registration& registration);
    void ungrab(Registration& registration);
    void release(const std::vector<Variant>& variants);
    std::vector<std::uint16_t> lockVariants() const;
    void regrabAll();
    void handle(xcb_generic_event_t* event);
    void drainQueued();

    Post post_;
    XcbConnection connection_;
    xcb_window_t root_ = 0;
    xcb_key_symbols_t* symbols_ = nullptr;
    std::uint16_t altMask_ = 0;
    std::uint16_t superMask_ = 0;
    std::uint16_t numLockMask_ = 0;

    std::uint32_t nextId_ = 1;
    std::map<std::uint32_t, Action> actions_;
    std::map<std::uint32_t, Registration> registrations_;
    std::set<xcb_keycode_t> held_;  // grabbed keys that are down now, for auto-repeat
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace corvandel
