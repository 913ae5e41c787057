// The upload queue's spool: the open marks of recordings being recorded, the reload of what an
// earlier run left, the files of spooled jobs, the copies of payloads that wait too long in memory,
// and writing everything to disk at the end. Every function runs on the queue's executor.

#include "core/Log.h"
#include "core/OwnFiles.h"
#include "core/upload/SpoolFiles.h"
#include "core/upload/UploadQueueCore.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace corvandel {

using nlohmann::json;

void UploadQueue::Core::markBeforeAdmission(const UploadJob& job)
{
    if (!spoolLock_)
        return;
    const std::string& recordingId = job.recordingId();
    if (const auto* create = job.as<UploadJob::Create>()) {
        OpenMark& mark = openRecordings_[recordingId] = OpenMark{};
        mark.title = create->title;
        writeOpenMark(recordingId, mark);
        return;
    }
    auto open = openRecordings_.find(recordingId);
    if (open == openRecordings_.end())
        return;
    OpenMark& mark = open->second;
    if (const auto* segment = job.as<UploadJob::Segment>()) {
        if (segment->seq + 1 > mark.segmentCount) {
            mark.segmentCount = segment->seq + 1;
            writeOpenMark(recordingId, mark);
        }
    } else if (job.is<UploadJob::InitSegment>() && !mark.initMade) {
        mark.initMade = true;
        writeOpenMark(recordingId, mark);
    }
}

void UploadQueue::Core::markAfterAdmission(const UploadJob& job)
{
    // Once the finish or delete has its own record, the mark has nothing left to tell.
    if (job.is<UploadJob::Finish>() || job.is<UploadJob::Delete>())
        removeOpenMark(job.recordingId());
}

void UploadQueue::Core::markDone(const UploadJob& job)
{
    auto open = openRecordings_.find(job.recordingId());
    if (open == openRecordings_.end())
        return;
    OpenMark& mark = open->second;
    if (job.is<UploadJob::Segment>())
        mark.segmentsDone += 1;
    else if (job.is<UploadJob::InitSegment>())
        mark.initDone = true;
    else
        return;
    writeOpenMark(job.recordingId(), mark);
}

void UploadQueue::Core::writeOpenMark(const std::string& recordingId, const OpenMark& mark)
{
    if (!isValidRecordingId(recordingId))
        return;
    spool::ensureFolder(spool_);
    const json text = {{"recordingId", recordingId}, {"title", mark.title}, {"segmentCount", mark.segmentCount},
        {"segmentsDone", mark.segmentsDone}, {"initMade", mark.initMade}, {"initDone", mark.initDone}};
    // A failed write costs only the finish after a crash, or the count of what it lost; the next
    // change tries again.
    files::writeWhole(
        spool_ / spool::openMarkName(recordingId), text.dump(-1, ' ', false, json::error_handler_t::replace));
}

void UploadQueue::Core::removeOpenMark(const std::string& recordingId)
{
    if (openRecordings_.erase(recordingId) == 0)
        return;
    std::error_code ignored;
    std::filesystem::remove(spool_ / spool::openMarkName(recordingId), ignored);
}

void UploadQueue::Core::ensureLoaded()
{
    if (loaded_)
        return;
    loaded_ = true;
    std::string why;
    if (!spoolLock_)
        spoolLock_ = SpoolLock::acquire(spool_, &why);
    if (!spoolLock_) {
        // Another queue owns these files: sharing them would mix two queues' jobs.
        Log::upload().error("not using the spool: %s; waiting jobs stay in memory only", why.c_str());
        status_.lastError = "The upload spool is in use by another copy of Corvandel";
        return;
    }
    reload();
}

void UploadQueue::Core::reload()
{
    spool::ensureFolder(spool_);
    std::error_code error;
    std::filesystem::directory_iterator listing(spool_, error);
    if (error)
        return;

    std::vector<Item> loaded;
    std::int64_t highestRemainingId = -1;
    std::set<std::int64_t> recordIds;
    std::vector<std::pair<std::int64_t, std::filesystem::path>> payloadFiles;
    std::vector<std::string> openMarks;
    for (const auto& entry : listing) {
        const std::string name = entry.path().filename().string();
        if (spool::isLeftoverTemporary(name)) {
            std::filesystem::remove(entry.path(), error);  // a write that a crash cut short
            continue;
        }
        if (spool::recordingOfOpenMarkName(name)) {
            openMarks.push_back(name);
            continue;
        }
        const std::optional<std::int64_t> fileId = spool::idOfFileName(name);
        if (entry.path().extension() != ".json") {
            if (fileId) {
                highestRemainingId = std::max(highestRemainingId, *fileId);
                payloadFiles.emplace_back(*fileId, entry.path());
            }
            continue;
        }
        if (fileId)
            recordIds.insert(*fileId);

        std::optional<Item> item;
        std::string problem;
        bool deleteRecord = false;
        try {
            // Not through a link, not blocking on a FIFO, never more than a record can hold.
            const files::Reading reading = files::readSmall(entry.path(), files::Links::refuse, spool::mostRecordBytes);
            if (!reading.bytes)
                throw std::runtime_error("it " + reading.problem);
            const json record = json::parse(*reading.bytes);
            const json& idValue = record.at("id");
            if (!idValue.is_number_integer())
                throw std::runtime_error("\"id\" is not an integer");
            const auto id = idValue.get<std::int64_t>();
            UploadJob job = UploadJob::fromJson(record.at("job"));
            if (!record.at("hasPayload").is_boolean() || !record.at("baseURL").is_string())
                throw std::runtime_error("\"hasPayload\" or \"baseURL\" has the wrong type");
            // A record that names another item must not make two items share one payload file.
            if (!fileId || *fileId != id)
                throw std::runtime_error("its id does not match its file name");
            // Numbers that reach a request's path and headers.
            if (const auto why = spool::outOfRange(job))
                throw std::runtime_error(*why);
            Payload payload;
            if (record.at("hasPayload").get<bool>()) {
                // A symbolic link would be followed out of the spool: such a record is kept, not sent.
                const files::Inspection file =
                    files::inspect(payloadFile(id), files::Links::refuse, mostPayloadBytes());
                if (file.missing) {
                    deleteRecord = true;
                    problem = "its payload file is missing";
                } else if (!file.problem.empty()) {
                    throw std::runtime_error("its payload file " + file.problem);
                } else {
                    payload = {
                        Payload::Kind::disk, nullptr, payloadFile(id), static_cast<std::int64_t>(file.sizeBytes)};
                }
            }
            if (!deleteRecord)
                item = Item{id, std::move(job), std::move(payload)};
        } catch (const std::exception& failure) {
            problem = failure.what();
        }

        if (deleteRecord) {
            std::filesystem::remove(entry.path(), error);
            Log::upload().error("removed spool record %s: %s", name.c_str(), problem.c_str());
            continue;
        }
        if (fileId)
            highestRemainingId = std::max(highestRemainingId, *fileId);
        if (!item) {
            Log::upload().error("kept unreadable spool record %s: %s", name.c_str(), problem.c_str());
            continue;
        }
        loaded.push_back(std::move(*item));
    }

    // A payload without its record was left by a process that died between the two removals of a
    // job that had ended, or between the two writes of a job that was in memory: nothing names
    // it, so it can never be sent. Not an error in itself: what such an end lost is told with its
    // recording, as the cut-off recordings are finished below.
    for (const auto& [id, file] : payloadFiles) {
        if (recordIds.count(id))
            continue;
        const files::Inspection found = files::inspect(file, files::Links::refuse, UINT64_MAX);
        if (found.missing)
            continue;
        if (!found.problem.empty()) {
            // Not a payload this program wrote, and a folder would not go anyway: said as it is.
            Log::upload().notice(
                "left spool entry %s alone: it %s, not a payload", file.filename().c_str(), found.problem.c_str());
            continue;
        }
        if (std::filesystem::remove(file, error))
            Log::upload().notice("removed spool payload %s: it has no job record", file.filename().c_str());
        else
            Log::upload().error("could not remove spool payload %s, which has no job record: %s",
                file.filename().c_str(), error.message().c_str());
    }

    std::stable_sort(loaded.begin(), loaded.end(), [](const Item& a, const Item& b) { return a.id < b.id; });
    if (!loaded.empty())
        nextId_ = std::max(nextId_, loaded.back().id + 1);
    // Above every id that still has a file here, so that no new job overwrites a kept record.
    nextId_ = std::max(nextId_, highestRemainingId + 1);
    for (Item& item : loaded) {
        if (item.payload.kind == Payload::Kind::disk)
            diskBytes_ += item.payload.sizeBytes;
        items_.push_back(std::move(item));
    }
    if (!loaded.empty())
        Log::upload().info("reloaded %ld jobs from the spool", static_cast<long>(loaded.size()));
    finishCutOffRecordings(openMarks);
}

void UploadQueue::Core::finishCutOffRecordings(const std::vector<std::string>& openMarks)
{
    // Every recording here is an earlier run's: this run's jobs are admitted only after the reload.
    struct Left {
        CutOffRecording recording;
        std::optional<std::int64_t> segmentsDone;  // older marks do not tell
        bool initMade = false;
        bool initDone = false;
        bool initSpooled = false;
        std::set<std::int64_t> spooledSegments;
        bool closed = false;
    };
    std::map<std::string, Left> open;
    std::vector<std::string> readMarks;
    for (const std::string& name : openMarks) {
        const files::Reading reading = files::readSmall(spool_ / name, files::Links::refuse, spool::mostRecordBytes);
        if (reading.missing)
            continue;
        if (!reading.bytes) {
            // Nothing this program wrote: it tells nothing of a recording, and it stays as it is.
            Log::upload().error("kept unreadable spool mark %s: it %s", name.c_str(), reading.problem.c_str());
            continue;
        }
        readMarks.push_back(name);
        Left& left = open[*spool::recordingOfOpenMarkName(name)];
        try {
            const json mark = json::parse(*reading.bytes);
            std::vector<std::string> damaged;
            auto count = [&](const char* member) -> std::optional<std::int64_t> {
                const auto found = mark.find(member);
                if (found == mark.end())
                    return std::nullopt;
                // A count no take can reach would go out as the recording's finish.
                const bool fits = found->is_number_unsigned()
                    ? found->get<std::uint64_t>() <= static_cast<std::uint64_t>(spool::mostSegments)
                    : found->is_number_integer() && found->get<std::int64_t>() >= 0 &&
                        found->get<std::int64_t>() <= spool::mostSegments;
                if (!fits) {
                    damaged.push_back(member);
                    return std::nullopt;
                }
                return found->get<std::int64_t>();
            };
            auto flag = [&](const char* member) {
                const auto found = mark.find(member);
                return found != mark.end() && found->is_boolean() && found->get<bool>();
            };
            left.recording.segmentCount = count("segmentCount").value_or(0);
            left.segmentsDone = count("segmentsDone");
            left.initMade = flag("initMade");
            left.initDone = flag("initDone");
            if (const auto title = mark.find("title"); title != mark.end() && title->is_string())
                left.recording.title = title->get<std::string>();
            for (const std::string& member : damaged)
                Log::upload().error("spool mark %s is damaged: its \"%s\" is not a count a take can reach",
                    name.c_str(), member.c_str());
        } catch (const std::exception&) {
            // A damaged mark still says that the recording was left open.
        }
    }
    for (const Item& item : items_) {
        Left& left = open[item.job.recordingId()];
        if (item.job.is<UploadJob::Finish>() || item.job.is<UploadJob::Delete>()) {
            left.closed = true;
        } else if (const auto* create = item.job.as<UploadJob::Create>()) {
            if (left.recording.title.empty())
                left.recording.title = create->title;
        } else if (const auto* segment = item.job.as<UploadJob::Segment>()) {
            left.recording.segmentCount = std::max(left.recording.segmentCount, segment->seq + 1);
            left.spooledSegments.insert(segment->seq);
        } else if (item.job.is<UploadJob::InitSegment>()) {
            left.initSpooled = true;
        }
    }
    for (auto& [recordingId, left] : open) {
        if (left.closed || !isValidRecordingId(recordingId))
            continue;
        CutOffRecording& recording = left.recording;
        recording.recordingId = recordingId;
        // What the take made and neither left the queue nor reached the spool went with the process.
        if (left.segmentsDone) {
            const auto spooled = static_cast<std::int64_t>(left.spooledSegments.size());
            recording.lostSegments = std::max<std::int64_t>(0, recording.segmentCount - *left.segmentsDone - spooled);
        }
        recording.initLost = left.initMade && !left.initDone && !left.initSpooled;
        std::string line = "recording " + recordingId +
            " was cut off before its end: its finish is queued after its last job, with " +
            std::to_string(recording.segmentCount) + " segments";
        if (recording.lostSegments > 0)
            line += "; " + std::to_string(recording.lostSegments) +
                " of them were lost: the program ended without saving them";
        if (recording.initLost)
            line += "; its initialization segment was lost: the program ended without saving it";
        if (recording.lostAny())
            Log::upload().error("%s", line.c_str());
        else
            Log::upload().notice("%s", line.c_str());
        enqueue(UploadJob::Finish{recordingId, recording.segmentCount}, nullptr);
        if (cutOff_)
            cutOff_(recording);
    }
    std::error_code ignored;
    for (const std::string& name : readMarks)
        std::filesystem::remove(spool_ / name, ignored);
}

bool UploadQueue::Core::writeEntry(std::int64_t id, const UploadJob& job, bool hasPayload)
{
    if (!spoolLock_)
        return false;
    spool::ensureFolder(spool_);
    const json record = {
        {"id", id}, {"job", job.toJson()}, {"hasPayload", hasPayload}, {"baseURL", client_->baseUrl()}};
    // A failed write only costs the job its survival of a restart; persistAll() tries again.
    return files::writeWhole(recordFile(id), record.dump(-1, ' ', false, json::error_handler_t::replace));
}

bool UploadQueue::Core::writePayload(std::int64_t id, const Bytes& bytes)
{
    if (!spoolLock_)
        return false;
    spool::ensureFolder(spool_);
    return files::writeWhole(
        payloadFile(id), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool UploadQueue::Core::writeSpooledJob(std::int64_t id, const UploadJob& job, const Bytes& bytes)
{
    // The record last: a record on disk always names a payload that is there.
    if (writePayload(id, bytes) && writeEntry(id, job, true))
        return true;
    removeFiles(id);
    return false;
}

void UploadQueue::Core::removeFiles(std::int64_t id)
{
    // Without the lock the files by these names are another queue's.
    if (!spoolLock_)
        return;
    std::error_code ignored;
    std::filesystem::remove(recordFile(id), ignored);
    std::filesystem::remove(payloadFile(id), ignored);
}

bool UploadQueue::Core::spoolPayload(Item& item)
{
    if (!writeSpooledJob(item.id, item.job, *item.payload.bytes))
        return false;
    const std::int64_t sizeBytes = item.payload.sizeBytes;
    memoryBytes_ -= sizeBytes;
    diskBytes_ += sizeBytes;
    // A send of the bytes under way keeps them; later sends read the file.
    item.payload = {Payload::Kind::disk, nullptr, payloadFile(item.id), sizeBytes};
    return true;
}

void UploadQueue::Core::scheduleSpoolCopies()
{
    if (!spoolLock_ || stopping_ || spoolCopying_)
        return;
    std::optional<TimePoint> due;
    for (const Item& item : items_)
        if (item.payload.kind == Payload::Kind::memory && (!due || item.spoolCopyAt < *due))
            due = item.spoolCopyAt;
    if (!due || (spoolTimer_ && spoolTimerAt_ <= *due))
        return;
    if (spoolTimer_) {
        executor_.cancel(spoolTimer_);
        timers_.erase(spoolTimer_);
    }
    spoolTimerAt_ = *due;
    spoolTimer_ = startTimer(std::max(Executor::Clock::duration::zero(), *due - executor_.now()), [](Core& core) {
        core.spoolTimer_ = 0;
        core.spoolCopying_ = true;
        core.copyDueToSpool();
    });
}

void UploadQueue::Core::copyDueToSpool()
{
    const TimePoint now = executor_.now();
    auto due = std::find_if(items_.begin(), items_.end(),
        [now](const Item& item) { return item.payload.kind == Payload::Kind::memory && item.spoolCopyAt <= now; });
    if (due == items_.end()) {
        spoolCopying_ = false;
        scheduleSpoolCopies();
        return;
    }
    const std::int64_t sizeBytes = due->payload.sizeBytes;
    if (diskBytes_ + sizeBytes <= diskLimitBytes_ && diskHasRoom(sizeBytes) && spoolPayload(*due)) {
        publish();
    } else {
        // No room in the spool, or the write failed: it stays in memory only, and is tried again.
        due->spoolCopyAt = now + spoolCopyAfter;
    }
    post([](Core& core) { core.copyDueToSpool(); });
}

bool UploadQueue::Core::diskHasRoom(std::int64_t sizeBytes)
{
    spool::ensureFolder(spool_);
    const std::optional<std::uint64_t> available = freeSpace_(spool_);
    if (!available)
        return true;
    return static_cast<__int128>(*available) - sizeBytes >= diskReserveBytes_;
}

int UploadQueue::Core::persistAll()
{
    ensureLoaded();
    readInbox();
    int notSaved = 0;
    auto lost = [&](const Item& item) {
        notSaved += 1;
        Log::upload().error("could not save %s of %s to the spool: it is lost when the program ends",
            item.job.label().c_str(), item.job.recordingId().c_str());
    };
    for (Item& item : items_) {
        if (!spoolLock_) {
            lost(item);
            continue;
        }
        if (item.payload.kind == Payload::Kind::memory) {
            // Written in order while the volume has room: a smaller payload after a failed one
            // may still fit.
            if (!spoolPayload(item))
                lost(item);
        } else if (!spool::regularFileSize(recordFile(item.id))) {
            if (!writeEntry(item.id, item.job, item.payload.kind == Payload::Kind::disk))
                lost(item);
        }
    }
    if (notSaved > 0)
        Log::upload().error(
            "%d waiting jobs could not be saved to the spool %s and are lost", notSaved, spool_.c_str());
    publish();
    return notSaved;
}

std::filesystem::path UploadQueue::Core::recordFile(std::int64_t id) const
{
    return spool_ / spool::recordName(id);
}

std::filesystem::path UploadQueue::Core::payloadFile(std::int64_t id) const
{
    return spool_ / spool::payloadName(id);
}

}  // namespace corvandel
