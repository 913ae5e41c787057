#include "core/update/UpdateFolder.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <vector>

extern char** environ;

namespace corvandel {

namespace fs = std::filesystem;

namespace {

// What a swap by renames calls the installed folder while it is aside.
constexpr const char* kPreviousSuffix = ".previous";

std::optional<std::set<std::string>> markerNames(const fs::path& folder)
{
    std::ifstream in(folder / kUpdateFolderMarker);
    if (!in)
        return std::nullopt;
    std::set<std::string> names{kUpdateFolderMarker};
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (!line.empty())
            names.insert(line);
    }
    return names;
}

std::optional<std::string> whyNotSelfContained(const fs::path& folder)
{
    auto names = markerNames(folder);
    if (!names)
        return folder.string() + " is not a self-contained Corvandel folder";
    std::error_code error;
    for (const auto& child : fs::directory_iterator(folder, error)) {
        const std::string name = child.path().filename().string();
        if (!names->count(name))
            return folder.string() + " holds " + name + ", which is not part of Corvandel";
    }
    if (error)
        return "cannot read " + folder.string() + ": " + error.message();
    return std::nullopt;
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

std::optional<std::string> whyNotInstallation(const fs::path& folder, const fs::path& program)
{
    if (auto why = whyNotSelfContained(folder))
        return std::string("the archive is not a complete Corvandel folder");
    struct stat info { };
    const fs::path path = folder / program;
    if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || !(info.st_mode & S_IXUSR))
        return "the archive has no program at " + program.string();
    return std::nullopt;
}

fs::path makeStagingFolder(const fs::path& installed, std::string& error)
{
    std::string pattern = (installed.parent_path() / ("." + installed.filename().string() + ".update-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) {
        error = "cannot make a folder beside " + installed.string() + ": " + std::strerror(errno);
        return {};
    }
    return pattern;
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
    const std::string prefix = "." + installed.filename().string() + ".update-";
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(installed.parent_path(), error)) {
        const std::string name = entry.path().filename().string();
        if (name.size() <= prefix.size() + std::strlen(kPreviousSuffix) || name.rfind(prefix, 0) != 0 ||
            !name.ends_with(kPreviousSuffix) || whyNotInstallation(entry.path(), program))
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
