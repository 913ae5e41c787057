#pragma once
// The roles between the update engine and the update driver. The engine finds, downloads and
// installs versions; every step the person could see arrives at the driver as one of sixteen
// callbacks, and the driver answers found and ready updates with an `UpdateChoice`.
//
// Threads: the engine calls these on its owner thread (the main thread in the program), and the
// driver calls the engine there too.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace corvandel {

// The person's answer to a found or ready update.
enum class UpdateChoice { skip = 0, install = 1, dismiss = 2 };

// One version as the feed lists it. Only what `manifest` says is trusted, once its signature holds
// (UpdateManifest.h); the other members are the feed's own word.
struct UpdateItem {
    std::string displayVersion;     // "0.2.0"
    std::int64_t buildNumber = 0;   // compared with the running build
    std::string archiveURL;         // absolute http(s) address of the archive
    std::uint64_t length = 0;       // exact archive size in bytes
    std::string manifest;           // the signed details of the archive; empty when the feed has none
    std::string manifestSignature;  // Ed25519 signature of `manifest`, Base64
    bool informationOnly = false;   // nothing to install: only the information address
    std::string informationURL;     // http(s) page about the version; may be empty
    // Set by the engine, never by the feed: the installed copy cannot update itself (it was
    // installed by an older version), so the version is offered to be installed anew, from its
    // page when it has one. Information only.
    bool cannotUpdateItself = false;

    bool operator==(const UpdateItem&) const = default;
};

class UpdateUserDriver {
public:
    using Reply = std::function<void(UpdateChoice)>;
    using Acknowledgement = std::function<void()>;
    using Cancellation = std::function<void()>;
    using PermissionReply = std::function<void(bool automaticChecks, bool sendSystemProfile)>;

    virtual ~UpdateUserDriver() = default;
    virtual void permissionRequested(PermissionReply reply) = 0;                           // 1
    virtual void userCheckStarted(Cancellation cancel) = 0;                                // 2
    virtual void updateFound(const UpdateItem& item, Reply reply) = 0;                     // 3
    virtual void releaseNotesLoaded() = 0;                                                 // 4
    virtual void releaseNotesFailed(const std::string& description) = 0;                   // 5
    virtual void updateNotFound(const std::string& description, Acknowledgement ack) = 0;  // 6
    virtual void updaterError(const std::string& description, Acknowledgement ack) = 0;    // 7
    virtual void downloadStarted(Cancellation cancel) = 0;                                 // 8
    virtual void downloadExpectedLength(std::uint64_t bytes) = 0;                          // 9
    virtual void downloadReceived(std::uint64_t bytes) = 0;                                // 10
    virtual void extractionStarted() = 0;                                                  // 11
    virtual void extractionProgress(double fraction) = 0;                                  // 12
    virtual void readyToRelaunch(Reply reply) = 0;                                         // 13
    virtual void installing(bool applicationTerminated, Cancellation retryTerminate) = 0;  // 14
    virtual void installedAndRelaunched(bool relaunched, Acknowledgement ack) = 0;         // 15
    virtual void dismissInstallation() = 0;                                                // 16
};

class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;
    // A feed address that replaces the built-in one, or nothing.
    virtual std::optional<std::string> feedURL() = 0;
};

// What the driver, the settings window and the update card ask of the engine.
class UpdateFramework {
public:
    virtual ~UpdateFramework() = default;
    // Returns a description when the engine cannot work (no feed, no key); it then stays inert.
    virtual std::optional<std::string> start() = 0;
    virtual void setAutomaticallyDownloadsUpdates(bool on) = 0;
    virtual bool automaticallyChecksForUpdates() const = 0;
    virtual void setAutomaticallyChecksForUpdates(bool on) = 0;
    // False while a check, download or installation is under way, except a background check still
    // waiting for its feed: the person's check takes that one over.
    virtual bool canCheckForUpdates() const = 0;
    virtual void checkForUpdates() = 0;  // the person asked
    virtual void checkForUpdatesInBackground() = 0;
};

}  // namespace corvandel
