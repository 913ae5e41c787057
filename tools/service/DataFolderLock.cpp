#include "service/DataFolderLock.h"

#include "service/FileWrite.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvandel::service {

namespace {

// Whether the folder is one the service takes: the person's own, closed to others' writes.
bool takenByTheService(int folderFd)
{
    struct stat info { };
    return ::fstat(folderFd, &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

DataFolderLock::DataFolderLock(const std::filesystem::path& folder)
{
    if (!makePrivateFolders(folder))
        return;  // the service says that it cannot make the folder
    const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0)
        return;
    if (!takenByTheService(folderFd)) {
        ::close(folderFd);
        return;
    }
    // Not following a link, and not waiting on a pipe put in its place.
    fd_ = ::openat(folderFd, "service.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    const int openError = errno;
    ::close(folderFd);
    const std::string lockFile = (folder / "service.lock").string();
    if (fd_ < 0)
        throw std::runtime_error("cannot open the lock file " + lockFile + ": " + std::strerror(openError));
    struct stat info { };
    if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd_);
        throw std::runtime_error("the lock file " + lockFile + " is not a file");
    }
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const int lockError = errno;
        ::close(fd_);
        if (lockError == EWOULDBLOCK) {
            throw std::runtime_error("another local service already uses the data folder " + folder.string() +
                "; stop it first, or give this one a folder of its own with --data DIR");
        }
        throw std::runtime_error("cannot lock " + lockFile + ": " + std::strerror(lockError));
    }
}

DataFolderLock::~DataFolderLock()
{
    if (fd_ >= 0)
        ::close(fd_);
}

}  // namespace corvandel::service
