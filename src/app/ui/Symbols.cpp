/*
 * Holds a fixed table of symbol names and their icon code points, and turns a name into text by
 * searching it. The text shows the intended icon only when drawn with the Material Icons font.
 */
#include "app/ui/Symbols.h"

namespace corvandel {

// Built once, on the first call, and constant after that; the entries' views point at string
// literals, so they stay valid for the whole run.
const std::vector<SymbolEntry>& symbolTable()
{
    static const std::vector<SymbolEntry> table = {
        // capture modes
        {"display", "desktop_windows", 0xe30c},
        {"macwindow", "web_asset", 0xe069},
        {"rectangle.dashed", "crop_free", 0xe3c2},
        // sources
        {"mic.fill", "mic", 0xe029},
        {"mic.slash", "mic_off", 0xe02b},
        {"speaker.wave.2.fill", "volume_up", 0xe050},
        {"speaker.slash", "volume_off", 0xe04f},
        {"video.fill", "videocam", 0xe04b},
        {"video", "videocam_off", 0xe04c},
        // ready bar
        {"slider.horizontal.3", "tune", 0xe429},
        {"rectangle.stack", "video_library", 0xe04a},
        {"chevron.down", "expand_more", 0xe5cf},
        {"checkmark", "check", 0xe5ca},
        {"xmark", "close", 0xe5cd},
        // recording bar
        {"play.fill", "play_arrow", 0xe037},
        {"pause.fill", "pause", 0xe034},
        {"arrow.counterclockwise", "replay", 0xe042},
        {"trash", "delete", 0xe872},
        // upload badge and cards
        {"checkmark.icloud.fill", "cloud_done", 0xe2bf},
        {"icloud.and.arrow.up", "cloud_upload", 0xe2c3},
        {"icloud.slash", "cloud_off", 0xe2c1},
        {"record.circle", "radio_button_checked", 0xe837},
        {"arrow.down.circle", "arrow_circle_down", 0xf181},
        {"arrow.triangle.2.circlepath", "sync", 0xe627},
        {"arrow.up.forward.square", "open_in_new", 0xe89e},
        {"checkmark.circle", "check_circle_outline", 0xe92d},
        {"exclamationmark.triangle", "warning_amber", 0xf083},
        {"gearshape.2", "settings", 0xe8b8},
        {"link", "link", 0xe157},
    };
    return table;
}

QString symbolGlyph(std::string_view name)
{
    // Whole names are compared, case included, so "video" (camera off) and "video.fill" (camera
    // on) stay apart.
    for (const SymbolEntry& entry : symbolTable())
        if (entry.name == name) {
            const char32_t codePoint = entry.codePoint;
            // Every code point in the table is below 0x10000, so the text is one QChar long:
            // "xmark" gives U+E5CD.
            return QString::fromUcs4(&codePoint, 1);
        }
    return {};
}

}  // namespace corvandel
