#include "core/OwnFiles.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvandel::files {
namespace {

std::string kindWords(mode_t mode)
{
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

class Opened {
public:
    Opened(const std::filesystem::path& file, Links links, std::uint64_t mostBytes)
    {
        // O_NONBLOCK: opening a FIFO without a writer, or a device, would otherwise wait for good.
        int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
        if (links == Links::refuse)
            flags |= O_NOFOLLOW;
        fd_ = ::open(file.c_str(), flags);
        if (fd_ < 0) {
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
    reading.bytes = std::move(bytes);
    return reading;
}

}  // namespace corvandel::files
