/*
 * Builds the new content under a random temporary name and renames it into place only once every
 * byte is written and the descriptor closed, so a reader of the path meets the old content or the
 * new, not a part.
 */
#include "service/FileWrite.h"

#include "service/ServiceText.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace corvandel::service {

bool makePrivateFolders(const std::filesystem::path& folder)
{
    std::error_code error;
    if (folder.empty() || std::filesystem::is_directory(folder, error))
        return true;
    // Parents are made first, since mkdir makes one level only. A root is its own parent, so the
    // comparison ends the recursion there.
    if (folder.has_parent_path() && folder.parent_path() != folder && !makePrivateFolders(folder.parent_path()))
        return false;
    // EEXIST counts as success because another thread or process may have made the folder since
    // the check above.
    return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

bool writeFileAtomically(const std::filesystem::path& path, std::string_view bytes)
{
    if (!makePrivateFolders(path.parent_path()))
        return false;
    const std::filesystem::path temporary =
        path.parent_path() / ("." + path.filename().string() + "." + randomBase64Url(6) + ".tmp");
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool written = true;
    while (written && !bytes.empty()) {
        const ssize_t count = ::write(fd, bytes.data(), bytes.size());
        if (count < 0 && errno == EINTR)
            continue;
        written = count > 0;
        if (written)
            bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    // close comes first in the expression so that the descriptor is released even after a failed
    // write.
    written = (::close(fd) == 0) && written;
    std::error_code error;
    if (written) {
        std::filesystem::rename(temporary, path, error);
        if (!error)
            return true;
    }
    std::filesystem::remove(temporary, error);
    return false;
}

}  // namespace corvandel::service
