/*
 * Loads one JSON object into memory, answers the typed getters from that copy, and writes the
 * whole object out again after each set(). A file that fails to load goes through setAside(), and
 * whether that works decides writable_, which save() checks before it touches the disk. With an
 * empty path or a failed move, changes still apply in memory.
 */
#include "app/model/SettingsStore.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <system_error>

#include "app/model/ModelLog.h"
#include "core/OwnFiles.h"

namespace corvandel {

namespace {

std::string timestampForFileName()
{
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    // UTC, so the name does not depend on the local time zone. A four-digit year gives 16
    // characters, well within the buffer.
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return text;
}

}  // namespace

std::filesystem::path SettingsStore::setAside(std::error_code& error) const
{
    // Names are to the second: a file set aside in the same second as an earlier one takes the next
    // free number, since a plain rename would replace the copy kept first.
    const std::string stem = file_.string() + ".corrupt-" + timestampForFileName();
    // The first try has no number; the next ones end in -2, -3 and so on up to -100.
    for (int number = 1; number <= 100; ++number) {
        const std::string aside = number == 1 ? stem : stem + "-" + std::to_string(number);
        // RENAME_NOREPLACE checks for the name and renames in one step, so a file that appears in
        // between is not overwritten.
        if (::renameat2(AT_FDCWD, file_.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0)
            return aside;
        error.assign(errno, std::generic_category());
        // Only a taken name leads to another try; any other failure ends the search with its
        // reason in error.
        if (error != std::errc::file_exists)
            return {};
    }
    // All hundred names are taken; error still says so from the last try.
    return {};
}

SettingsStore::SettingsStore(std::filesystem::path file)
    : file_(std::move(file))
{
    if (file_.empty()) {
        writable_ = false;
        modelLog().notice("no home folder: settings are kept in memory only and are gone when Corvandel ends");
        return;
    }
    load();
}

std::filesystem::path SettingsStore::defaultPath()
{
    std::filesystem::path base;
    // A relative XDG_CONFIG_HOME is passed over like an empty one, and HOME is tried next.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/')
        base = config;
    else if (const char* home = std::getenv("HOME"); home && *home)
        base = std::filesystem::path(home) / ".config";
    else
        return {};
    return base / "Brimwell" / "defaults.json";
}

void SettingsStore::load()
{
    // A link is followed: a settings file kept elsewhere is the person's choice.
    const files::Reading reading = files::readSmall(file_, files::Links::follow, mostFileBytes);
    if (reading.missing)
        return;
    std::string problem = reading.problem;
    if (reading.bytes) {
        try {
            nlohmann::json parsed = nlohmann::json::parse(*reading.bytes);
            if (parsed.is_object()) {
                values_ = std::move(parsed);
                return;
            }
            problem = "does not hold a JSON object";
        } catch (const nlohmann::json::parse_error& error) {
            // Caught ahead of its base class, since the first matching handler wins. A number such
            // as 1e999 raises out_of_range instead and lands in the handler below.
            problem = "is not valid JSON (at byte " + std::to_string(error.byte) + ")";
        } catch (const nlohmann::json::exception&) {
            problem = "holds a number too large to read";
        }
    }
    // Set even when the move below succeeds, so callers can tell lost settings from none.
    unreadable_ = problem;

    std::error_code error;
    const std::filesystem::path aside = setAside(error);
    if (aside.empty()) {
        writable_ = false;
        modelLog().error("settings file %s %s and cannot be moved aside (%s); settings are not saved this session",
            file_.c_str(), problem.c_str(), error.message().c_str());
        return;
    }
    modelLog().error("settings file %s %s; kept as %s, defaults in use", file_.c_str(), problem.c_str(), aside.c_str());
}

nlohmann::json SettingsStore::value(std::string_view key) const
{
    const auto found = values_.find(key);
    return found == values_.end() ? nlohmann::json() : *found;
}

std::optional<std::string> SettingsStore::text(std::string_view key) const
{
    const auto found = values_.find(key);
    if (found == values_.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

std::optional<bool> SettingsStore::boolean(std::string_view key) const
{
    const auto found = values_.find(key);
    if (found == values_.end() || !found->is_boolean())
        return std::nullopt;
    return found->get<bool>();
}

std::optional<std::int64_t> SettingsStore::integer(std::string_view key) const
{
    const auto found = values_.find(key);
    if (found == values_.end() || !found->is_number())
        return std::nullopt;
    if (found->is_number_integer()) {
        // The parser keeps non-negative whole numbers as unsigned, so 9223372036854775808, one
        // past INT64_MAX, is refused here instead of turning negative.
        if (found->is_number_unsigned() && found->get<std::uint64_t>() > std::uint64_t(INT64_MAX))
            return std::nullopt;
        return found->get<std::int64_t>();
    }
    const double number = found->get<double>();
    // 1280.0 passes as 1280, 30.5 does not. The limit lies just below 2^53 (about 9.007e15), up to
    // which a double holds every whole number, so the cast is exact and in range.
    if (!std::isfinite(number) || std::floor(number) != number || std::fabs(number) > 9.0e15)
        return std::nullopt;
    return static_cast<std::int64_t>(number);
}

void SettingsStore::set(std::string_view key, nlohmann::json value)
{
    if (value.is_null())
        values_.erase(std::string(key));
    else
        values_[std::string(key)] = std::move(value);
    save();
}

void SettingsStore::save() const
{
    if (!writable_)
        return;
    std::error_code error;
    std::filesystem::create_directories(file_.parent_path(), error);
    std::string why;
    if (!files::writeWhole(file_, values_.dump(2) + "\n", &why))
        modelLog().error("settings file %s could not be written: %s", file_.c_str(), why.c_str());
}

}  // namespace corvandel
