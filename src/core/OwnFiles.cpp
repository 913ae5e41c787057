/*
 * Reads and writes small files at paths where something unexpected may stand. Both inspect() and
 * readSmall() go through Opened, which opens the path, checks the open descriptor and records
 * either a usable size or a problem in words; readSmall() reads on only when there is no problem.
 * writeWhole() fills a new file, flushes it, renames it over the target and then flushes the
 * folder. isTemporaryName() recognises the names this uses and depends on the same marker and
 * letter count.
 */
#include "core/OwnFiles.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvandel::files {
namespace {

constexpr std::string_view temporaryMarker = ".tmp-";
// The part mkostemp fills in.
constexpr std::size_t temporaryLetters = 6;

bool writeAll(int fd, std::string_view bytes)
{
    // write() may take fewer bytes than offered, so the view shrinks by what was taken and the
    // loop goes on. On false, errno still holds the reason, which writeWhole() reports.
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Flushing the folder makes the rename itself last through a power cut. It is best effort: a
// failure is not reported, since the new content already stands under its name.
void syncFolder(const std::filesystem::path& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

std::string kindWords(mode_t mode)
{
    if (S_ISREG(mode))
        return "is a file";
    if (S_ISDIR(mode))
        return "is a folder";
    if (S_ISFIFO(mode))
        return "is a FIFO";
    if (S_ISSOCK(mode))
        return "is a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "is a device";
    if (S_ISLNK(mode))
        return "is a symbolic link";
    return "is not a regular file";
}

namespace {

// Owns one descriptor together with the verdict on it. A problem can come with an open descriptor
// too, for instance for a folder, and the destructor closes it either way.
class Opened {
public:
    Opened(const std::filesystem::path& file, Links links, std::uint64_t mostBytes)
    {
        // O_NONBLOCK: opening a FIFO without a writer, or a device, would otherwise wait for good.
        int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
        // O_NOFOLLOW concerns the last part of the path only; links among the parent folders are
        // still followed.
        if (links == Links::refuse)
            flags |= O_NOFOLLOW;
        fd_ = ::open(file.c_str(), flags);
        if (fd_ < 0) {
            // Saved first, because building the strings below may change errno.
            const int error = errno;
            inspection_.missing = error == ENOENT;
            if (error == ENOENT)
                inspection_.problem = "is missing";
            else if (error == ELOOP)
                inspection_.problem = links == Links::refuse ? "is a symbolic link" : "is a loop of symbolic links";
            else if (error == ENXIO)
                inspection_.problem = "is a socket";
            else
                inspection_.problem = std::string("cannot be opened: ") + std::strerror(error);
            return;
        }
        struct stat info { };
        // Asks the descriptor, not the path, so the verdict is about the very file that will be
        // read, even if the name is replaced meanwhile.
        if (::fstat(fd_, &info) != 0) {
            inspection_.problem = std::string("cannot be read: ") + std::strerror(errno);
        } else if (!S_ISREG(info.st_mode)) {
            inspection_.problem = kindWords(info.st_mode);
        } else if (static_cast<std::uint64_t>(info.st_size) > mostBytes) {
            inspection_.tooLong = true;
            inspection_.problem =
                "is " + std::to_string(info.st_size) + " bytes long, more than " + std::to_string(mostBytes);
        } else {
            inspection_.sizeBytes = static_cast<std::uint64_t>(info.st_size);
        }
    }
    ~Opened()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Opened(const Opened&) = delete;
    Opened& operator=(const Opened&) = delete;

    int fd() const { return fd_; }
    const Inspection& inspection() const { return inspection_; }

private:
    int fd_ = -1;
    Inspection inspection_;
};

}  // namespace

Inspection inspect(const std::filesystem::path& file, Links links, std::uint64_t mostBytes)
{
    return Opened(file, links, mostBytes).inspection();
}

Reading readSmall(const std::filesystem::path& file, Links links, std::size_t mostBytes)
{
    const Opened opened(file, links, mostBytes);
    Reading reading;
    reading.missing = opened.inspection().missing;
    reading.tooLong = opened.inspection().tooLong;
    reading.problem = opened.inspection().problem;
    if (!reading.problem.empty())
        return reading;
    std::string bytes;
    char chunk[16384];
    while (true) {
        const ssize_t got = ::read(opened.fd(), chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            reading.problem = std::string("cannot be read: ") + std::strerror(errno);
            return reading;
        }
        if (got == 0)
            break;
        // A file that grows while it is read is held to the same bound.
        if (bytes.size() + static_cast<std::size_t>(got) > mostBytes) {
            reading.tooLong = true;
            reading.problem = "is longer than " + std::to_string(mostBytes) + " bytes";
            return reading;
        }
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
    // Set only once the end of the file was reached: an empty file gives an empty string, a failed
    // read gives no value.
    reading.bytes = std::move(bytes);
    return reading;
}

bool writeWhole(const std::filesystem::path& target, std::string_view bytes, std::string* why)
{
    // The new file goes into the target's own folder because rename() cannot move a file to
    // another filesystem.
    const std::filesystem::path folder = target.parent_path();
    std::string made = (folder /
        ("." + target.filename().string() + std::string(temporaryMarker) + std::string(temporaryLetters, 'X')))
                           .string();
    // mkostemp creates with O_CREAT | O_EXCL: whatever already stands by a name (a FIFO, a link)
    // makes it try another, so the new file is a regular one that only this write knows.
    const int fd = ::mkostemp(made.data(), O_CLOEXEC | O_NOFOLLOW);
    // From here on `made` holds the real name, as mkostemp wrote its letters over the X's. The
    // file has mode 0600, whatever mode the target had.
    if (fd < 0) {
        if (why)
            *why = "cannot make a file in " + folder.string() + ": " + std::strerror(errno);
        return false;
    }
    // The data is flushed before the rename; otherwise a crash could leave the target's name on an
    // empty or partial file.
    bool ok = writeAll(fd, bytes) && ::fsync(fd) == 0;
    // Taken before close(), which may overwrite errno.
    int error = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && ::rename(made.c_str(), target.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(made.c_str());
        if (why)
            *why = std::strerror(error);
        return false;
    }
    syncFolder(folder);
    return true;
}

bool isTemporaryName(const std::string& fileName, std::string* target)
{
    if (fileName.size() < 2 || fileName[0] != '.')
        return false;
    // The last marker counts, as the target's own name may contain one. ".settings.tmp-Ab12Cd" has
    // it at 9, which leaves 20 - 9 = 11 characters, 5 of marker and 6 letters, so the target is
    // the 8 characters from 1: "settings".
    const auto marker = fileName.rfind(temporaryMarker);
    if (marker == std::string::npos || marker < 2 ||
        fileName.size() - marker != temporaryMarker.size() + temporaryLetters)
        return false;
    if (target)
        *target = fileName.substr(1, marker - 1);
    return true;
}

}  // namespace corvandel::files
