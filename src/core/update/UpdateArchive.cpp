#include "core/update/UpdateArchive.h"

#include "core/update/UpdateFolder.h"

#include <archive.h>
#include <archive_entry.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace corvandel {

namespace {

std::vector<std::string> components(const std::string& path)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        std::string part = path.substr(start, end - start);
        if (!part.empty() && part != ".")
            parts.push_back(std::move(part));
        start = end + 1;
    }
    return parts;
}

struct ReadFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
    void operator()(archive* a) const { archive_write_free(a); }
};

std::string quoted(const std::string& text)
{
    return "\u201c" + text + "\u201d";
}

// "." or "./": the folder that is unpacked into, not anything in it.
bool namesTheFolderItself(const std::string& path)
{
    return !path.empty() && path.front() != '/' && components(path).empty();
}

bool extractHere(const std::filesystem::path& archivePath, const std::function<void(double)>& progress,
    const std::atomic<bool>& cancelled, const UpdateArchiveLimits& limits, std::string& error)
{
    std::unique_ptr<archive, ReadFree> in(archive_read_new());
    archive_read_support_filter_all(in.get());
    archive_read_support_format_tar(in.get());
    archive_read_support_format_zip(in.get());
    if (archive_read_open_filename(in.get(), archivePath.c_str(), 64 * 1024) != ARCHIVE_OK) {
        error = std::string("the archive cannot be opened: ") + archive_error_string(in.get());
        return false;
    }
    std::unique_ptr<archive, WriteFree> out(archive_write_disk_new());
    // No ARCHIVE_EXTRACT_PERM: set-user-id bits and ownership from the archive are not applied.
    archive_write_disk_set_options(out.get(),
        ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
            ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS | ARCHIVE_EXTRACT_NO_OVERWRITE);

    std::error_code sizeError;
    const double total = static_cast<double>(std::filesystem::file_size(archivePath, sizeError));
    const std::string tooLarge =
        "the archive unpacks to more than the " + std::to_string(limits.unpackedBytes) + " bytes an update may take";
    std::uint64_t entries = 0;
    std::uint64_t unpacked = 0;
    archive_entry* entry = nullptr;
    int status = ARCHIVE_OK;
    while ((status = archive_read_next_header(in.get(), &entry)) == ARCHIVE_OK) {
        if (cancelled) {
            error = "the installation was cancelled";
            return false;
        }
        if (++entries > limits.entries) {
            error = "the archive holds more than the " + std::to_string(limits.entries) + " entries an update may have";
            return false;
        }
        const char* rawName = archive_entry_pathname(entry);
        const std::string name = rawName ? rawName : "";
        const auto type = archive_entry_filetype(entry);
        // Archives made of a folder's contents ("tar -C FOLDER -czf x.tar.gz .") begin with the
        // folder itself; unpacking goes into a folder of our own making, so there is nothing to do.
        if (type == AE_IFDIR && !archive_entry_hardlink(entry) && namesTheFolderItself(name))
            continue;
        if (auto why = unsafeEntryPath(name)) {
            error = "the archive holds an unsafe entry " + quoted(name) + " (" + *why + ")";
            return false;
        }
        const char* hardlink = archive_entry_hardlink(entry);
        if (hardlink) {
            if (auto why = unsafeEntryPath(hardlink)) {
                error = "the archive entry " + quoted(name) + " links to " + quoted(hardlink) + " (" + *why + ")";
                return false;
            }
        } else if (type == AE_IFLNK) {
            // Judged by its text alone a link may stay inside while a link it passes through leads
            // up and out; a target that only leads down, or is "." (the folder that holds the
            // link), can never leave the folder.
            const std::string target = archive_entry_symlink(entry) ? archive_entry_symlink(entry) : "";
            if (auto why = namesTheFolderItself(target) ? std::nullopt : unsafeEntryPath(target)) {
                error = "the archive entry " + quoted(name) + " links to " + quoted(target) + " (" + *why +
                    "), which may lead outside the new folder";
                return false;
            }
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            error = "the archive entry " + quoted(name) + " is neither a file, a folder nor a link";
            return false;
        }
        // Counted as declared before anything is written: the holes of a sparse entry take no room
        // in the archive nor among the data written, yet every copy of the file has its whole size.
        const std::uint64_t declared = archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0
            ? static_cast<std::uint64_t>(archive_entry_size(entry))
            : 0;
        if (declared > limits.unpackedBytes - unpacked) {
            error = tooLarge;
            return false;
        }
        unpacked += declared;
        if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) {
            error = "the archive entry " + quoted(name) + " was refused: " + archive_error_string(out.get());
            return false;
        }
        if (!archive_entry_size_is_set(entry) || declared > 0) {
            const void* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            std::uint64_t counted = declared;  // of this entry, from its start
            int read = ARCHIVE_OK;
            while ((read = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
                // Whatever reaches past the declared size (an entry of unknown size: a zip written
                // as a stream), holes before it included.
                const std::uint64_t reached = static_cast<std::uint64_t>(std::max<la_int64_t>(offset, 0)) + size;
                if (reached > counted) {
                    if (reached - counted > limits.unpackedBytes - unpacked) {
                        error = tooLarge;
                        return false;
                    }
                    unpacked += reached - counted;
                    counted = reached;
                }
                if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN) {
                    error = "writing " + quoted(name) + " failed: " + archive_error_string(out.get());
                    return false;
                }
            }
            if (read != ARCHIVE_EOF) {
                error = "the archive is damaged at " + quoted(name) + ": " + archive_error_string(in.get());
                return false;
            }
        }
        if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
            error = "finishing " + quoted(name) + " failed: " + archive_error_string(out.get());
            return false;
        }
        if (progress && total > 0)
            progress(std::min(1.0, static_cast<double>(archive_filter_bytes(in.get(), -1)) / total));
    }
    if (status != ARCHIVE_EOF) {
        error = std::string("the archive is damaged: ") + archive_error_string(in.get());
        return false;
    }
    if (archive_write_close(out.get()) != ARCHIVE_OK) {
        error = std::string("the archive could not be finished: ") + archive_error_string(out.get());
        return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> unsafeEntryPath(const std::string& path)
{
    if (path.empty())
        return "no name";
    if (path.front() == '/')
        return "an absolute path";
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (path.compare(start, end - start, "..") == 0 && end - start == 2)
            return "a \"..\" component";
        start = end + 1;
    }
    if (components(path).empty())
        return "no name";
    return std::nullopt;
}

bool extractUpdateArchive(const std::filesystem::path& archive, const std::filesystem::path& into,
    const std::function<void(double)>& progress, const std::atomic<bool>& cancelled, std::string& error,
    const UpdateArchiveLimits& limits)
{
    // libarchive writes below the working folder (absolute names are refused by the secure flags),
    // and the working folder belongs to the whole process; a thread that unshares its file-system
    // attributes can change its own without moving any other thread's.
    const auto absoluteArchive = std::filesystem::absolute(archive);
    bool ok = false;
    std::thread worker([&] {
        if (unshare(CLONE_FS) != 0) {
            error = std::string("cannot get a private working folder: ") + std::strerror(errno);
            return;
        }
        if (chdir(into.c_str()) != 0) {
            error = "cannot enter " + into.string() + ": " + std::strerror(errno);
            return;
        }
        umask(022);
        ok = extractHere(absoluteArchive, progress, cancelled, limits, error);
    });
    worker.join();
    return ok;
}

std::optional<std::string> whyArchiveNotInstallable(
    const std::filesystem::path& archive, const std::filesystem::path& program, const std::filesystem::path& scratch)
{
    std::string pattern = (scratch / "corvandel-update-check-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        return "cannot make a folder in " + scratch.string() + ": " + std::strerror(errno);
    const std::filesystem::path folder = pattern;
    const std::atomic<bool> cancelled = false;
    std::string error;
    std::optional<std::string> why;
    if (!extractUpdateArchive(archive, folder, {}, cancelled, error))
        why = error;
    else
        why = whyNotInstallation(folder, program);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return why;
}

}  // namespace corvandel
