/*
 * Turns key presses grabbed on the X root window into posted actions. registerKey() stores the
 * action, has grab() translate key symbol and modifiers into key codes and masks, and keeps the
 * outcome as the registration's state. Presses come in through handleEvents() or drainQueued();
 * handle() strips the lock bits, finds a registration by mask and key code and posts a task that
 * looks the action up by id. A keyboard or modifier mapping change leads through regrabAll() back
 * into grab(), once readModifierMapping() has renewed the masks.
 */
#include "platform/x11/HotKeys.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>

#include <xcb/xcb_keysyms.h>

#include "core/Log.h"

namespace corvandel {

namespace {

const Logger& hotKeyLog()
{
    static const Logger logger("hotkeys");
    return logger;
}

// Pointer buttons and anything above the eight modifiers play no part in a combination.
constexpr std::uint16_t modifierBits = 0xff;

constexpr std::uint32_t keySymNumLock = 0xff7f;
constexpr std::uint32_t keySymAltL = 0xffe9;
constexpr std::uint32_t keySymAltR = 0xffea;
constexpr std::uint32_t keySymSuperL = 0xffeb;
constexpr std::uint32_t keySymSuperR = 0xffec;

// The key as its cap reads: letters in capitals, the keys with words on them by those words.
std::string keyName(std::uint32_t keySymbol)
{
    // The range is contiguous, so 0xffc2 gives 4 + 1, "F5".
    constexpr std::uint32_t keySymF1 = 0xffbe, keySymF35 = 0xffe0;
    if (keySymbol == ' ')
        return "Space";
    // Printable ASCII key symbols equal their character codes, so 0x72 ('r') becomes "R".
    if (keySymbol > ' ' && keySymbol < 0x7f)
        return std::string(1, static_cast<char>(std::toupper(static_cast<int>(keySymbol))));
    if (keySymbol >= keySymF1 && keySymbol <= keySymF35)
        return "F" + std::to_string(keySymbol - keySymF1 + 1);
    static const std::map<std::uint32_t, const char*> named = {{0xff08, "Backspace"}, {0xff09, "Tab"},
        {0xff0d, "Return"}, {0xff13, "Pause"}, {0xff1b, "Esc"}, {0xff50, "Home"}, {0xff51, "Left"}, {0xff52, "Up"},
        {0xff53, "Right"}, {0xff54, "Down"}, {0xff55, "Page Up"}, {0xff56, "Page Down"}, {0xff57, "End"},
        {0xff61, "Print"}, {0xff63, "Insert"}, {0xffff, "Delete"}};
    if (auto found = named.find(keySymbol); found != named.end())
        return found->second;
    // Two characters of prefix, up to eight digits and the terminator need 11 bytes.
    char symbol[16];
    std::snprintf(symbol, sizeof symbol, "0x%x", keySymbol);
    return symbol;
}

}  // namespace

// The order of the parts is fixed by these tests, not by the caller: alt | super with 0x72 gives
// "Alt+Super+R".
std::string shortcutName(std::uint32_t keySymbol, std::uint32_t modifiers)
{
    std::string text;
    if (modifiers & HotKeys::control)
        text += "Control+";
    if (modifiers & HotKeys::shift)
        text += "Shift+";
    if (modifiers & HotKeys::alt)
        text += "Alt+";
    if (modifiers & HotKeys::super)
        text += "Super+";
    return text + keyName(keySymbol);
}

UnavailableHotKeys::UnavailableHotKeys(std::string reason)
    : reason_(std::move(reason))
{ }

// The action is dropped unstored; ids still count up so that callers get distinct ones.
std::uint32_t UnavailableHotKeys::registerKey(std::uint32_t, std::uint32_t, Action)
{
    if (!told_) {
        told_ = true;
        hotKeyLog().error("global shortcuts are unavailable: %s", reason_.c_str());
    }
    return nextId_++;
}

void UnavailableHotKeys::unregister(std::uint32_t)
{ }

XcbHotKeys::XcbHotKeys(Post post, const std::string& display)
    : post_(std::move(post))
{
    connection_ = openConnection(display.empty() ? nullptr : display.c_str());
    // The null test has to come first, as the other two use the pointer. Throwing before symbols_
    // is allocated matters too: the destructor, which frees it, does not run for a half-built
    // object.
    if (!connection_ || xcb_connection_has_error(connection_.get()) || !defaultScreen(connection_.get()))
        throw std::runtime_error("no X display to take shortcuts from");
    root_ = defaultScreen(connection_.get())->root;
    // Needed before readModifierMapping(), which translates key codes through this table.
    symbols_ = xcb_key_symbols_alloc(connection_.get());
    readModifierMapping();
}

XcbHotKeys::~XcbHotKeys()
{
    *alive_ = false;
    for (auto& [id, registration] : registrations_)
        ungrab(registration);
    // xcb buffers requests, so the ungrabs are pushed out before the connection goes.
    xcb_flush(connection_.get());
    xcb_key_symbols_free(symbols_);
}

int XcbHotKeys::fileDescriptor() const
{
    return xcb_get_file_descriptor(connection_.get());
}

bool XcbHotKeys::isGrabbed(std::uint32_t id) const
{
    auto found = registrations_.find(id);
    return found != registrations_.end() && found->second.state == Registration::State::grabbed;
}

void XcbHotKeys::readModifierMapping()
{
    // Customary places of these modifiers, kept when the server gives no reply or no modifier key
    // carries the symbol.
    altMask_ = XCB_MOD_MASK_1;
    superMask_ = XCB_MOD_MASK_4;
    numLockMask_ = XCB_MOD_MASK_2;
    auto reply = xcbReply(
        xcb_get_modifier_mapping_reply(connection_.get(), xcb_get_modifier_mapping(connection_.get()), nullptr));
    if (!reply)
        return;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply.get());
    const int perModifier = reply->keycodes_per_modifier;
    bool sawAlt = false, sawSuper = false, sawNumLock = false;
    std::uint16_t alt = 0, super = 0, numLock = 0;
    for (int modifier = 0; modifier < 8; ++modifier) {
        for (int k = 0; k < perModifier; ++k) {
            // The reply is eight rows of perModifier codes: with 4 per row, modifier 3 (Mod1) has
            // entries 12 to 15 and the bit 1 << 3 = 8. Code 0 fills unused places.
            const xcb_keycode_t code = codes[modifier * perModifier + k];
            if (code == 0)
                continue;
            // A symbol may sit in a column other than the first, so four are tried.
            for (int column = 0; column < 4; ++column) {
                const std::uint32_t symbol = xcb_key_symbols_get_keysym(symbols_, code, column);
                const std::uint16_t bit = static_cast<std::uint16_t>(1u << modifier);
                // The first row with the symbol wins, so a Num Lock key listed under two modifiers
                // yields the lower bit.
                if (symbol == keySymNumLock && !sawNumLock)
                    numLock = bit, sawNumLock = true;
                if ((symbol == keySymAltL || symbol == keySymAltR) && !sawAlt)
                    alt = bit, sawAlt = true;
                if ((symbol == keySymSuperL || symbol == keySymSuperR) && !sawSuper)
                    super = bit, sawSuper = true;
            }
        }
    }
    if (sawAlt)
        altMask_ = alt;
    if (sawSuper)
        superMask_ = super;
    if (sawNumLock)
        numLockMask_ = numLock;
}

// Shift and Control have fixed bits; Alt and Super depend on the mapping read last, so a stored
// mask is stale after a mapping change until grab() computes it anew. With Mod1 and Mod4, alt |
// super gives 0x08 | 0x40 = 0x48.
std::uint16_t XcbHotKeys::maskFor(std::uint32_t modifiers) const
{
    std::uint16_t mask = 0;
    if (modifiers & shift)
        mask |= XCB_MOD_MASK_SHIFT;
    if (modifiers & control)
        mask |= XCB_MOD_MASK_CONTROL;
    if (modifiers & alt)
        mask |= altMask_;
    if (modifiers & super)
        mask |= superMask_;
    return mask;
}

void XcbHotKeys::grab(Registration& registration)
{
    using State = Registration::State;
    // The grabs still held are set aside for comparison; registration.variants stays empty unless
    // the whole new set succeeds.
    std::vector<Variant> before = std::move(registration.variants);
    registration.variants.clear();
    registration.mask = maskFor(registration.modifiers);
    registration.keyCodes.clear();
    // xcb returns a list ending in XCB_NO_SYMBOL that the caller frees, or null when no key has
    // the symbol.
    if (xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols_, registration.keySymbol)) {
        for (xcb_keycode_t* code = codes; *code != XCB_NO_SYMBOL; ++code) {
            if (std::find(registration.keyCodes.begin(), registration.keyCodes.end(), *code) ==
                registration.keyCodes.end())
                registration.keyCodes.push_back(*code);
        }
        std::free(codes);
    }
    if (registration.keyCodes.empty()) {
        release(before);
        // Logged on entering this state only, so further mapping changes without the key stay
        // quiet.
        if (registration.state != State::noKey)
            hotKeyLog().error("the shortcut %s has no key on this keyboard",
                shortcutName(registration.keySymbol, registration.modifiers).c_str());
        registration.state = State::noKey;
        return;
    }

    const auto contains = [](const std::vector<Variant>& variants, const Variant& variant) {
        return std::find(variants.begin(), variants.end(), variant) != variants.end();
    };
    // One key code normally yields four variants, two codes eight. Fewer remain if the mask
    // already contains a lock bit, since some combinations then coincide.
    std::vector<Variant> after;
    for (xcb_keycode_t code : registration.keyCodes) {
        for (std::uint16_t lock : lockVariants()) {
            const Variant variant{code, static_cast<std::uint16_t>(registration.mask | lock)};
            if (!contains(after, variant))
                after.push_back(variant);
        }
    }
    // A grab already held is kept: released and taken again, it would be free for a moment, and a
    // press then goes to whichever window has the focus. The server announces a mapping change
    // whenever the person types on another keyboard, just as the first key of a shortcut arrives.
    std::vector<xcb_void_cookie_t> cookies;
    for (const auto& [code, mask] : after) {
        // All requests go out before the first answer is awaited, so the waiting costs roughly one
        // round trip rather than one per variant.
        if (!contains(before, {code, mask}))
            cookies.push_back(xcb_grab_key_checked(
                connection_.get(), 1, root_, mask, code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    }
    bool refused = false;
    // No early exit after a refusal: each cookie still has its error collected and freed.
    for (xcb_void_cookie_t cookie : cookies) {
        // BadAccess: another client holds this combination.
        if (xcb_generic_error_t* error = xcb_request_check(connection_.get(), cookie)) {
            refused = true;
            std::free(error);
        }
    }
    if (!refused) {
        // Only now are the variants of the last mapping that are gone let go.
        std::vector<Variant> gone;
        for (const Variant& variant : before)
            if (!contains(after, variant))
                gone.push_back(variant);
        release(gone);
        registration.variants = std::move(after);
        registration.state = State::grabbed;
        return;
    }
    // The server refuses a grab another client holds and keeps that client's grab, so releasing
    // every variant frees only what this client got.
    before.insert(before.end(), after.begin(), after.end());
    release(before);
    registration.keyCodes.clear();
    // regrabAll() passes over this state, so a refused shortcut is not tried again.
    registration.state = State::refused;
    hotKeyLog().error("the shortcut %s is held by another program; it will not work here",
        shortcutName(registration.keySymbol, registration.modifiers).c_str());
}

// X matches a grab against the exact modifier state, so each lock combination needs its own. For
// mask 0x48 with Num Lock on Mod2 the grabs are 0x48, 0x4a, 0x58 and 0x5a.
std::vector<std::uint16_t> XcbHotKeys::lockVariants() const
{
    return {0, XCB_MOD_MASK_LOCK, numLockMask_, static_cast<std::uint16_t>(XCB_MOD_MASK_LOCK | numLockMask_)};
}

void XcbHotKeys::release(const std::vector<Variant>& variants)
{
    for (const auto& [code, mask] : variants) {
        // Only buffered here; the flush in the calling methods sends it.
        xcb_ungrab_key(connection_.get(), code, root_, mask);
        // Its release will not reach this client any more.
        held_.erase(code);
    }
}

void XcbHotKeys::ungrab(Registration& registration)
{
    release(registration.variants);
    registration.variants.clear();
    registration.keyCodes.clear();
}

std::uint32_t XcbHotKeys::registerKey(std::uint32_t keySymbol, std::uint32_t modifiers, Action action)
{
    const std::uint32_t id = nextId_++;
    actions_[id] = std::move(action);
    Registration registration;
    registration.keySymbol = keySymbol;
    registration.modifiers = modifiers;
    registration.state = Registration::State::grabbed;  // so that a missing key is reported once
    grab(registration);
    registrations_[id] = std::move(registration);
    xcb_flush(connection_.get());
    // grab() waits for answers, and presses read meanwhile sit in xcb's queue. This runs after the
    // registration is stored, so a press of the new shortcut is matched too.
    drainQueued();
    return id;
}

void XcbHotKeys::unregister(std::uint32_t id)
{
    auto found = registrations_.find(id);
    if (found != registrations_.end()) {
        // Refused and noKey registrations hold nothing at the server.
        if (found->second.state == Registration::State::grabbed)
            ungrab(found->second);
        registrations_.erase(found);
        xcb_flush(connection_.get());
    }
    // A task already posted for this id then finds no action and does nothing.
    actions_.erase(id);
}

void XcbHotKeys::regrabAll()
{
    using State = Registration::State;
    // Masks come first, since grab() builds its variants from them.
    readModifierMapping();
    for (auto& [id, registration] : registrations_) {
        if (registration.state != State::refused)
            grab(registration);
    }
    xcb_flush(connection_.get());
}

bool XcbHotKeys::handleEvents()
{
    xcb_generic_event_t* event = xcb_poll_for_event(connection_.get());
    while (event) {
        // One event of lookahead, needed to tell an auto-repeat from a real release.
        xcb_generic_event_t* next = xcb_poll_for_event(connection_.get());
        // The top bit marks events that came through SendEvent and is no part of the type.
        const std::uint8_t type = event->response_type & 0x7f;
        bool repeat = false;
        if (type == XCB_KEY_RELEASE && next && (next->response_type & 0x7f) == XCB_KEY_PRESS) {
            // The server repeats a held key as a release and a press with the same time stamp.
            auto* release = reinterpret_cast<xcb_key_release_event_t*>(event);
            auto* press = reinterpret_cast<xcb_key_press_event_t*>(next);
            repeat = release->detail == press->detail && release->time == press->time;
        }
        // Neither half reaches handle(), so held_ still contains the key and the shortcut does not
        // fire again.
        if (repeat) {
            std::free(event);
            std::free(next);
            event = xcb_poll_for_event(connection_.get());
            continue;
        }
        handle(event);
        std::free(event);
        event = next;
    }
    // A null event means either that nothing is waiting or that the connection is dead; this tells
    // them apart.
    if (xcb_connection_has_error(connection_.get())) {
        hotKeyLog().error("the connection to the X server for shortcuts broke");
        return false;
    }
    return true;
}

void XcbHotKeys::drainQueued()
{
    // Replies awaited here may have pulled events off the socket; the socket watcher will not see
    // them, so they are handled now.
    while (xcb_generic_event_t* event = xcb_poll_for_queued_event(connection_.get())) {
        handle(event);
        std::free(event);
    }
}

void XcbHotKeys::handle(xcb_generic_event_t* event)
{
    const std::uint8_t type = event->response_type & 0x7f;
    if (type == XCB_MAPPING_NOTIFY) {
        auto* mapping = reinterpret_cast<xcb_mapping_notify_event_t*>(event);
        // The remaining kind concerns pointer buttons, which no shortcut uses.
        if (mapping->request == XCB_MAPPING_KEYBOARD || mapping->request == XCB_MAPPING_MODIFIER) {
            // The symbol table must be current before regrabAll() looks up codes in it.
            xcb_refresh_keyboard_mapping(symbols_, mapping);
            regrabAll();
        }
        return;
    }
    if (type == XCB_KEY_RELEASE) {
        held_.erase(reinterpret_cast<xcb_key_release_event_t*>(event)->detail);
        return;
    }
    if (type != XCB_KEY_PRESS)
        return;
    auto* press = reinterpret_cast<xcb_key_press_event_t*>(event);
    // Leaves a value comparable with registration.mask: Alt+Super with Caps Lock and Num Lock on
    // may arrive as 0x5a and becomes 0x48.
    const std::uint16_t state =
        static_cast<std::uint16_t>(press->state & modifierBits & ~(XCB_MOD_MASK_LOCK | numLockMask_));
    if (!held_.insert(press->detail).second)
        return;  // a repeat of a key that is still down
    // Walks in id order and stops at the first match: of two registrations for the same
    // combination, the lower id fires.
    for (const auto& [id, registration] : registrations_) {
        if (registration.state != Registration::State::grabbed || registration.mask != state)
            continue;
        if (std::find(registration.keyCodes.begin(), registration.keyCodes.end(), press->detail) ==
            registration.keyCodes.end())
            continue;
        // The task may run after this object is gone. The weak pointer expires together with
        // alive_, so the check has to come before actions_ is touched.
        std::weak_ptr<bool> alive = alive_;
        post_([this, alive, id = id] {
            if (alive.expired())
                return;
            auto action = actions_.find(id);
            if (action != actions_.end() && action->second) {
                Action copy = action->second;  // the action may unregister itself
                copy();
            }
        });
        return;
    }
}

}  // namespace corvandel
