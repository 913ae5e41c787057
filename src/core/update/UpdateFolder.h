#pragma once
// The installed form: one self-contained folder whose top level holds the marker file
// ".corvandel-folder". `cmake --install` writes it last, listing every file it installed there
// with its size in bytes:
//
//   corvandel-folder 2
//   bin
//   share
//   file 23456789 bin/corvandel
//   file 812345 bin/corvandel-service
//   file 301 share/applications/corvandel.desktop
//
// "folder PATH" lists an empty folder and "link PATH" a symbolic link; the folders that hold a
// listed path are listed with it. The plain names are the top-level names, for copies that read
// nothing else: an older copy judges the marker of a new version's archive by them. A marker
// without the first line is of that older kind: it lists names without sizes, so only exactly
// the names it lists may be there, and not what lies below them.
// Only a folder that holds nothing but what its marker lists, files at their listed sizes, is
// ever replaced: the person's own files, anywhere in it, stop an update. A marker is judged within
// bounds (its size, and the length and depth of each path it lists) and without recursion.
//
// Threads: any thread; none of these keep state.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvandel {

inline constexpr const char* kUpdateFolderMarker = ".corvandel-folder";
// The program inside the folder, started after an update.
inline constexpr const char* kUpdateProgram = "bin/corvandel";

// No marker is larger, or lists a longer or deeper path: one that does is refused, by the signing
// tool and the engine alike, before it costs more memory than its own text.
inline constexpr std::uint64_t kUpdateMarkerLimitBytes = 1024 * 1024;
inline constexpr std::size_t kUpdateMarkerPathLimitBytes = 1024;
inline constexpr std::size_t kUpdateMarkerDepthLimit = 32;  // parts of one path

// Why `folder` cannot be replaced by this process (not a self-contained folder, anything in it
// that its marker does not list or lists at another size, not writable), or nothing when it can.
// The reason names the first such file.
std::optional<std::string> whyFolderNotReplaceable(const std::filesystem::path& folder);
// Whether `folder` was installed by an older version whose marker lists names only and not
// `program` itself: such a folder can never be replaced, since the program in it is not listed, so
// the installation cannot update itself; the person installs a new version anew.
bool cannotUpdateItself(const std::filesystem::path& folder, const std::filesystem::path& program);
// Why an unpacked folder is not a complete installation: no marker, a marker beyond the bounds or
// without sizes (the installed copy could never be judged again), anything its marker does not list
// or lists at another size, anything it lists that is not there, or no runnable `program` (a path
// inside it).
std::optional<std::string> whyNotInstallation(
    const std::filesystem::path& folder, const std::filesystem::path& program);

// A new private folder beside `installed`, for unpacking; empty path and `error` on failure. Its
// name is "." + the installed folder's name + ".update-" and six letters and digits.
std::filesystem::path makeStagingFolder(const std::filesystem::path& installed, std::string& error);

// Which folder stands somewhere: its device and inode, recorded when the program made it.
struct FolderIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FolderIdentity&) const = default;
};
// What stands at `path` itself (a link is not followed), or nothing when nothing does.
std::optional<FolderIdentity> identityOf(const std::filesystem::path& path);

// What a removal of a recorded folder did.
struct MadeRemoval {
    enum class Outcome { removed, missing, leftAlone };
    std::filesystem::path path;
    Outcome outcome = Outcome::missing;
    std::string why;  // with leftAlone: why what stands there is not the program's to remove
};

// Removes `made`, a folder this program made with mkdtemp from `prefix` + "XXXXXX" in `parent` (and
// named with `suffix` appended), while it still is that folder: `made` is exactly `parent` / such a
// name (no other path, none through a link), it is opened as a folder without following a link,
// it is this user's, and it is one of `identities`, recorded when the program made it (or swapped
// it there). The name alone cannot tell such a folder from a person's of a like name
// (".Corvandel.update-photos"); its identity can.
MadeRemoval removeFolderMadeForUpdate(const std::filesystem::path& parent, const std::filesystem::path& made,
    std::string_view prefix, std::string_view suffix, const std::vector<FolderIdentity>& identities);
// Removes `staging`, made by makeStagingFolder beside `installed` and recorded, and what a swap by
// renames set aside of it, each while it still is one of `identities`.
std::vector<MadeRemoval> removeStagingFolder(const std::filesystem::path& installed,
    const std::filesystem::path& staging, const std::vector<FolderIdentity>& identities);

// Puts `staged` in the place of `installed` in one step (renameat2 RENAME_EXCHANGE; where the
// file system lacks it, swapInstalledFolderByRenames). Afterwards the previous installation is at
// `staged`. False and `error` when nothing was changed.
bool swapInstalledFolder(
    const std::filesystem::path& installed, const std::filesystem::path& staged, std::string& error);
// The same in three renames: `installed` aside to `staged` + ".previous", `staged` in, the aside
// to `staged`; the first is undone when the second fails. A process that dies between the first
// two leaves no `installed`: its waiting relaunch (relaunchAfterExit) puts the aside back, and so
// does recoverInterruptedSwap at any later start.
// `betweenRenames` runs after the first rename; tests end the process there.
bool swapInstalledFolderByRenames(const std::filesystem::path& installed, const std::filesystem::path& staged,
    std::string& error, const std::function<void()>& betweenRenames = {});
// When `installed` is missing and a swap by renames left the previous installation aside (a
// folder with its marker and a runnable `program`), puts it back. Returns what it did, or nothing.
// Call before anything beside the installed folder is removed.
std::optional<std::string> recoverInterruptedSwap(
    const std::filesystem::path& installed, const std::filesystem::path& program);

// Made before swapping `staged` in: starts `installed`/`program` once this process has ended or
// `releaseRelaunch` closed the returned gate, whichever is first. A detached process waits for the
// gate (a socket, close-on-exec) to close; this process may die in the middle of the swap, so if
// `installed` is missing then and the swap by renames left the previous installation aside, the
// waiting process puts it back before it starts the program. Returns the gate, or -1 with `error`.
int relaunchAfterExit(const std::filesystem::path& installed, const std::filesystem::path& program,
    const std::filesystem::path& staged, std::string& error);
// Starts the program now (the gate closes).
void releaseRelaunch(int gate);
// The waiting process ends without starting anything (a swap that failed).
void standDownRelaunch(int gate);

}  // namespace corvandel
