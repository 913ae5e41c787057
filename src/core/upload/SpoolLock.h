#pragma once
// An exclusive hold on a spool folder for as long as the object lives. Two queues on one spool
// (two copies of the program, or the program and the drive tool) would number their jobs from the
// same ids and overwrite each other's records and payloads, so a queue works on a spool only while
// it holds it. The hold is an advisory lock on the folder itself: it ends with the process, also
// when the process is killed, and it does not depend on a runtime folder.
//
// Threads: any; the object has no state to share.

#include <filesystem>
#include <memory>
#include <string>

namespace corvandel {

class SpoolLock {
public:
    // Creates the folder (and its parents) when missing. Nothing, and `why` says why, when another
    // holder has it (another process, or another hold in this one: `inUse` is set) or it cannot be
    // opened (a file in its place, or a symbolic link, which is never followed …).
    static std::shared_ptr<SpoolLock> acquire(
        const std::filesystem::path& folder, std::string* why = nullptr, bool* inUse = nullptr);

    ~SpoolLock();
    SpoolLock(const SpoolLock&) = delete;
    SpoolLock& operator=(const SpoolLock&) = delete;

    const std::filesystem::path& folder() const { return folder_; }

private:
    SpoolLock(std::filesystem::path folder, int descriptor);

    std::filesystem::path folder_;
    int descriptor_ = -1;
};

}  // namespace corvandel
