#include "core/upload/SpoolLock.h"

#include "core/upload/SpoolFiles.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvandel {

namespace {

// Why the folder cannot be opened, for `error` from open().
std::string openProblem(const std::filesystem::path& folder, int error)
{
    struct stat info { };
    const bool there = ::lstat(folder.c_str(), &info) == 0;
    if (there && S_ISLNK(info.st_mode))
        return folder.string() + " is a symbolic link, not a folder";
    if (error != ENOTDIR)
        return folder.string() + " cannot be opened: " + std::strerror(error);
    if (there)
        return folder.string() + (S_ISREG(info.st_mode) ? " is a file, not a folder" : " is not a folder");
    return folder.string() + " cannot be made: a file stands where one of its folders should be";
}

}  // namespace

std::shared_ptr<SpoolLock> SpoolLock::acquire(const std::filesystem::path& folder, std::string* why, bool* inUse)
{
    if (inUse)
        *inUse = false;
    spool::ensureFolder(folder);
    // flock() locks an open file description: a second open of the folder, in this process or
    // another, cannot take it while this one holds it. A link in the spool's place leads to a
    // folder of someone else's, whose files the reload would take for leftovers of its own.
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) {
        if (why)
            *why = openProblem(folder, errno);
        return nullptr;
    }
    if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(descriptor);
        if (inUse)
            *inUse = error == EWOULDBLOCK;
        if (why)
            *why = error == EWOULDBLOCK ? folder.string() + " is in use by another copy of Corvandel"
                                        : folder.string() + " cannot be locked: " + std::strerror(error);
        return nullptr;
    }
    return std::shared_ptr<SpoolLock>(new SpoolLock(folder, descriptor));
}

SpoolLock::SpoolLock(std::filesystem::path folder, int descriptor)
    : folder_(std::move(folder))
    , descriptor_(descriptor)
{ }

SpoolLock::~SpoolLock()
{
    if (descriptor_ >= 0)
        ::close(descriptor_);
}

}  // namespace corvandel
