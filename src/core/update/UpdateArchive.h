#pragma once
// Unpacking an update archive (tar or zip, any common compression) with libarchive's secure
// extraction flags, plus a check of our own that every entry and every link stays inside the
// new folder: names and link targets are relative and never go up. Only files, folders, and
// links are accepted; the "." entry that `tar -C FOLDER -czf x.tar.gz .` writes for the folder
// itself is skipped. What an archive may unpack to is bounded in bytes (each entry counted at its
// declared size, holes included) and in entries.
//
// Threads: any thread; extraction runs on a thread of its own with a private working folder.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace corvandel {

// No update unpacks to more bytes, or holds more entries: a small archive that would fill the disk
// or the folder is refused while it is unpacked.
inline constexpr std::uint64_t kUpdateUnpackedLimitBytes = 2ull * 1024 * 1024 * 1024;
inline constexpr std::uint64_t kUpdateEntryLimit = 20000;

struct UpdateArchiveLimits {
    std::uint64_t unpackedBytes = kUpdateUnpackedLimitBytes;
    std::uint64_t entries = kUpdateEntryLimit;
};

// Why an entry named `path`, or a link to `path`, may not be unpacked (absolute, "..", empty), or
// nothing. Links are held to the entries' rule, so that no chain of links leads up.
std::optional<std::string> unsafeEntryPath(const std::string& path);

// Unpacks `archive` into the existing empty folder `into`. On failure returns false with a
// description; `into` may then hold part of the archive (the caller removes it).
bool extractUpdateArchive(const std::filesystem::path& archive, const std::filesystem::path& into,
    const std::function<void(double fraction)>& progress, const std::atomic<bool>& cancelled, std::string& error,
    const UpdateArchiveLimits& limits = {});

// Why no copy would install `archive`: it is unpacked into a private folder below `scratch` exactly
// as an update is, then judged as the unpacked update is (its marker and a runnable `program`), and
// removed again. Nothing when a copy would install it. For the signing tool.
std::optional<std::string> whyArchiveNotInstallable(
    const std::filesystem::path& archive, const std::filesystem::path& program, const std::filesystem::path& scratch);

}  // namespace corvandel
