#pragma once
// One running service per data folder: two that shared one would disagree on what is stored, and
// each would rewrite the other's accounts file whole. The holder keeps an exclusive flock on the
// file "service.lock" in the folder for its life; the kernel lets it go when the process ends, so
// no lock is ever left behind.
// Threads: made and destroyed on one thread; holds no state that others touch.

#include <filesystem>

namespace corvandel::service {

class DataFolderLock {
public:
    // Makes the folder when it is missing (private to the user) and takes its lock. Throws
    // std::runtime_error when another process holds it, or when the lock file cannot be used. A
    // folder that is not the user's own, or that others may write to, is left untouched and
    // unlocked: the service refuses it anyway (LocalService), and says why.
    explicit DataFolderLock(const std::filesystem::path& folder);
    ~DataFolderLock();
    DataFolderLock(const DataFolderLock&) = delete;
    DataFolderLock& operator=(const DataFolderLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace corvandel::service
