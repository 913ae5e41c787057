// The names shortcuts are logged by: as a person types them.
#include "platform/x11/HotKeys.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>

namespace corvandel {
namespace {

TEST(ShortcutName, ReadsAsThePersonTypesIt)
{
    struct Case {
        std::uint32_t keySymbol;
        std::uint32_t modifiers;
        std::string name;
    };
    const std::uint32_t altSuper = HotKeys::alt | HotKeys::super;
    for (const Case& c : {
             Case{XK_r, altSuper, "Alt+Super+R"}, Case{XK_R, altSuper, "Alt+Super+R"},
             Case{XK_1, altSuper, "Alt+Super+1"}, Case{XK_Escape, 0, "Esc"}, Case{XK_F20, altSuper, "Alt+Super+F20"},
             Case{XK_space, HotKeys::control | HotKeys::shift, "Control+Shift+Space"},
             Case{XK_slash, HotKeys::super, "Super+/"},
             Case{0x1008ff11, 0, "0x1008ff11"},  // a media key: no name of its own here
         })
        EXPECT_EQ(shortcutName(c.keySymbol, c.modifiers), c.name) << c.name;
}

}  // namespace
}  // namespace corvandel
