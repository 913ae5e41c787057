#pragma once
// Recordings on disk: <root>/<id>/recording.json, init.mp4 and segments/<seq, 8 digits>.m4s.
// Only ids of the form "rec_" + 20 letters or digits reach a path, so nothing leaves <root>.
//
// Threads: every function may be called from any thread; one private mutex guards the metadata
// and the files (uploads of one service are serialised while they touch the disk).

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvandel::service {

struct RecordingMeta {
    std::string id;
    std::string owner;  // account id
    std::string title;
    std::string codecs;
    int width = 0;
    int height = 0;
    std::optional<int> fps;
    std::string createdAt;  // ISO 8601, UTC
    bool hasInit = false;
    bool finished = false;
    int segmentCount = -1;
    std::map<int, double> segments;  // seq → duration in seconds
};

class RecordingStore {
public:
    // Loads every <root>/<id>/recording.json; folders with other names or damaged records are left.
    explicit RecordingStore(std::filesystem::path root);

    enum class Result {
        done,      // stored / changed
        created,   // create of a new recording
        notFound,  // no such recording for this owner
        finished,  // uploads after finish
        conflict,  // the id belongs to another account
        failed,    // the disk refused
    };

    Result create(const RecordingMeta& meta);
    Result putInit(const std::string& owner, const std::string& id, const std::string& bytes);
    Result putSegment(
        const std::string& owner, const std::string& id, int seq, double durationSeconds, const std::string& bytes);
    Result finish(const std::string& owner, const std::string& id, int segmentCount);
    Result rename(const std::string& owner, const std::string& id, const std::string& title);
    Result remove(const std::string& owner, const std::string& id);

    std::optional<RecordingMeta> get(const std::string& id) const;
    std::vector<RecordingMeta> list() const;  // newest first
    // The recordings of one account only, newest first.
    std::vector<RecordingMeta> listOwnedBy(const std::string& owner) const;
    // Init segment then media segments in order of their numbers; empty without an init segment.
    std::vector<std::filesystem::path> assembledFiles(const std::string& id) const;
    std::filesystem::path folder(const std::string& id) const;

private:
    // Copies of the recordings `wanted` picks, newest first; only those are copied.
    std::vector<RecordingMeta> listWhere(const std::function<bool(const RecordingMeta&)>& wanted) const;
    RecordingMeta* ownedLocked(const std::string& owner, const std::string& id, Result& refusal);
    bool saveLocked(const RecordingMeta& meta) const;
    std::filesystem::path segmentPath(const std::string& id, int seq) const;

    const std::filesystem::path root_;
    mutable std::mutex mutex_;
    std::map<std::string, RecordingMeta> recordings_;  // guarded by mutex_
};

}  // namespace corvandel::service
