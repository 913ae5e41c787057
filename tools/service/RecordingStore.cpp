/*
 * Keeps recordings as one folder each below the root, holding recording.json, init.mp4 and
 * numbered segment files, and mirrors their metadata in a map. The constructor fills the map from
 * disk; afterwards lookups are answered from the map, and changes are written through to
 * recording.json. A recording has to be created before anything can be uploaded to it, and
 * finishing it closes it to uploads but not to renaming or removal. One mutex guards the map and
 * the file writes, and functions ending in Locked expect the caller to hold it.
 */
#include "service/RecordingStore.h"

#include "service/FileWrite.h"
#include "service/ServiceText.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

namespace corvandel::service {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The fixed-width UTC form makes text order equal to time order, which listWhere() relies on for
// sorting.
std::string nowIso8601()
{
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// JSON keys are strings, so segment 3 of 2.0 seconds is stored as "3": 2.0. Names used here must
// match those fromJson() reads, or a recording is lost or loses details at the next start.
json toJson(const RecordingMeta& meta)
{
    json segments = json::object();
    for (const auto& [seq, duration] : meta.segments)
        segments[std::to_string(seq)] = duration;
    json object = {{"id", meta.id}, {"owner", meta.owner}, {"title", meta.title}, {"codecs", meta.codecs},
        {"width", meta.width}, {"height", meta.height}, {"createdAt", meta.createdAt}, {"hasInit", meta.hasInit},
        {"finished", meta.finished}, {"segmentCount", meta.segmentCount}, {"segments", segments}};
    if (meta.fps)
        object["fps"] = *meta.fps;
    return object;
}

// Fields read with at() are required, those read with value() fall back to a default when absent.
// A missing required field or a value of the wrong type throws, and the whole recording is then
// refused rather than half loaded.
std::optional<RecordingMeta> fromJson(const json& object)
{
    try {
        RecordingMeta meta;
        meta.id = object.at("id").get<std::string>();
        meta.owner = object.at("owner").get<std::string>();
        meta.title = object.at("title").get<std::string>();
        meta.codecs = object.at("codecs").get<std::string>();
        meta.width = object.at("width").get<int>();
        meta.height = object.at("height").get<int>();
        if (object.contains("fps"))
            meta.fps = object.at("fps").get<int>();
        meta.createdAt = object.value("createdAt", std::string());
        meta.hasInit = object.value("hasInit", false);
        meta.finished = object.value("finished", false);
        meta.segmentCount = object.value("segmentCount", -1);
        // A named copy, because items() only refers to the object it walks and a temporary would
        // be gone before the loop ran.
        const json segments = object.value("segments", json::object());
        for (const auto& [key, value] : segments.items()) {
            // A key that does not start with a number makes stoi throw, which ends in the catch
            // below.
            meta.segments[std::stoi(key)] = value.get<double>();
        }
        return meta;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

RecordingStore::RecordingStore(fs::path root)
    : root_(std::move(root))
{
    std::error_code error;
    makePrivateFolders(root_);
    // A folder of an earlier run may be open to others; everything below it is then out of reach.
    std::error_code ignored;
    fs::permissions(root_, fs::perms::owner_all, ignored);
    // The error code overloads end the scan instead of throwing, so a root that cannot be listed
    // gives an empty store.
    for (fs::directory_iterator it(root_, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!isRecordingId(name))
            continue;
        std::ifstream in(it->path() / "recording.json", std::ios::binary);
        if (!in)
            continue;
        std::stringstream text;
        text << in.rdbuf();
        // With exceptions turned off, broken JSON comes back as a discarded value and costs only
        // this one recording.
        json object = json::parse(text.str(), nullptr, false);
        if (object.is_discarded())
            continue;
        auto meta = fromJson(object);
        // Paths are built from the id, so an entry whose id differs from its folder's name would
        // lead to another folder's files.
        if (meta && meta->id == name)
            recordings_[name] = *meta;
    }
}

// Gives an empty path for a malformed id, so that such text never becomes part of a path. A path
// returned does not mean that the recording exists.
fs::path RecordingStore::folder(const std::string& id) const
{
    return isRecordingId(id) ? root_ / id : fs::path();
}

// Segment 7 becomes "00000007.m4s"; the padding makes name order follow number order up to eight
// digits. The id is not checked here, so callers look it up in the map first.
fs::path RecordingStore::segmentPath(const std::string& id, int seq) const
{
    char name[32];
    std::snprintf(name, sizeof name, "%08d.m4s", seq);
    return root_ / id / "segments" / name;
}

// Writes the metadata it is passed, not the map's entry, which lets create() save a recording
// before adding it to the map.
bool RecordingStore::saveLocked(const RecordingMeta& meta) const
{
    return writeFileAtomically(root_ / meta.id / "recording.json", toJson(meta).dump(2));
}

// The pointer leads into the map, so use it only while the lock is held and the entry exists.
// refusal is set only when the result is null.
RecordingMeta* RecordingStore::ownedLocked(const std::string& owner, const std::string& id, Result& refusal)
{
    auto found = recordings_.find(id);
    // Another account's recording is answered as missing: its existence is not the caller's business.
    if (found == recordings_.end() || found->second.owner != owner) {
        refusal = Result::notFound;
        return nullptr;
    }
    return &found->second;
}

RecordingStore::Result RecordingStore::create(const RecordingMeta& meta)
{
    if (!isRecordingId(meta.id))
        return Result::notFound;
    std::lock_guard lock(mutex_);
    auto found = recordings_.find(meta.id);
    if (found != recordings_.end()) {
        // A create repeated after a lost answer must not fail the upload that follows it.
        return found->second.owner == meta.owner ? Result::done : Result::conflict;
    }
    // Upload state is reset whatever the caller filled in, since a new recording has no files yet.
    RecordingMeta stored = meta;
    stored.createdAt = nowIso8601();
    stored.hasInit = false;
    stored.finished = false;
    stored.segmentCount = -1;
    stored.segments.clear();
    // Saved before it enters the map: after a failed write the recording is still unknown, and a
    // repeated create starts afresh.
    if (!saveLocked(stored))
        return Result::failed;
    recordings_[stored.id] = stored;
    return Result::created;
}

RecordingStore::Result RecordingStore::putInit(
    const std::string& owner, const std::string& id, const std::string& bytes)
{
    std::lock_guard lock(mutex_);
    Result refusal{};
    RecordingMeta* meta = ownedLocked(owner, id, refusal);
    if (!meta)
        return refusal;
    if (meta->finished)
        return Result::finished;
    // The file is written before hasInit is set, so the flag is not raised for bytes that never
    // reached the disk.
    if (!writeFileAtomically(root_ / id / "init.mp4", bytes))
        return Result::failed;
    // Only the first initialization segment changes the metadata; a later one just replaces the
    // file.
    if (!meta->hasInit) {
        meta->hasInit = true;
        if (!saveLocked(*meta))
            return Result::failed;
    }
    return Result::done;
}

RecordingStore::Result RecordingStore::putSegment(
    const std::string& owner, const std::string& id, int seq, double durationSeconds, const std::string& bytes)
{
    std::lock_guard lock(mutex_);
    Result refusal{};
    RecordingMeta* meta = ownedLocked(owner, id, refusal);
    if (!meta)
        return refusal;
    if (meta->finished)
        return Result::finished;
    if (!writeFileAtomically(segmentPath(id, seq), bytes))
        return Result::failed;
    // Keyed by number, so segments may arrive in any order and a repeat replaces: segment 3 sent
    // with 2.0 and then 1.5 seconds counts once, as 1.5.
    meta->segments[seq] = durationSeconds;
    return saveLocked(*meta) ? Result::done : Result::failed;
}

// The count is stored without being compared with the segments present, and a repeated finish
// overwrites it. A shortfall shows up in the state text of the pages.
RecordingStore::Result RecordingStore::finish(const std::string& owner, const std::string& id, int segmentCount)
{
    std::lock_guard lock(mutex_);
    Result refusal{};
    RecordingMeta* meta = ownedLocked(owner, id, refusal);
    if (!meta)
        return refusal;
    meta->finished = true;
    meta->segmentCount = segmentCount;
    return saveLocked(*meta) ? Result::done : Result::failed;
}

RecordingStore::Result RecordingStore::rename(const std::string& owner, const std::string& id, const std::string& title)
{
    std::lock_guard lock(mutex_);
    Result refusal{};
    RecordingMeta* meta = ownedLocked(owner, id, refusal);
    if (!meta)
        return refusal;
    // There is no check of finished here, so a title can still change after the upload has ended.
    meta->title = title;
    return saveLocked(*meta) ? Result::done : Result::failed;
}

RecordingStore::Result RecordingStore::remove(const std::string& owner, const std::string& id)
{
    std::lock_guard lock(mutex_);
    Result refusal{};
    if (!ownedLocked(owner, id, refusal))
        return refusal;
    std::error_code error;
    // remove_all reports no error for a folder that is already gone, so such a recording is still
    // removed as done.
    fs::remove_all(root_ / id, error);
    recordings_.erase(id);
    return error ? Result::failed : Result::done;
}

// Returns a copy, usable after the lock is released. The owner is not checked, so callers that
// need that compare it themselves.
std::optional<RecordingMeta> RecordingStore::get(const std::string& id) const
{
    std::lock_guard lock(mutex_);
    auto found = recordings_.find(id);
    if (found == recordings_.end())
        return std::nullopt;
    return found->second;
}

std::vector<RecordingMeta> RecordingStore::list() const
{
    return listWhere([](const RecordingMeta&) { return true; });
}

std::vector<RecordingMeta> RecordingStore::listOwnedBy(const std::string& owner) const
{
    return listWhere([&owner](const RecordingMeta& meta) { return meta.owner == owner; });
}

// Copies the matches under the lock and sorts them after releasing it. The predicate runs under
// the lock and should stay quick.
std::vector<RecordingMeta> RecordingStore::listWhere(const std::function<bool(const RecordingMeta&)>& wanted) const
{
    std::vector<RecordingMeta> found;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, meta] : recordings_) {
            if (wanted(meta))
                found.push_back(meta);
        }
    }
    // Newest first, by comparing the stored text; an empty createdAt comes last. The stable sort
    // keeps the map's order for recordings made within the same second.
    std::stable_sort(found.begin(), found.end(),
        [](const RecordingMeta& a, const RecordingMeta& b) { return a.createdAt > b.createdAt; });
    return found;
}

// Lists the files whose bytes, joined in this order, make up the playable recording. The
// initialization segment must lead, so without it the list is empty even when segments are stored.
// Gaps are passed over: segments 0, 1 and 3 give four paths.
std::vector<fs::path> RecordingStore::assembledFiles(const std::string& id) const
{
    std::lock_guard lock(mutex_);
    auto found = recordings_.find(id);
    if (found == recordings_.end() || !found->second.hasInit)
        return {};
    std::vector<fs::path> files{root_ / id / "init.mp4"};
    for (const auto& entry : found->second.segments)
        files.push_back(segmentPath(id, entry.first));
    return files;
}

}  // namespace corvandel::service
