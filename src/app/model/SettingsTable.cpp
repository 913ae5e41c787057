/*
 * Turns the raw values of a SettingsStore into ones the model can use. read() finds the key's row
 * in table(), asks the store for that row's kind and applies its check, giving the row's default
 * when either yields nothing usable. migrateSizeChoice() stands apart, since its result depends on
 * several keys and it writes to the store.
 */
#include "app/model/SettingsTable.h"

#include <stdexcept>
#include <string>

#include "app/capture/CaptureTarget.h"
#include "app/model/SettingsStore.h"

namespace corvandel::settings {

namespace {

// Both bounds are allowed. read() hands a check only values fetched under the row's kind, so the
// get meets an integer.
std::function<bool(const nlohmann::json&)> integerWithin(std::int64_t low, std::int64_t high)
{
    return [low, high](const nlohmann::json& value) {
        const auto number = value.get<std::int64_t>();
        return number >= low && number <= high;
    };
}

// Allows the texts that `parse` accepts; the parsed value is dropped, and read() still returns the
// raw text.
template <class Parse> std::function<bool(const nlohmann::json&)> rawTextOf(Parse parse)
{
    return [parse](const nlohmann::json& value) { return parse(value.get<std::string>()).has_value(); };
}

}  // namespace

const std::vector<Setting>& table()
{
    static const std::vector<Setting> settings = {
        {mode, Kind::text, "screen", rawTextOf(captureModeFromRaw)},
        {customWidth, Kind::integer, 1280, integerWithin(1, maxCustomSidePixels)},
        {customHeight, Kind::integer, nullptr, integerWithin(1, maxCustomSidePixels)},
        {customTimes, Kind::integer, 2, integerWithin(1, maxCustomTimes)},
        {detail, Kind::text, "balanced", rawTextOf(detailFromRaw)},
        {fps, Kind::integer, 30, integerWithin(1, maxFps)},
        // H.264 unless HEVC was chosen: with the software encoders here HEVC takes about three times
        // the CPU for worse pictures at its rate, and browsers without a hardware decoder cannot
        // play it. Exactly "hevc" keeps a person's choice.
        {codec, Kind::text, "h264", [](const nlohmann::json& value) { return value == "hevc"; }},
        {microphone, Kind::boolean, true, {}},
        {microphoneID, Kind::text, nullptr, {}},
        {sound, Kind::boolean, true, {}},
        {cameraID, Kind::text, nullptr, {}},
        {countdown, Kind::boolean, true, {}},
        {accountEmail, Kind::text, nullptr, {}},
    };
    return settings;
}

const Setting& find(std::string_view key)
{
    for (const auto& setting : table())
        if (setting.key == key)
            return setting;
    // A key without a row, such as size or serverURL, is an error of the caller and not of the
    // file.
    throw std::logic_error("no setting " + std::string(key));
}

nlohmann::json read(const SettingsStore& store, std::string_view key)
{
    const Setting& setting = find(key);
    nlohmann::json value;
    switch (setting.kind) {
    case Kind::text:
        if (auto text = store.text(key))
            value = *text;
        break;
    case Kind::integer:
        if (auto number = store.integer(key))
            value = *number;
        break;
    case Kind::boolean:
        if (auto flag = store.boolean(key))
            value = *flag;
        break;
    }
    // Null is tested first, so a check never sees it. A stored fps of 500 fails 1 to 240 and reads
    // as 30.
    if (value.is_null() || (setting.allows && !setting.allows(value)))
        return setting.fallback;
    return value;
}

SizeChoice migrateSizeChoice(SettingsStore& store)
{
    // Read before the 2 is written, or an old "native" would pass for a current one below.
    const std::int64_t storedPolicy = store.integer(sizePolicy).value_or(0);
    store.set(sizePolicy, 2);

    if (const auto raw = store.text(size)) {
        if (const auto choice = sizeChoiceFromRaw(*raw)) {
            if (*choice != SizeChoice::native)
                return *choice;
            // A missing policy counts as 0 and so as old. A "native" stored after this start meets
            // policy 2 next time and stays.
            if (storedPolicy <= 1) {
                store.set(size, "fhd");
                return SizeChoice::fhd;
            }
            return SizeChoice::native;
        }
    }
    return store.text(quality2) == std::optional<std::string>("720p") ? SizeChoice::hd : SizeChoice::fhd;
}

}  // namespace corvandel::settings
