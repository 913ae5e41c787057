#pragma once
// Unpacking an update archive (tar or zip, any common compression) with libarchive's secure
// extraction flags, plus a check of our own that every entry and every link stays inside the
// new folder: names and link targets are relative and never go up. Only files, folders, and
// links are accepted.
//
// Threads: any thread; extraction runs on a thread of its own with a private working folder.

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace corvandel {

// Why an entry named `path`, or a link to `path`, may not be unpacked (absolute, "..", empty), or
// nothing. Links are held to the entries' rule, so that no chain of links leads up.
std::optional<std::string> unsafeEntryPath(const std::string& path);

// Unpacks `archive` into the existing empty folder `into`. On failure returns false with a
// description; `into` may then hold part of the archive (the caller removes it).
bool extractUpdateArchive(const std::filesystem::path& archive, const std::filesystem::path& into,
    const std::function<void(double fraction)>& progress, const std::atomic<bool>& cancelled, std::string& error);

}  // namespace corvandel
