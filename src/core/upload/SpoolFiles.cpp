/*
 * Maps item and recording ids to spool file names and back, prepares the spool folder, and asks
 * the file system about free space and file types. The reverse mappings accept a name only if the
 * forward ones could have produced it, and the check for leftover temporaries relies on both.
 * File-system failures come back as an empty result or a FileKind, while folder preparation gives
 * up silently.
 */
#include "core/upload/SpoolFiles.h"

#include "core/Format.h"
#include "core/OwnFiles.h"
#include "core/upload/CorvandelClient.h"

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace corvandel::spool {
namespace {

constexpr std::string_view openMarkExtension = ".open";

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
    // Splitting at the first dot makes "000000000042.json.x" yield the extension ".json.x", which
    // is refused below.
    const auto dot = fileName.find('.');
    if (dot == std::string::npos)
        return std::nullopt;
    const std::string stem = fileName.substr(0, dot);
    const std::string extension = fileName.substr(dot);
    if (extension != ".json" && extension != ".bin")
        return std::nullopt;
    long long id = 0;
    // Formatting the number again must give the same stem, so each id has one name: "42" parses as
    // 42 but formats as "000000000042" and is refused. Ids of more than 12 digits still pass,
    // since the width is only a minimum.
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
    // The mask 077 picks the group and other bits: 0755 leaves 055 and is tightened, 0700 leaves 0
    // and is not touched.
    if (::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & 077) != 0)
        ::fchmod(fd, 0700);
    ::close(fd);
}

bool isLeftoverTemporary(const std::string& fileName)
{
    std::string named;
    return files::isTemporaryName(fileName, &named) &&
        (idOfFileName(named).has_value() || recordingOfOpenMarkName(named).has_value());
}

std::optional<std::uint64_t> freeSpace(const std::filesystem::path& folder)
{
    struct statvfs info { };
    if (::statvfs(folder.c_str(), &info) != 0)
        return std::nullopt;
    // Both factors are widened first, so the product is not cut off where the platform's fields
    // are 32 bits wide.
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
    // ENOTDIR means a parent in the path is not a folder, so the file cannot exist. Other errors,
    // such as a denied search permission, prove no absence and must not read as missing.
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
        // NaN compares false with both bounds and would pass without the isfinite test.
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
