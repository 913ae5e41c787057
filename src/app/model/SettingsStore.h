#pragma once
// The user defaults: a small typed key–value store in one JSON object file. Texts, Booleans and
// numbers keep their JSON kinds, so "a stored Boolean" and "a number with an exact integer value"
// mean what they say. Every change rewrites the file atomically. A file that cannot be read or
// parsed is renamed aside (".corrupt-<time>") and logged, never overwritten with defaults; when
// even that fails, nothing is written this session. Without a file (no home folder) the settings
// live in memory only.
//
// Threads: one thread (the model's); no locking.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

namespace corvandel {

class SettingsStore {
public:
    // Reads `file` once; a missing file is an empty store. An empty path: memory only (logged).
    explicit SettingsStore(std::filesystem::path file);

    // "$XDG_CONFIG_HOME/Brimwell/defaults.json" (XDG_CONFIG_HOME defaults to ~/.config); empty when
    // there is neither, since any shared folder could hold a file another user put there.
    static std::filesystem::path defaultPath();

    const std::filesystem::path& file() const { return file_; }
    // The stored value, or null when absent.
    nlohmann::json value(std::string_view key) const;
    std::optional<std::string> text(std::string_view key) const;
    std::optional<bool> boolean(std::string_view key) const;
    // A stored number with an exact integer value.
    std::optional<std::int64_t> integer(std::string_view key) const;

    // A null value removes the key. Writes the file.
    void set(std::string_view key, nlohmann::json value);
    void remove(std::string_view key) { set(key, nullptr); }

    // Whether changes reach the file (false after a file that could be neither read nor moved).
    bool writable() const { return writable_; }
    // Why the file that was there could not be read ("is a folder" …); nothing when it was read
    // or there was none. What it held is unknown, not absent.
    const std::optional<std::string>& unreadable() const { return unreadable_; }

    // A settings file holds a few hundred bytes; one far larger is not the program's.
    static constexpr std::size_t mostFileBytes = 1 << 20;

private:
    void load();
    // Renames the unreadable file to a name of its own beside it; empty when it cannot.
    std::filesystem::path setAside(std::error_code& error) const;
    void save() const;

    std::filesystem::path file_;
    nlohmann::json values_ = nlohmann::json::object();
    bool writable_ = true;
    std::optional<std::string> unreadable_;
};

}  // namespace corvandel
