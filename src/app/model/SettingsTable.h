#pragma once
// The one declarative table of the recording and account settings: key, stored kind, default and
// the values allowed. A stored value that is absent, of the wrong kind or not allowed reads as the
// default; nothing is written back. The migration of the size choice is a named function of its own.
//
// Threads: the model's thread.

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/FrameSize.h"

namespace corvandel {

class SettingsStore;

namespace settings {

enum class Kind { text, integer, boolean };

struct Setting {
    std::string_view key;
    Kind kind;
    nlohmann::json fallback;                            // null: the field holds nothing
    std::function<bool(const nlohmann::json&)> allows;  // empty: every value of the kind
};

inline constexpr std::string_view mode = "mode";
inline constexpr std::string_view size = "size";
inline constexpr std::string_view sizePolicy = "sizePolicy";
inline constexpr std::string_view quality2 = "quality2";
inline constexpr std::string_view customWidth = "customWidth";
inline constexpr std::string_view customHeight = "customHeight";
inline constexpr std::string_view customTimes = "customTimes";
inline constexpr std::string_view detail = "detail";
inline constexpr std::string_view fps = "fps";
inline constexpr std::string_view codec = "codec";
inline constexpr std::string_view microphone = "mic";
inline constexpr std::string_view microphoneID = "micID";
inline constexpr std::string_view sound = "sound";
inline constexpr std::string_view cameraID = "cameraID";
inline constexpr std::string_view countdown = "countdown";
inline constexpr std::string_view serverURL = "serverURL";
inline constexpr std::string_view accountEmail = "accountEmail";

// Bounds that keep absurd stored numbers away from the recorder.
inline constexpr int maxCustomSidePixels = 16384;
inline constexpr int maxCustomTimes = 3;
inline constexpr int maxFps = 240;

// Every setting the model reads at start but the size choice and the server address, whose
// defaults are not constant.
const std::vector<Setting>& table();
const Setting& find(std::string_view key);

// The stored value when it is of the setting's kind and allowed; else the default (null = nothing).
nlohmann::json read(const SettingsStore& store, std::string_view key);

// Reads and migrates the stored size choice (run once at every start): writes 2 under
// "sizePolicy"; an old "native" from before policy 2 becomes "fhd" (written); an absent or unknown
// "size" falls back on the older "quality2" ("720p" → hd, else fhd) without writing "size".
SizeChoice migrateSizeChoice(SettingsStore& store);

}  // namespace settings
}  // namespace corvandel
