#include "core/upload/UploadQueue.h"

#include "core/Log.h"
#include "core/SerialQueue.h"
#include "core/upload/SpoolFiles.h"
#include "core/upload/UploadQueueCore.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace corvandel {

using nlohmann::json;

// ---- The public face: every call is posted to the executor ----

UploadQueue::UploadQueue(CorvandelClient client, std::filesystem::path spool, std::int64_t memoryLimitBytes,
    std::int64_t diskLimitBytes, std::int64_t diskReserveBytes, int concurrency, StatusCallback onStatus,
    UploadQueueHooks hooks)
{
    if (hooks.executor) {
        executor_ = hooks.executor;
    } else {
        auto own = std::make_shared<SerialQueue>("corvandel.upload");
        ownQueue_ = own.get();
        executor_ = std::move(own);
    }
    core_ = std::make_shared<Core>(std::move(client), std::move(spool), memoryLimitBytes, diskLimitBytes,
        diskReserveBytes, concurrency, std::move(onStatus), *executor_, std::move(hooks));
}

UploadQueue::~UploadQueue()
{
    // Order matters: no new work, running requests abandoned and their threads joined, then the
    // queue's own executor finishes what it holds and joins; only then does the state go.
    core_->beginStopping();
    if (ownQueue_) {
        // Pending timers are cancelled from the queue's own thread: SerialQueue waits on a
        // reference to its earliest timer, which must not be freed from another thread meanwhile.
        ownQueue_->sync([core = core_] { core->cancelTimers(); });
    }
    executor_.reset();
    core_.reset();
}

std::filesystem::path UploadQueue::defaultSpool()
{
    std::filesystem::path data;
    const char* xdgData = std::getenv("XDG_DATA_HOME");
    if (xdgData && *xdgData && std::filesystem::path(xdgData).is_absolute()) {
        data = xdgData;
    } else {
        const char* home = std::getenv("HOME");
        data = std::filesystem::path(home && *home ? home : "/") / ".local" / "share";
    }
    return data / "Brimwell" / "spool";
}

void UploadQueue::submit(UploadJob job, SharedBytes data)
{
    core_->submit(std::move(job), std::move(data));
}

void UploadQueue::submit(UploadJob job, Bytes data)
{
    core_->submit(std::move(job), std::make_shared<const Bytes>(std::move(data)));
}

void UploadQueue::setClient(CorvandelClient client)
{
    core_->post([client = std::move(client)](Core& core) mutable { core.setClient(std::move(client)); });
}

void UploadQueue::start()
{
    core_->beginReading();
    core_->post([](Core& core) { core.start(); });
}

void UploadQueue::enqueue(UploadJob job, SharedBytes data, std::function<void()> done)
{
    core_->post([job = std::move(job), data = std::move(data), done = std::move(done)](Core& core) {
        core.enqueue(job, data);
        if (done)
            done();
    });
}

void UploadQueue::discard(const std::string& recordingId, std::function<void()> done)
{
    core_->post([recordingId, done = std::move(done)](Core& core) {
        core.discard(recordingId);
        if (done)
            done();
    });
}

void UploadQueue::persistAll(std::function<void(int)> done)
{
    core_->post([done = std::move(done)](Core& core) {
        const int notSaved = core.persistAll();
        if (done)
            done(notSaved);
    });
}

int UploadQueue::persistAllAndWait()
{
    if (executor_->isCurrent())
        return core_->persistAll();
    auto finished = std::make_shared<std::promise<int>>();
    std::future<int> wait = finished->get_future();
    persistAll([finished](int notSaved) { finished->set_value(notSaved); });
    return wait.get();
}

void UploadQueue::drained(std::function<void()> done)
{
    core_->post([done = std::move(done)](Core& core) mutable { core.drained(std::move(done)); });
}

void UploadQueue::drained(std::chrono::duration<double> timeout, std::function<void(bool)> done)
{
    core_->post([timeout, done = std::move(done)](Core& core) mutable { core.drained(timeout, std::move(done)); });
}

bool UploadQueue::waitDrained(std::chrono::duration<double> timeout)
{
    if (executor_->isCurrent())
        throw std::logic_error("waitDrained() would wait for its own executor");
    auto result = std::make_shared<std::promise<bool>>();
    std::future<bool> wait = result->get_future();
    drained(timeout, [result](bool isDrained) { result->set_value(isDrained); });
    return wait.get();
}

UploadStatus UploadQueue::current() const
{
    return core_->current();
}

int UploadQueue::pending(const std::string& recordingId) const
{
    return core_->pending(recordingId);
}

UploadLoss UploadQueue::lost(const std::string& recordingId) const
{
    return core_->lost(recordingId);
}

// ---- Construction and the parts that run on any thread ----

UploadQueue::Core::Core(CorvandelClient client, std::filesystem::path spool, std::int64_t memoryLimitBytes,
    std::int64_t diskLimitBytes, std::int64_t diskReserveBytes, int concurrency, StatusCallback onStatus,
    Executor& executor, UploadQueueHooks hooks)
    : spool_(std::move(spool))
    , memoryLimitBytes_(memoryLimitBytes)
    , diskLimitBytes_(diskLimitBytes)
    , diskReserveBytes_(diskReserveBytes)
    , concurrency_(std::max(1, concurrency))
    , onStatus_(std::move(onStatus))
    , executor_(executor)
    , send_(std::move(hooks.send))
    , freeSpace_(std::move(hooks.freeSpace))
    , dropped_(std::move(hooks.dropped))
    , workers_(std::max(1, concurrency))
    , client_(std::make_shared<const CorvandelClient>(std::move(client)))
    , spoolLock_(std::move(hooks.spoolLock))
{
    if (!send_) {
        send_ = [this](const CorvandelClient& client, const UploadJob& job, const UploadBody& body,
                    UploadQueueHooks::Done done) {
            workers_.run([this, client, job, body, done = std::move(done)] {
                std::optional<UploadFailure> outcome;
                try {
                    outcome = client.send(job, body, &stopping_);
                } catch (const std::exception& error) {
                    outcome = UploadFailure::transient(error.what());
                }
                done(std::move(outcome));
            });
        };
    }
    if (!freeSpace_)
        freeSpace_ = [](const std::filesystem::path& folder) { return spool::freeSpace(folder); };
}

void UploadQueue::Core::post(std::function<void(Core&)> task)
{
    if (stopping_)
        return;
    std::weak_ptr<Core> weak = weak_from_this();
    executor_.async([weak, task = std::move(task)] {
        if (auto core = weak.lock(); core && !core->stopping_)
            task(*core);
    });
}

void UploadQueue::Core::beginStopping()
{
    stopping_ = true;
    workers_.stop();
}

void UploadQueue::Core::submit(UploadJob job, SharedBytes data)
{
    std::uint64_t number = 0;
    bool reading = false;
    {
        std::lock_guard lock(inboxMutex_);
        ++unread_;
        ++unreadByRecording_[job.recordingId()];
        number = nextSubmission_++;
        reading = reading_;
        inbox_.push_back({number, std::move(job), std::move(data)});
    }
    // One task per submission keeps submissions in line with enqueue() calls made around them. A
    // task admits everything up to its own submission: it may run before the start-up task, which
    // then finds the earlier submissions already admitted.
    if (reading)
        post([number](Core& core) { core.readThrough(number); });
}

void UploadQueue::Core::beginReading()
{
    std::lock_guard lock(inboxMutex_);
    if (reading_)
        return;
    reading_ = true;
    readFrom_ = nextSubmission_;
}

UploadStatus UploadQueue::Core::current() const
{
    std::lock_guard lock(snapshotMutex_);
    return snapshot_;
}

int UploadQueue::Core::pending(const std::string& recordingId) const
{
    // The inbox first: a submission leaves it only after its admission was published, so a job
    // is counted in one place or both, never in neither.
    int count = 0;
    {
        std::lock_guard lock(inboxMutex_);
        auto it = unreadByRecording_.find(recordingId);
        if (it != unreadByRecording_.end())
            count += it->second;
    }
    std::lock_guard lock(snapshotMutex_);
    auto it = pendingByRecording_.find(recordingId);
    return count + (it == pendingByRecording_.end() ? 0 : it->second);
}

UploadLoss UploadQueue::Core::lost(const std::string& recordingId) const
{
    std::lock_guard lock(snapshotMutex_);
    auto it = losses_.find(recordingId);
    return it == losses_.end() ? UploadLoss{} : it->second;
}

bool UploadQueue::Core::unreadIsZero() const
{
    std::lock_guard lock(inboxMutex_);
    return unread_ == 0;
}

// ---- Admission and the spool (executor only) ----

void UploadQueue::Core::setClient(CorvandelClient client)
{
    client_ = std::make_shared<const CorvandelClient>(std::move(client));
}

void UploadQueue::Core::start()
{
    if (started_)
        return;
    ensureLoaded();
    started_ = true;
    publish();
    kick();
    // Admit what was submitted before start() was called; later submissions have tasks of their own.
    std::uint64_t before = 0;
    {
        std::lock_guard lock(inboxMutex_);
        before = readFrom_;
    }
    if (before > 0)
        readThrough(before - 1);
}

void UploadQueue::Core::readThrough(std::uint64_t last)
{
    for (;;) {
        std::optional<Submission> next;
        {
            std::lock_guard lock(inboxMutex_);
            if (inbox_.empty() || inbox_.front().number > last)
                return;
            next.emplace(std::move(inbox_.front()));
            inbox_.pop_front();
        }
        enqueue(next->job, next->data);
        {
            std::lock_guard lock(inboxMutex_);
            --unread_;
            auto it = unreadByRecording_.find(next->job.recordingId());
            if (it != unreadByRecording_.end() && --it->second <= 0)
                unreadByRecording_.erase(it);
        }
        wakeIfDrained();
    }
}

void UploadQueue::Core::readInbox()
{
    readThrough(std::numeric_limits<std::uint64_t>::max());
}

void UploadQueue::Core::enqueue(const UploadJob& job, const SharedBytes& data)
{
    // Files of an earlier run must be known before any id is handed out, or a job admitted
    // before start() would overwrite them.
    ensureLoaded();
    if (discarded_.count(job.recordingId()) && !job.is<UploadJob::Delete>())
        return;
    markBeforeAdmission(job);
    const std::int64_t id = nextId_++;
    Payload payload;
    if (!data) {
        writeEntry(id, job, false);
    } else {
        const auto sizeBytes = static_cast<std::int64_t>(data->size());
        if (memoryBytes_ + sizeBytes <= memoryLimitBytes_) {
            payload = {Payload::Kind::memory, data, {}, sizeBytes};
            memoryBytes_ += sizeBytes;
        } else if (diskBytes_ + sizeBytes <= diskLimitBytes_ && diskHasRoom(sizeBytes) && writePayload(id, *data)) {
            writeEntry(id, job, true);
            payload = {Payload::Kind::disk, nullptr, payloadFile(id), sizeBytes};
            diskBytes_ += sizeBytes;
        } else {
            status_.droppedSegments += 1;
            status_.lastError = bufferFullMessage;
            Log::upload().error("dropped %s: memory %ld B, spool %ld B", job.label().c_str(),
                static_cast<long>(memoryBytes_), static_cast<long>(diskBytes_));
            giveUp(job, UploadLoss::Reason::bufferFull, bufferFullMessage);
            publish();
            return;
        }
    }
    items_.push_back(Item{id, job, std::move(payload)});
    markAfterAdmission(job);
    publish();
    kick();
}

void UploadQueue::Core::giveUp(const UploadJob& job, UploadLoss::Reason reason, const std::string& detail)
{
    const bool media = job.is<UploadJob::Segment>();
    const bool whole = job.is<UploadJob::Create>() || job.is<UploadJob::InitSegment>();
    if (media || whole) {
        std::lock_guard lock(snapshotMutex_);
        UploadLoss& loss = losses_[job.recordingId()];
        if (loss.reason == UploadLoss::Reason::none) {
            loss.reason = reason;
            loss.detail = detail;
        }
        loss.segments += media ? 1 : 0;
        loss.wholeRecording = loss.wholeRecording || whole;
    }
    if (dropped_)
        dropped_(job, detail);
}

void UploadQueue::Core::markBeforeAdmission(const UploadJob& job)
{
    if (!spoolLock_)
        return;
    const std::string& recordingId = job.recordingId();
    if (job.is<UploadJob::Create>()) {
        openRecordings_[recordingId] = 0;
        writeOpenMark(recordingId, 0);
    } else if (const auto* segment = job.as<UploadJob::Segment>()) {
        auto open = openRecordings_.find(recordingId);
        if (open != openRecordings_.end() && segment->seq + 1 > open->second) {
            open->second = segment->seq + 1;
            writeOpenMark(recordingId, open->second);
        }
    }
}

void UploadQueue::Core::markAfterAdmission(const UploadJob& job)
{
    // Once the finish or delete has its own record, the mark has nothing left to tell.
    if (!job.is<UploadJob::Finish>() && !job.is<UploadJob::Delete>())
        return;
    if (openRecordings_.erase(job.recordingId()) == 0)
        return;
    std::error_code ignored;
    std::filesystem::remove(spool_ / spool::openMarkName(job.recordingId()), ignored);
}

void UploadQueue::Core::writeOpenMark(const std::string& recordingId, std::int64_t segmentCount)
{
    if (!isValidRecordingId(recordingId))
        return;
    spool::ensureFolder(spool_);
    const json mark = {{"recordingId", recordingId}, {"segmentCount", segmentCount}};
    // A failed write costs only the finish after a crash; the next segment tries again.
    spool::writeAtomically(spool_ / spool::openMarkName(recordingId), mark.dump());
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
            std::ifstream file(entry.path(), std::ios::binary);
            if (!file)
                throw std::runtime_error("unreadable");
            std::stringstream text;
            text << file.rdbuf();
            const json record = json::parse(text.str());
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
                const spool::FileKind kind = spool::fileKind(payloadFile(id));
                const auto size = spool::regularFileSize(payloadFile(id));
                if (kind == spool::FileKind::other)
                    throw std::runtime_error("its payload file is not a regular file");
                if (kind == spool::FileKind::missing || !size) {
                    deleteRecord = true;
                    problem = "its payload file is missing";
                } else {
                    payload = {Payload::Kind::disk, nullptr, payloadFile(id), static_cast<std::int64_t>(*size)};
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

    // A payload without its record (the process died between the two writes) can never be sent:
    // nothing says what it is.
    for (const auto& [id, file] : payloadFiles) {
        if (recordIds.count(id))
            continue;
        std::filesystem::remove(file, error);
        Log::upload().error("removed spool payload %s: it has no job record", file.filename().c_str());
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
    std::map<std::string, std::int64_t> open;  // recording → media segments its take made
    for (const std::string& name : openMarks) {
        const std::filesystem::path file = spool_ / name;
        std::int64_t segmentCount = 0;
        try {
            std::ifstream stream(file, std::ios::binary);
            const json mark = json::parse(stream);
            const json& count = mark.at("segmentCount");
            if (count.is_number_integer() && count.get<std::int64_t>() >= 0)
                segmentCount = count.get<std::int64_t>();
        } catch (const std::exception&) {
            // A damaged mark still says that the recording was left open.
        }
        open[*spool::recordingOfOpenMarkName(name)] = segmentCount;
    }
    std::set<std::string> closed;
    for (const Item& item : items_) {
        const std::string& recordingId = item.job.recordingId();
        if (item.job.is<UploadJob::Finish>() || item.job.is<UploadJob::Delete>()) {
            closed.insert(recordingId);
            continue;
        }
        std::int64_t& segmentCount = open[recordingId];
        if (const auto* segment = item.job.as<UploadJob::Segment>())
            segmentCount = std::max(segmentCount, segment->seq + 1);
    }
    for (const auto& [recordingId, segmentCount] : open) {
        if (!closed.count(recordingId) && isValidRecordingId(recordingId)) {
            Log::upload().notice("recording %s was cut off before its end: its finish is queued after its last job, "
                                 "with %lld segments",
                recordingId.c_str(), static_cast<long long>(segmentCount));
            enqueue(UploadJob::Finish{recordingId, segmentCount}, nullptr);
        }
    }
    std::error_code ignored;
    for (const std::string& name : openMarks)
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
    return spool::writeAtomically(recordFile(id), record.dump(-1, ' ', false, json::error_handler_t::replace));
}

bool UploadQueue::Core::writePayload(std::int64_t id, const Bytes& bytes)
{
    if (!spoolLock_)
        return false;
    spool::ensureFolder(spool_);
    return spool::writeAtomically(
        payloadFile(id), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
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
            if (!writePayload(item.id, *item.payload.bytes)) {
                lost(item);
                continue;
            }
            if (!writeEntry(item.id, item.job, true)) {
                std::error_code ignored;
                std::filesystem::remove(payloadFile(item.id), ignored);
                lost(item);
                continue;
            }
            memoryBytes_ -= item.payload.sizeBytes;
            diskBytes_ += item.payload.sizeBytes;
            item.payload = {Payload::Kind::disk, nullptr, payloadFile(item.id), item.payload.sizeBytes};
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

void UploadQueue::Core::remove(std::int64_t id)
{
    auto it = std::find_if(items_.begin(), items_.end(), [id](const Item& item) { return item.id == id; });
    if (it == items_.end())
        return;
    if (it->payload.kind == Payload::Kind::memory)
        memoryBytes_ -= it->payload.sizeBytes;
    else if (it->payload.kind == Payload::Kind::disk)
        diskBytes_ -= it->payload.sizeBytes;
    items_.erase(it);
    std::error_code ignored;
    std::filesystem::remove(recordFile(id), ignored);
    std::filesystem::remove(payloadFile(id), ignored);
    publish();
}

void UploadQueue::Core::publish()
{
    refreshRate();
    status_.pendingJobs = static_cast<std::int64_t>(items_.size());
    status_.memoryBytes = memoryBytes_;
    status_.diskBytes = diskBytes_;
    {
        std::lock_guard lock(snapshotMutex_);
        snapshot_ = status_;
        pendingByRecording_.clear();
        for (const Item& item : items_)
            ++pendingByRecording_[item.job.recordingId()];
    }
    if (onStatus_)
        onStatus_(status_);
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
