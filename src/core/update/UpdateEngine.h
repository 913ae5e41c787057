#pragma once
// The program's own update engine. It reads the feed (over https, or http to this computer),
// offers the newest version that was not skipped once its signed details hold against the key
// built into the program (a newer build, a bounded length, the archive's SHA-256), downloads it to
// a private temporary file capped at that length, checks the file's SHA-256 before unpacking
// anything, unpacks it safely into a new folder beside the installed one, swaps the two folders in
// one step and starts the new version once this process has ended through the shell's deferred
// termination. The process that waits to start it is made before the swap, so that it can put the
// previous installation back should this process die half-way through a swap by renames; when it
// cannot be made, nothing is swapped. No word of a feed entry whose signed details do not hold
// reaches the driver: the log names it, and a check the person asked for fails with a sentence of
// our own. The person's check takes over a background check that still waits for its feed.
// Every step the person could see goes to the user driver, in this order:
//
//   check asked for → userCheckStarted; feed read → updateFound | updateNotFound | updaterError;
//   install → downloadStarted, downloadExpectedLength, downloadReceived…; extractionStarted,
//   extractionProgress…; readyToRelaunch; install → installing, installedAndRelaunched; and at the
//   end of every session that did not relaunch, dismissInstallation.
//
// A failure after something was shown, or in a check the person asked for, reaches the driver as
// updaterError; a background check's failure is only logged. Every failure removes the temporary
// download and the unpacked folder, and a start removes what an interrupted run left of both,
// after putting back an installed folder that an interrupted swap left aside; the installed
// folder changes only by the final swap, and only while it still holds nothing but the files its
// marker lists (UpdateFolder.h).
//
// Threads: construct, call and destroy on the owner executor's thread (the main thread in the
// program); the driver's callbacks arrive there. Transfers and unpacking run on one worker thread
// at a time, which posts back to the owner executor; the destructor cancels and joins it, so the
// executor must outlive the engine.

#include "core/Executor.h"
#include "core/update/UpdateArchive.h"
#include "core/update/UpdateFolder.h"
#include "core/update/UpdateFramework.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace corvandel {

class UpdateEngine final : public UpdateFramework {
public:
    struct Config {
        std::string feedURL;    // the built-in feed address (the delegate may name another)
        std::string publicKey;  // Base64 of the raw 32-byte Ed25519 public key
        std::int64_t currentBuild = 0;
        std::filesystem::path installedFolder;           // the self-contained folder; empty: none
        std::filesystem::path program = kUpdateProgram;  // inside the folder; started after the swap
        std::filesystem::path stateFile;                 // automatic-check choice and skipped builds
        std::filesystem::path temporaryFolder;           // downloads go below it; empty: $TMPDIR or /tmp
        std::chrono::seconds checkInterval = std::chrono::hours(4);
        // A feed not read in full by then is abandoned, so that the next check can run. The
        // archive gets as long again plus its signed length at the minimum rate.
        std::chrono::milliseconds feedDeadline = std::chrono::seconds(60);
        std::uint64_t minimumDownloadBytesPerSecond = 16 * 1024;
        UpdateArchiveLimits unpackLimits;
        // Puts the unpacked folder in the installed one's place; tests swap by renames here and end
        // the process between them.
        std::function<bool(
            const std::filesystem::path& installed, const std::filesystem::path& staged, std::string& error)>
            swapFolders = swapInstalledFolder;
        // Makes the process that starts the program once this one has ended (relaunchAfterExit);
        // returns its gate, or -1 and why not, and then nothing is swapped. Tests make it fail.
        std::function<int(const std::filesystem::path& installed, const std::filesystem::path& program,
            const std::filesystem::path& staged, std::string& error)>
            relaunch = relaunchAfterExit;
        // The shell's deferred termination: saves waiting uploads, then ends the process.
        std::function<void()> terminate;
    };

    UpdateEngine(Config config, Executor& owner, UpdateUserDriver& driver, UpdaterDelegate* delegate);
    ~UpdateEngine() override;
    UpdateEngine(const UpdateEngine&) = delete;
    UpdateEngine& operator=(const UpdateEngine&) = delete;

    std::optional<std::string> start() override;
    void setAutomaticallyDownloadsUpdates(bool on) override;
    bool automaticallyChecksForUpdates() const override;
    void setAutomaticallyChecksForUpdates(bool on) override;
    bool canCheckForUpdates() const override;
    void checkForUpdates() override;
    void checkForUpdatesInBackground() override;

    class Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace corvandel
