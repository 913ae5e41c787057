#include "core/update/UpdateFolder.h"

#include "core/OwnFiles.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace corvandel {

namespace fs = std::filesystem;

namespace {

// What a swap by renames calls the installed folder while it is aside.
constexpr const char* kPreviousSuffix = ".previous";

// The length of the part that mkdtemp fills in ("XXXXXX").
constexpr std::size_t kTemporaryNameLength = 6;

// The start of the name of every folder an update makes beside the installed one.
std::string stagingPrefix(const fs::path& installed)
{
    return "." + installed.filename().string() + ".update-";
}

// Whether `name` has the form of a folder's made with mkdtemp from `prefix` + "XXXXXX" and then
// named with `suffix` appended.
bool hasNameOfFolderMadeForUpdate(std::string_view name, std::string_view prefix, std::string_view suffix)
{
    if (name.size() != prefix.size() + kTemporaryNameLength + suffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(suffix))
        return false;
    // mkdtemp fills in ASCII letters and digits only.
    const auto filled = name.substr(prefix.size(), kTemporaryNameLength);
    return std::all_of(filled.begin(), filled.end(),
        [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

// Whether `entry` has the form of a folder made with mkdtemp from `prefix` + "XXXXXX" and then
// named with `suffix` appended: exactly such a name, a folder itself and not a link to one, owned
// by this user.
bool hasFormOfFolderMadeForUpdate(const fs::path& entry, std::string_view prefix, std::string_view suffix)
{
    if (!hasNameOfFolderMadeForUpdate(entry.filename().string(), prefix, suffix))
        return false;
    struct stat info { };
    return lstat(entry.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid();
}

// The first line of a marker that lists every file with its size.
constexpr const char* kSizedMarkerHeader = "corvandel-folder 2";

// What a marker says may be at one path of its folder.
struct Listed {
    enum class Kind { anything, file, folder, link };
    Kind kind = Kind::anything;  // anything: a name of an older marker, which gives no kind
    std::uint64_t sizeBytes = 0;
    bool seen = false;  // found in the folder by its last walk
};

// The paths a marker lists, and nothing else: a folder that holds a listed path is listed with it
// without being stored, so that deep paths cost no more memory than the marker's own text.
struct MarkerListing {
    bool sized = false;                   // lists every file with its size; else names only (an older marker)
    std::map<std::string, Listed> paths;  // relative to the folder, "/" between the parts
};

// "a/b": relative, with no empty, "." or ".." part. No other path is ever taken as listed.
bool isPlainRelativePath(std::string_view path)
{
    if (path.empty() || path.front() == '/' || path.back() == '/')
        return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        const auto part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        start = end + 1;
    }
    return true;
}

// Whether `listing` lists anything below the folder `path`, which makes that folder listed too.
bool listsBelow(const MarkerListing& listing, const std::string& path)
{
    const std::string inside = path + "/";
    const auto next = listing.paths.lower_bound(inside);
    return next != listing.paths.end() && next->first.compare(0, inside.size(), inside) == 0;
}

// Why `path` may not be listed at all, or nothing.
std::optional<std::string> beyondBounds(std::string_view path)
{
    if (path.size() > kUpdateMarkerPathLimitBytes)
        return "a path longer than " + std::to_string(kUpdateMarkerPathLimitBytes) + " bytes";
    if (static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) >= kUpdateMarkerDepthLimit)
        return "a path more than " + std::to_string(kUpdateMarkerDepthLimit) + " levels deep";
    return std::nullopt;
}

// One line of a sized marker: "file SIZE PATH", "folder PATH" or "link PATH". Any other line (the
// top-level names kept for older copies) lists nothing. A record's path is kept as written, plain
// or not: one that names nothing in the folder is then listed and missing.
std::optional<std::string> addRecord(MarkerListing& listing, std::string_view line)
{
    const auto space = line.find(' ');
    if (space == std::string_view::npos)
        return std::nullopt;
    const auto kind = line.substr(0, space);
    auto rest = line.substr(space + 1);
    Listed listed;
    if (kind == "folder" || kind == "link") {
        listed.kind = kind == "folder" ? Listed::Kind::folder : Listed::Kind::link;
    } else {
        const auto pathStart = rest.find(' ');
        if (kind != "file" || pathStart == std::string_view::npos || pathStart == 0)
            return std::nullopt;
        const auto [end, fault] = std::from_chars(rest.data(), rest.data() + pathStart, listed.sizeBytes);
        if (fault != std::errc() || end != rest.data() + pathStart)
            return std::nullopt;
        listed.kind = Listed::Kind::file;
        rest = rest.substr(pathStart + 1);
    }
    if (auto why = beyondBounds(rest))
        return why;
    listing.paths[std::string(rest)] = listed;
    return std::nullopt;
}

// The marker of `folder`, read up to its bound. Nothing when there is none (`why` stays empty) or
// when it cannot be judged (`why` says what is wrong with it, as "is …" or "lists …").
std::optional<MarkerListing> readMarker(const fs::path& folder, std::string& why)
{
    const files::Reading reading =
        files::readSmall(folder / kUpdateFolderMarker, files::Links::follow, kUpdateMarkerLimitBytes);
    if (reading.missing)
        return std::nullopt;
    if (reading.tooLong) {
        why = "is larger than the " + std::to_string(kUpdateMarkerLimitBytes) + " bytes a marker may have";
        return std::nullopt;
    }
    if (!reading.bytes) {
        why = reading.problem;
        return std::nullopt;
    }
    const std::string& text = *reading.bytes;
    MarkerListing listing;
    std::size_t start = 0;
    for (bool first = true; start < text.size(); first = false) {
        auto end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string_view line = std::string_view(text).substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.remove_suffix(1);
        if (first && line == kSizedMarkerHeader) {
            listing.sized = true;
            continue;
        }
        if (line.empty())
            continue;
        auto beyond = listing.sized ? addRecord(listing, line) : std::nullopt;
        if (!listing.sized && isPlainRelativePath(line) && !(beyond = beyondBounds(line)))
            listing.paths[std::string(line)] = {};
        if (beyond) {
            why = "lists " + *beyond;
            return std::nullopt;
        }
    }
    return listing;
}

// Something in a folder that its marker does not account for.
struct Stray {
    enum class Kind { unlisted, changed };
    Kind kind;
    std::string path;  // relative to the folder
};

// The first file inside the unlisted folder `path` (the folder itself when it holds none): the
// person reads the name of their own file, not of the folder they put it in.
std::string firstFileWithin(const fs::path& folder, const std::string& path)
{
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder / path, error), end; !error && it != end; it.increment(error)) {
        if (it->symlink_status(error).type() != fs::file_type::directory && !error)
            return path + "/" + it->path().lexically_relative(folder / path).generic_string();
    }
    return path;
}

// The first path below `folder` that `listing` does not list, or that is not what it lists
// (another kind of entry, a file of another size); every listed path it meets is marked seen.
// Links are never followed; a name of an older marker admits that name alone, not what lies below
// it. Only listed folders are entered, so the walk goes no deeper than the marker's paths.
std::optional<Stray> firstStray(const fs::path& folder, MarkerListing& listing, std::error_code& error)
{
    std::vector<std::string> pending{std::string()};
    while (!pending.empty()) {
        const std::string at = std::move(pending.back());
        pending.pop_back();
        for (const auto& child : fs::directory_iterator(at.empty() ? folder : folder / at, error)) {
            const std::string name = child.path().filename().string();
            const std::string path = at.empty() ? name : at + "/" + name;
            const auto listed = listing.paths.find(path);
            if (listed != listing.paths.end())
                listed->second.seen = true;
            if (path == kUpdateFolderMarker)
                continue;
            struct stat info { };
            if (lstat(child.path().c_str(), &info) != 0) {
                error = std::error_code(errno, std::generic_category());
                return std::nullopt;
            }
            if (listed == listing.paths.end()) {
                if (S_ISDIR(info.st_mode) && listsBelow(listing, path)) {
                    pending.push_back(path);
                    continue;
                }
                return Stray{Stray::Kind::unlisted, S_ISDIR(info.st_mode) ? firstFileWithin(folder, path) : path};
            }
            bool asListed = true;
            switch (listed->second.kind) {
            case Listed::Kind::anything:
                break;
            case Listed::Kind::file:
                asListed =
                    S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) == listed->second.sizeBytes;
                break;
            case Listed::Kind::folder:
                asListed = S_ISDIR(info.st_mode);
                break;
            case Listed::Kind::link:
                asListed = S_ISLNK(info.st_mode);
                break;
            }
            if (!asListed)
                return Stray{Stray::Kind::changed, path};
            if (S_ISDIR(info.st_mode))
                pending.push_back(path);
        }
        if (error)
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> whyNotSelfContained(const fs::path& folder)
{
    std::string unreadable;
    auto listing = readMarker(folder, unreadable);
    if (!listing && unreadable.empty())
        return folder.string() + " is not a self-contained Corvandel folder";
    if (!listing)
        return folder.string() + " has a " + kUpdateFolderMarker + " that " + unreadable;
    std::error_code error;
    const auto stray = firstStray(folder, *listing, error);
    if (error)
        return "cannot read " + folder.string() + ": " + error.message();
    if (!stray)
        return std::nullopt;
    const std::string holds = folder.string() + " holds " + stray->path;
    if (stray->kind == Stray::Kind::changed)
        return holds + ", which is not as Corvandel installed it";
    if (!listing->sized)
        return holds + ", which the marker of an older installation does not list";
    return holds + ", which is not part of Corvandel";
}

bool isRunnableFile(const fs::path& path)
{
    struct stat info { };
    return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & S_IXUSR);
}

}  // namespace

std::optional<std::string> whyFolderNotReplaceable(const fs::path& folder)
{
    if (folder.empty() || !folder.is_absolute())
        return std::string("the program does not run from a self-contained folder");
    if (auto why = whyNotSelfContained(folder))
        return why;
    // Moving a folder needs write access to its parent; replacing it, to the folder itself.
    if (access(folder.c_str(), W_OK) != 0 || access(folder.parent_path().c_str(), W_OK) != 0)
        return "the program cannot write its own folder " + folder.string();
    return std::nullopt;
}

bool cannotUpdateItself(const fs::path& folder, const fs::path& program)
{
    std::string unreadable;
    const auto listing = readMarker(folder, unreadable);
    return listing && !listing->sized && !listing->paths.contains(program.generic_string());
}

std::optional<std::string> whyNotInstallation(const fs::path& folder, const fs::path& program)
{
    const std::string marker = std::string("the archive's ") + kUpdateFolderMarker;
    std::string unreadable;
    auto listing = readMarker(folder, unreadable);
    if (!listing && unreadable.empty())
        return std::string("the archive is not a complete Corvandel folder");
    if (!listing)
        return marker + " " + unreadable;
    if (!isRunnableFile(folder / program))
        return "the archive has no program at " + program.string();
    // Installed, the folder is judged by its marker before every later update: one that lists no
    // sizes, or not what the folder holds, would stop them all; one that lists what the folder
    // lacks would let a later update take a file of the person's put in that place.
    if (!listing->sized)
        return marker + " lists no files with their sizes";
    std::error_code error;
    const auto stray = firstStray(folder, *listing, error);
    if (error)
        return "cannot read the unpacked archive: " + error.message();
    if (stray && stray->kind == Stray::Kind::changed)
        return "the archive holds " + stray->path + ", which is not as its " + kUpdateFolderMarker + " lists it";
    if (stray)
        return "the archive holds " + stray->path + ", which its " + kUpdateFolderMarker + " does not list";
    for (const auto& [path, listed] : listing->paths) {
        if (!listed.seen)
            return marker + " lists " + path + ", which the archive does not hold";
    }
    return std::nullopt;
}

fs::path makeStagingFolder(const fs::path& installed, std::string& error)
{
    std::string pattern = (installed.parent_path() / (stagingPrefix(installed) + "XXXXXX")).string();
    if (!mkdtemp(pattern.data())) {
        error = "cannot make a folder beside " + installed.string() + ": " + std::strerror(errno);
        return {};
    }
    return pattern;
}

std::optional<FolderIdentity> identityOf(const fs::path& path)
{
    struct stat info { };
    if (lstat(path.c_str(), &info) != 0)
        return std::nullopt;
    return FolderIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

MadeRemoval removeFolderMadeForUpdate(const fs::path& parent, const fs::path& made, std::string_view prefix,
    std::string_view suffix, const std::vector<FolderIdentity>& identities)
{
    MadeRemoval removal{made, MadeRemoval::Outcome::leftAlone, {}};
    const std::string name = made.filename().string();
    if (parent.empty() || !hasNameOfFolderMadeForUpdate(name, prefix, suffix) || made != parent / name) {
        removal.why = "it is not where or how an update makes its folders";
        return removal;
    }
    const int folder = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int fd = folder < 0 ? -1 : openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int error = errno;
    struct stat info { };
    const bool opened = fd >= 0 && fstat(fd, &info) == 0;
    if (fd >= 0)
        close(fd);
    if (folder >= 0) {
        if (!opened && (error == ELOOP || error == ENOTDIR) &&
            fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
            removal.why = "it " + files::kindWords(info.st_mode);
        close(folder);
    }
    if (!opened) {
        if (error == ENOENT)
            removal.outcome = MadeRemoval::Outcome::missing;
        else if (removal.why.empty())
            removal.why = std::string("it cannot be opened: ") + std::strerror(error);
        return removal;
    }
    const FolderIdentity identity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
    if (info.st_uid != geteuid()) {
        removal.why = "it is another user's";
        return removal;
    }
    if (std::find(identities.begin(), identities.end(), identity) == identities.end()) {
        removal.why = "it is not the folder an update made there";
        return removal;
    }
    std::error_code failed;
    fs::remove_all(made, failed);
    if (failed) {
        removal.why = "it cannot be removed: " + failed.message();
        return removal;
    }
    removal.outcome = MadeRemoval::Outcome::removed;
    return removal;
}

std::vector<MadeRemoval> removeStagingFolder(
    const fs::path& installed, const fs::path& staging, const std::vector<FolderIdentity>& identities)
{
    if (installed.empty())
        return {};
    const fs::path beside = installed.parent_path();
    return {removeFolderMadeForUpdate(beside, staging, stagingPrefix(installed), {}, identities),
        removeFolderMadeForUpdate(
            beside, staging.string() + kPreviousSuffix, stagingPrefix(installed), kPreviousSuffix, identities)};
}

bool swapInstalledFolder(const fs::path& installed, const fs::path& staged, std::string& error)
{
    struct stat info { };
    if (stat(installed.c_str(), &info) == 0)
        chmod(staged.c_str(), info.st_mode & 07777);
    if (renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS) {
        error = "cannot swap in the new folder: " + std::string(std::strerror(errno));
        return false;
    }
    return swapInstalledFolderByRenames(installed, staged, error);
}

bool swapInstalledFolderByRenames(
    const fs::path& installed, const fs::path& staged, std::string& error, const std::function<void()>& betweenRenames)
{
    const std::string aside = staged.string() + kPreviousSuffix;
    if (rename(installed.c_str(), aside.c_str()) != 0) {
        error = "cannot move the installed folder aside: " + std::string(std::strerror(errno));
        return false;
    }
    if (betweenRenames)
        betweenRenames();
    if (rename(staged.c_str(), installed.c_str()) != 0) {
        error = "cannot move the new folder in: " + std::string(std::strerror(errno));
        rename(aside.c_str(), installed.c_str());
        return false;
    }
    if (rename(aside.c_str(), staged.c_str()) != 0) {
        std::error_code ignored;
        fs::remove_all(aside, ignored);
    }
    return true;
}

std::optional<std::string> recoverInterruptedSwap(const fs::path& installed, const fs::path& program)
{
    struct stat info { };
    if (installed.empty() || !installed.has_parent_path() || lstat(installed.c_str(), &info) == 0 || errno != ENOENT)
        return std::nullopt;
    // Only a swap by renames leaves the installed folder missing, and it moved the folder aside
    // first: the aside is the installation that was running, and it is put back as it was.
    const std::string prefix = stagingPrefix(installed);
    std::error_code error, missing;
    for (const auto& entry : fs::directory_iterator(installed.parent_path(), error)) {
        if (!hasFormOfFolderMadeForUpdate(entry.path(), prefix, kPreviousSuffix) ||
            !fs::exists(entry.path() / kUpdateFolderMarker, missing) || !isRunnableFile(entry.path() / program))
            continue;
        if (rename(entry.path().c_str(), installed.c_str()) != 0)
            return "could not put " + entry.path().string() + " back: " + std::strerror(errno);
        return "an interrupted update left no " + installed.string() + "; the previous installation is back";
    }
    return std::nullopt;
}

int relaunchAfterExit(const fs::path& installed, const fs::path& program, const fs::path& staged, std::string& error)
{
    // A socket rather than a pipe: standing down writes to it, and send() with MSG_NOSIGNAL cannot
    // raise SIGPIPE should the waiting process be gone.
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        error = std::string("cannot prepare the relaunch: ") + std::strerror(errno);
        return -1;
    }
    // Everything the child needs is made before fork: a threaded process may only make
    // async-signal-safe calls between fork and exec.
    const std::string installedPath = installed.string();
    const std::string aside = staged.string() + kPreviousSuffix;
    const std::string asideProgram = (fs::path(aside) / program).string();
    std::string path = (installed / program).string();
    std::vector<char*> arguments{path.data(), nullptr};
    const pid_t child = fork();
    if (child < 0) {
        error = std::string("cannot start the relaunch: ") + std::strerror(errno);
        close(ends[0]);
        close(ends[1]);
        return -1;
    }
    if (child == 0) {
        close(ends[1]);
        // A grandchild does the waiting, so that nobody has to reap it.
        const pid_t waiter = fork();
        if (waiter != 0)
            _exit(waiter > 0 ? 0 : 1);
        setsid();
        // Sockets and files of this process must not stay open in the waiting process: a listening
        // socket held there would take connections that nobody answers.
        // The gate moves above the standard streams first, in case one of them was closed.
        int gate = ends[0];
        if (gate < 3)
            gate = fcntl(gate, F_DUPFD_CLOEXEC, 3);
        if (gate > 3)
            close_range(3, static_cast<unsigned>(gate) - 1, 0);
        close_range(static_cast<unsigned>(gate) + 1, ~0U, 0);
        for (;;) {
            char byte;
            const ssize_t n = read(gate, &byte, 1);
            if (n > 0)
                _exit(0);  // the swap failed: nothing is started
            if (n == 0 || errno != EINTR)
                break;
        }
        close(gate);
        // The program died between the renames of a swap: the installation it moved aside is the
        // one that ran, and it goes back before anything is started.
        struct stat info { };
        if (lstat(installedPath.c_str(), &info) != 0 && errno == ENOENT && access(asideProgram.c_str(), X_OK) == 0)
            rename(aside.c_str(), installedPath.c_str());
        execve(arguments[0], arguments.data(), environ);
        _exit(127);
    }
    close(ends[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) { }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = "cannot start the relaunch";
        close(ends[1]);
        return -1;
    }
    return ends[1];
}

void releaseRelaunch(int gate)
{
    if (gate >= 0)
        close(gate);
}

void standDownRelaunch(int gate)
{
    if (gate < 0)
        return;
    const char byte = 0;
    while (send(gate, &byte, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) { }
    close(gate);
}

}  // namespace corvandel
