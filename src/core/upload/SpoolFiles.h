#pragma once
// File operations of the upload spool: names, free space, leftovers. Its files are written with
// files::writeWhole (core/OwnFiles.h).
//
// Threads: free functions with no shared state; the upload queue calls them on its executor.

#include "core/upload/UploadJob.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvandel::spool {

// "000000000042.json" and "000000000042.bin" for item 42.
std::string recordName(std::int64_t id);
std::string payloadName(std::int64_t id);
// The id of a file named like recordName()/payloadName(), when the name has exactly that form.
std::optional<std::int64_t> idOfFileName(const std::string& fileName);

// "rec_….open": the mark of a recording still being recorded, holding how many media segments its
// take has made so far. A crash leaves it behind, so the next start knows to finish the recording.
std::string openMarkName(const std::string& recordingId);
// The recording of a file named like openMarkName(), when the name has exactly that form.
std::optional<std::string> recordingOfOpenMarkName(const std::string& fileName);

// Creates the folder and its missing parents, private to the user (0700: the spool holds what is
// being recorded), and closes an existing folder of the user's that others may read or enter; a
// failure is left for the next operation to meet.
void ensureFolder(const std::filesystem::path& folder);

// True for the new files of a write of the spool's own (a record, a payload, a mark) that a
// process that died mid-write leaves behind.
bool isLeftoverTemporary(const std::string& fileName);

// Bytes available to an unprivileged writer on the volume that holds `folder`.
std::optional<std::uint64_t> freeSpace(const std::filesystem::path& folder);

// The file's size, when it exists as a regular file; a symbolic link is not followed.
std::optional<std::uint64_t> regularFileSize(const std::filesystem::path& file);
// Whether the file is absent (nothing by that name), or there but not a regular file (a symbolic
// link, a folder …).
enum class FileKind { missing, regular, other };
FileKind fileKind(const std::filesystem::path& file);

// The most a job record or an open mark can hold: a few hundred bytes are written; anything
// larger by this name is not the program's.
inline constexpr std::size_t mostRecordBytes = 16384;
// The highest segment number or count a take can reach.
inline constexpr std::int64_t mostSegments = 99'999'999;

// What makes a job read back from a record unfit to send, if anything: numbers no recording can
// have (a segment number or count outside 0 to 99,999,999, a duration outside 0 to 3600 s).
std::optional<std::string> outOfRange(const UploadJob& job);

}  // namespace corvandel::spool
