#include "core/upload/SpoolFiles.h"

#include "core/Format.h"
#include "core/upload/CorvandelClient.h"

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace corvandel::spool {
namespace {

constexpr std::string_view temporaryMarker = ".tmp-";
constexpr std::string_view openMarkExtension = ".open";

bool writeAll(int fd, std::string_view bytes)
{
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

void syncFolder(const std::filesystem::path& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

std::string recordName(std::int64_t id)
{
    return formatC("%012lld.json", static_cast<long long>(id));
}

std::string payloadName(std::int64_t id)
{
    return formatC("%012lld.bin", static_cast<long long>(id));
}

std::optional<std::int64_t> idOfFileName(const std::string& fileName)
{
    const auto dot = fileName.find('.');
    if (dot == std::string::npos)
        return std::nullopt;
    const std::string stem = fileName.substr(0, dot);
    const std::string extension = fileName.substr(dot);
    if (extension != ".json" && extension != ".bin")
        return std::nullopt;
    long long id = 0;
    if (!parseInt64(stem, id) || id < 0 || formatC("%012lld", id) != stem)
        return std::nullopt;
    return id;
}

std::string openMarkName(const std::string& recordingId)
{
    return recordingId + std::string(openMarkExtension);
}

std::optional<std::string> recordingOfOpenMarkName(const std::string& fileName)
{
    if (!fileName.ends_with(openMarkExtension))
        return std::nullopt;
    std::string recordingId = fileName.substr(0, fileName.size() - openMarkExtension.size());
    if (!isValidRecordingId(recordingId))
        return std::nullopt;
    return recordingId;
}

void ensureFolder(const std::filesystem::path& folder)
{
    std::filesystem::path path;
    for (const auto& part : folder) {
        path /= part;
        // Parents that exist already keep their modes: they may be shared folders.
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
            return;
    }
    // An earlier version made the folder 0755. Only a real folder of this user is changed, through
    // a descriptor, so that a link put in its place leads nowhere.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat info { };
    if (::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & 077) != 0)
        ::fchmod(fd, 0700);
    ::close(fd);
}

bool writeAtomically(const std::filesystem::path& target, std::string_view bytes)
{
    const std::filesystem::path folder = target.parent_path();
    std::string pattern =
        (folder / ("." + target.filename().string() + std::string(temporaryMarker) + "XXXXXX")).string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = writeAll(fd, bytes) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok)
        ok = ::rename(pattern.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(pattern.c_str());
        return false;
    }
    syncFolder(folder);
    return true;
}

bool isLeftoverTemporary(const std::string& fileName)
{
    if (fileName.size() < 2 || fileName[0] != '.')
        return false;
    const auto marker = fileName.rfind(temporaryMarker);
    if (marker == std::string::npos || fileName.size() - marker != temporaryMarker.size() + 6)
        return false;
    const std::string named = fileName.substr(1, marker - 1);
    return idOfFileName(named).has_value() || recordingOfOpenMarkName(named).has_value();
}

std::optional<std::uint64_t> freeSpace(const std::filesystem::path& folder)
{
    struct statvfs info { };
    if (::statvfs(folder.c_str(), &info) != 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

std::optional<std::uint64_t> regularFileSize(const std::filesystem::path& file)
{
    struct stat info { };
    if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

FileKind fileKind(const std::filesystem::path& file)
{
    struct stat info { };
    if (::lstat(file.c_str(), &info) != 0)
        return errno == ENOENT || errno == ENOTDIR ? FileKind::missing : FileKind::other;
    return S_ISREG(info.st_mode) ? FileKind::regular : FileKind::other;
}

std::optional<std::string> outOfRange(const UploadJob& job)
{
    if (const auto* segment = job.as<UploadJob::Segment>()) {
        if (segment->seq < 0 || segment->seq > mostSegments)
            return "its segment number is out of range";
        const double duration = segment->durationSeconds;
        if (!std::isfinite(duration) || duration < 0 || duration > 3600)
            return "its duration is out of range";
    }
    if (const auto* finish = job.as<UploadJob::Finish>()) {
        if (finish->segmentCount < 0 || finish->segmentCount > mostSegments)
            return "its segment count is out of range";
    }
    return std::nullopt;
}

}  // namespace corvandel::spool
