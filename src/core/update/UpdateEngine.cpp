#include "core/update/UpdateEngine.h"

#include "core/Log.h"
#include "core/OwnFiles.h"
#include "core/update/UpdateArchive.h"
#include "core/update/UpdateFeed.h"
#include "core/update/UpdateFetch.h"
#include "core/update/UpdateFolder.h"
#include "core/update/UpdateManifest.h"
#include "core/update/UpdateSignature.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>
#include <variant>

namespace corvandel {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const Logger& updateLog()
{
    static const Logger logger("update");
    return logger;
}

constexpr std::size_t kFeedLimitBytes = 1024 * 1024;
// The failure of a check the person asked for when no entry of the feed verified.
constexpr const char* kUnverifiedOffer = "An update offered in the feed could not be verified.";
constexpr const char* kDownloadPrefix = "corvandel-update-";

}  // namespace

class UpdateEngine::Impl : public std::enable_shared_from_this<Impl> {
public:
    Impl(Config config, Executor& owner, UpdateUserDriver& driver, UpdaterDelegate* delegate)
        : config_(std::move(config))
        , owner_(owner)
        , driver_(driver)
        , delegate_(delegate)
    { }

    ~Impl()
    {
        if (timer_)
            owner_.cancel(timer_);
        if (session_)
            session_->cancelled->store(true);
        if (worker_.joinable())
            worker_.join();
        if (session_)
            removeFiles(*session_);
        releaseRelaunch(relaunchGate_);
    }

    std::optional<std::string> start()
    {
        if (started_)
            return std::nullopt;
        if (!isWebAddress(feedURL()))
            return std::string("no update feed address is set");
        if (!verifyKeyShape())
            return std::string("no valid update key is built into the program");
        loadState();
        if (auto recovered = recoverInterruptedSwap(config_.installedFolder, config_.program))
            updateLog().error("%s", recovered->c_str());
        removeLeftovers();
        started_ = true;
        if (!automaticChecks_) {
            driver_.permissionRequested([weak = weak_from_this()](bool automaticChecks, bool) {
                if (auto self = weak.lock())
                    self->setAutomaticChecks(automaticChecks);
            });
        } else {
            scheduleTimer();
        }
        return std::nullopt;
    }

    bool automaticChecks() const { return automaticChecks_.value_or(false); }

    void setAutomaticChecks(bool on)
    {
        automaticChecks_ = on;
        saveState();
        if (on) {
            scheduleTimer();
        } else if (timer_) {
            owner_.cancel(timer_);
            timer_ = 0;
        }
    }

    void setAutomaticDownloads(bool on)
    {
        // Downloads always wait for the person's answer; the choice is kept for whoever asks.
        automaticDownloads_ = on;
    }

    // A background check still waiting for its feed does not keep the person's check from starting:
    // theirs takes it over (a slow feed would otherwise leave "Check Now" doing nothing until the
    // feed's deadline).
    bool canCheck() const
    {
        return started_ && (!session_ || (session_->stage == Stage::checking && !session_->userInitiated));
    }

    void check(bool userInitiated)
    {
        if (!canCheck())
            return;
        if (session_) {
            if (userInitiated)
                takeOverCheck();
            return;
        }
        Session session;
        session.id = ++lastSessionId_;
        session.userInitiated = userInitiated;
        session_ = std::move(session);
        const auto id = session_->id;
        if (userInitiated)
            driver_.userCheckStarted([weak = weak_from_this(), id] {
                if (auto self = weak.lock())
                    self->cancel(id);
            });
        const std::string url = feedURL();
        if (auto why = whyNotUpdateTransport(url))
            return fail(id, "The update feed address " + *why + ".");
        auto cancelled = session_->cancelled;
        runWorker([weak = weak_from_this(), &owner = owner_, id, url, cancelled, deadline = config_.feedDeadline] {
            std::string error;
            auto text = fetchUpdateText(url, kFeedLimitBytes, deadline, *cancelled, error);
            owner.async([weak, id, url, text = std::move(text), error] {
                if (auto self = weak.lock())
                    self->feedArrived(id, url, text, error);
            });
        });
    }

private:
    enum class Stage { checking, found, downloading, extracting, ready, installing };

    struct Session {
        std::uint64_t id = 0;
        bool userInitiated = false;
        Stage stage = Stage::checking;
        UpdateItem item;
        std::string sha256;  // of the archive, from the signed details
        std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
        fs::path downloadFolder;
        fs::path staging;
    };

    bool current(std::uint64_t id) const { return session_ && session_->id == id; }

    // The running background check becomes the person's: its card shows at once, it can be
    // cancelled from there, and its outcome (a failure too) is shown.
    void takeOverCheck()
    {
        session_->userInitiated = true;
        driver_.userCheckStarted([weak = weak_from_this(), id = session_->id] {
            if (auto self = weak.lock())
                self->cancel(id);
        });
    }

    std::string feedURL() const
    {
        if (delegate_) {
            if (auto chosen = delegate_->feedURL(); chosen && !chosen->empty())
                return *chosen;
        }
        return config_.feedURL;
    }

    bool verifyKeyShape() const
    {
        auto key = decodeBase64(config_.publicKey);
        return key && key->size() == 32;
    }

    // As long as the feed's, plus the signed length at the minimum rate.
    std::chrono::milliseconds downloadDeadline(std::uint64_t lengthBytes) const
    {
        const std::uint64_t rate = std::max<std::uint64_t>(config_.minimumDownloadBytesPerSecond, 1);
        const std::uint64_t milliseconds = lengthBytes / rate * 1000 + lengthBytes % rate * 1000 / rate;
        return config_.feedDeadline +
            std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(milliseconds));
    }

    void runWorker(std::function<void()> work)
    {
        if (worker_.joinable())
            worker_.join();
        worker_ = std::thread(std::move(work));
    }

    void post(std::function<void(Impl&)> step)
    {
        owner_.async([weak = weak_from_this(), step = std::move(step)] {
            if (auto self = weak.lock())
                step(*self);
        });
    }

    void scheduleTimer()
    {
        if (!started_ || timer_ || !automaticChecks())
            return;
        timer_ = owner_.asyncAfter(config_.checkInterval, [weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self)
                return;
            self->timer_ = 0;
            if (self->automaticChecks())
                self->check(false);
            self->scheduleTimer();
        });
    }

    void loadState()
    {
        // A few hundred bytes are written; what else stands there is not read whole, nor waited on.
        const files::Reading reading = files::readSmall(config_.stateFile, files::Links::follow, 1 << 20);
        json state = reading.bytes ? json::parse(*reading.bytes, nullptr, false) : json();
        if (!state.is_object())
            return;
        if (auto on = state.find("automaticChecks"); on != state.end() && on->is_boolean())
            automaticChecks_ = on->get<bool>();
        if (auto skipped = state.find("skippedBuilds"); skipped != state.end() && skipped->is_array()) {
            for (const auto& build : *skipped)
                if (build.is_number_integer())
                    skippedBuilds_.insert(build.get<std::int64_t>());
        }
        if (auto made = state.find("madeFolders"); made != state.end() && made->is_array()) {
            // A record without the identities of what was made (an older one, a hand-edited one)
            // matches no folder: what it names is left alone.
            for (const auto& record : *made) {
                if (record.is_string()) {
                    madeFolders_.try_emplace(record.get<std::string>());
                    continue;
                }
                const auto path = record.is_object() ? record.find("path") : record.end();
                if (path == record.end() || !path->is_string())
                    continue;
                auto& identities = madeFolders_[path->get<std::string>()];
                const auto folders = record.find("folders");
                if (folders == record.end() || !folders->is_array())
                    continue;
                for (const auto& folder : *folders) {
                    const auto device = folder.is_object() ? folder.find("device") : folder.end();
                    const auto inode = folder.is_object() ? folder.find("inode") : folder.end();
                    if (device != folder.end() && inode != folder.end() && device->is_number_unsigned() &&
                        inode->is_number_unsigned())
                        identities.push_back({device->get<std::uint64_t>(), inode->get<std::uint64_t>()});
                }
            }
        }
    }

    void saveState()
    {
        if (config_.stateFile.empty())
            return;
        json state = json::object();
        if (automaticChecks_)
            state["automaticChecks"] = *automaticChecks_;
        state["skippedBuilds"] = skippedBuilds_;
        for (const auto& [path, identities] : madeFolders_) {
            json folders = json::array();
            for (const FolderIdentity& identity : identities)
                folders.push_back({{"device", identity.device}, {"inode", identity.inode}});
            state["madeFolders"].push_back({{"path", path}, {"folders", std::move(folders)}});
        }
        std::error_code error;
        fs::create_directories(config_.stateFile.parent_path(), error);
        std::string why;
        if (!files::writeWhole(config_.stateFile, state.dump(2) + "\n", &why))
            updateLog().error("cannot write %s: %s", config_.stateFile.c_str(), why.c_str());
    }

    fs::path downloadBase() const
    {
        if (!config_.temporaryFolder.empty())
            return config_.temporaryFolder;
        const char* tmp = std::getenv("TMPDIR");
        return (tmp && *tmp) ? fs::path(tmp) : fs::path("/tmp");
    }

    // A folder made for this session is recorded before anything goes into it, with what it is
    // (its device and inode), so that a run that ends half-way leaves a record of what the next
    // start may remove: nothing else, of a like name or at a path the record names, is ever taken
    // for one of ours.
    void recordMade(const fs::path& folder)
    {
        auto& identities = madeFolders_[folder.string()];
        if (const auto identity = identityOf(folder))
            identities.push_back(*identity);
        saveState();
    }

    // The recorded folder `made` (and what a swap by renames set aside of it), while it is still
    // what was recorded; its record goes with it.
    std::vector<MadeRemoval> removeRecorded(const fs::path& made)
    {
        const auto found = madeFolders_.find(made.string());
        const std::vector<FolderIdentity> identities =
            found == madeFolders_.end() ? std::vector<FolderIdentity>() : found->second;
        if (made.filename().string().starts_with(kDownloadPrefix))
            return {removeFolderMadeForUpdate(downloadBase(), made, kDownloadPrefix, {}, identities)};
        return removeStagingFolder(config_.installedFolder, made, identities);
    }

    // Removes a folder of this session; its record goes once the folder has.
    void removeMade(fs::path& folder)
    {
        if (folder.empty())
            return;
        bool removed = true;
        for (const MadeRemoval& removal : removeRecorded(folder)) {
            if (removal.outcome == MadeRemoval::Outcome::leftAlone) {
                removed = false;
                updateLog().error("left %s as it is: %s", removal.path.c_str(), removal.why.c_str());
            }
        }
        if (removed && madeFolders_.erase(folder.string()))
            saveState();
        folder.clear();
    }

    // What an interrupted run recorded as made and did not remove: its download folder, the folder
    // it unpacked into beside the installed one and what a swap by renames set aside of it. Each
    // goes while it still is what was recorded, and each removal is logged. Without the installed
    // folder those beside it may be all that is left of it, so they stay, recorded, until it is back.
    void removeLeftovers()
    {
        const fs::path& installed = config_.installedFolder;
        std::error_code missing;
        const bool installedMissing = !installed.empty() && !fs::exists(installed, missing);
        std::map<std::string, std::vector<FolderIdentity>> kept;
        for (const auto& [made, identities] : madeFolders_) {
            if (installedMissing && !fs::path(made).filename().string().starts_with(kDownloadPrefix)) {
                kept.emplace(made, identities);
                continue;
            }
            for (const MadeRemoval& removal : removeRecorded(made)) {
                if (removal.outcome == MadeRemoval::Outcome::removed)
                    updateLog().notice("removed %s, which an interrupted update made", removal.path.c_str());
                else if (removal.outcome == MadeRemoval::Outcome::leftAlone)
                    updateLog().notice("left %s alone, though the update state names it: %s", removal.path.c_str(),
                        removal.why.c_str());
            }
        }
        if (kept != madeFolders_) {
            madeFolders_ = std::move(kept);
            saveState();
        }
    }

    void removeFiles(Session& session)
    {
        removeMade(session.downloadFolder);
        removeMade(session.staging);
    }

    // Ends the session; the driver hears that nothing is being installed any more.
    void finish(std::uint64_t id)
    {
        if (!current(id))
            return;
        removeFiles(*session_);
        session_.reset();
        driver_.dismissInstallation();
    }

    // `description` is what the card may show; `logged`, when given, is what the log gets instead
    // (words of the feed's, which never reach the card).
    void fail(std::uint64_t id, const std::string& description, const std::string& logged = {})
    {
        if (!current(id))
            return;
        removeFiles(*session_);
        updateLog().error("update failed: %s", (logged.empty() ? description : logged).c_str());
        if (!session_->userInitiated && session_->stage == Stage::checking) {
            session_.reset();
            return;
        }
        driver_.updaterError(description, [weak = weak_from_this(), id] {
            if (auto self = weak.lock())
                self->finish(id);
        });
    }

    void cancel(std::uint64_t id)
    {
        if (!current(id))
            return;
        session_->cancelled->store(true);
        // With no transfer under way nobody will post back, so the session ends here.
        if (session_->stage == Stage::found || session_->stage == Stage::ready)
            finish(id);
    }

    void feedArrived(
        std::uint64_t id, const std::string& url, const std::optional<std::string>& text, const std::string& error)
    {
        if (!current(id))
            return;
        if (session_->cancelled->load())
            return finish(id);
        if (!text)
            return fail(id, "The update server could not be reached (" + error + ").");
        // What the parser finds wrong may quote an entry (its version text): the log gets it.
        auto parsed = UpdateFeed::parse(*text, url);
        if (auto* problem = std::get_if<std::string>(&parsed))
            return fail(id, "The update feed could not be read.", "the update feed could not be read: " + *problem);
        // Nothing the feed says alone is offered: an old archive listed as a new version, a length
        // or a page nobody signed, ends here before anything is downloaded or shown; and such an
        // entry never hides a genuine one below it.
        std::vector<std::string> refusals;
        auto trusted = newestTrustedUpdate(
            std::get<UpdateFeed>(parsed).items, config_.publicKey, config_.currentBuild, skippedBuilds_, refusals);
        // Every refusal is logged; when nothing holds, the newest one is the check's failure, which
        // logs it itself. A refusal names the entry by the feed's own version text and quotes what
        // it claims, nobody's word: the card of a check the person asked for says only that an
        // offer could not be verified.
        for (std::size_t i = trusted ? 0 : 1; i < refusals.size(); ++i)
            updateLog().error("not offered: %s", refusals[i].c_str());
        if (!trusted && !refusals.empty())
            return fail(id, kUnverifiedOffer, refusals.front());
        if (!trusted) {
            driver_.updateNotFound("You have the newest version.", [weak = weak_from_this(), id] {
                if (auto self = weak.lock())
                    self->finish(id);
            });
            return;
        }
        UpdateItem& item = trusted->item;
        if (!item.informationOnly) {
            session_->sha256 = trusted->manifest.sha256;
            if (cannotUpdateItself(config_.installedFolder, config_.program)) {
                // Every check, the person's or not, tells that the new version is installed anew.
                updateLog().notice(
                    "%s was installed by an older version and cannot update itself", config_.installedFolder.c_str());
                item.informationOnly = true;
                item.cannotUpdateItself = true;
            } else if (auto why = whyFolderNotReplaceable(config_.installedFolder)) {
                // A copy that cannot replace itself points the person to the version's signed page.
                if (item.informationURL.empty())
                    return fail(id, "Corvandel " + item.displayVersion + " is out, but " + *why + ".");
                updateLog().notice("offering the information page: %s", why->c_str());
                item.informationOnly = true;
            }
        }
        session_->stage = Stage::found;
        session_->item = item;
        driver_.updateFound(item, [weak = weak_from_this(), id](UpdateChoice choice) {
            if (auto self = weak.lock())
                self->foundAnswered(id, choice);
        });
    }

    void foundAnswered(std::uint64_t id, UpdateChoice choice)
    {
        if (!current(id) || session_->stage != Stage::found)
            return;
        if (choice == UpdateChoice::skip) {
            skippedBuilds_.insert(session_->item.buildNumber);
            saveState();
        }
        if (choice != UpdateChoice::install || session_->item.informationOnly)
            return finish(id);
        startDownload(id);
    }

    void startDownload(std::uint64_t id)
    {
        Session& session = *session_;
        session.stage = Stage::downloading;
        const fs::path base = downloadBase();
        std::string pattern = (base / (std::string(kDownloadPrefix) + "XXXXXX")).string();
        if (!mkdtemp(pattern.data()))
            return fail(id, "There is no room for the download in " + base.string() + ".");
        session.downloadFolder = pattern;
        recordMade(session.downloadFolder);
        driver_.downloadStarted([weak = weak_from_this(), id] {
            if (auto self = weak.lock())
                self->cancel(id);
        });
        if (!current(id))
            return;
        driver_.downloadExpectedLength(session.item.length);
        const fs::path archive = session.downloadFolder / "archive";
        runWorker([weak = weak_from_this(), &owner = owner_, id, item = session.item, archive,
                      cancelled = session.cancelled, deadline = downloadDeadline(session.item.length)] {
            auto post = [&](std::function<void(Impl&)> step) {
                owner.async([weak, step = std::move(step)] {
                    if (auto self = weak.lock())
                        step(*self);
                });
            };
            std::string error;
            const bool downloaded = downloadUpdateArchive(
                item.archiveURL, archive, item.length, deadline,
                [&](std::uint64_t bytes) { post([id, bytes](Impl& self) { self.received(id, bytes); }); }, *cancelled,
                error);
            post([id, downloaded, error](Impl& self) { self.downloaded(id, downloaded, error); });
        });
    }

    void received(std::uint64_t id, std::uint64_t bytes)
    {
        if (current(id) && session_->stage == Stage::downloading && !session_->cancelled->load())
            driver_.downloadReceived(bytes);
    }

    void downloaded(std::uint64_t id, bool ok, const std::string& error)
    {
        if (!current(id))
            return;
        if (session_->cancelled->load())
            return finish(id);
        if (!ok)
            return fail(id, "The download did not complete: " + error + ".",
                "the download of " + session_->item.archiveURL + " did not complete: " + error);
        session_->stage = Stage::extracting;
        driver_.extractionStarted();
        if (!current(id))
            return;
        std::string stagingError;
        session_->staging = makeStagingFolder(config_.installedFolder, stagingError);
        if (session_->staging.empty())
            return fail(id, "The update could not be unpacked: " + stagingError + ".");
        recordMade(session_->staging);
        runWorker([weak = weak_from_this(), &owner = owner_, id, sha256 = session_->sha256,
                      archive = session_->downloadFolder / "archive", staging = session_->staging,
                      cancelled = session_->cancelled, program = config_.program, limits = config_.unpackLimits] {
            auto post = [&](std::function<void(Impl&)> step) {
                owner.async([weak, step = std::move(step)] {
                    if (auto self = weak.lock())
                        step(*self);
                });
            };
            std::string error;
            // Nothing of the archive is read by libarchive before it is the one that was signed.
            const auto digest = sha256OfFile(archive, error);
            bool ok = digest && *digest == sha256;
            if (!ok) {
                error = "the update was refused: " +
                    (digest ? std::string("the download is not the archive its signed details name") : error);
            } else {
                ok = extractUpdateArchive(
                    archive, staging,
                    [&](double fraction) { post([id, fraction](Impl& self) { self.extracting(id, fraction); }); },
                    *cancelled, error, limits);
                if (ok) {
                    if (auto why = whyNotInstallation(staging, program)) {
                        ok = false;
                        error = *why;
                    }
                }
                if (!ok)
                    error = "the update could not be unpacked: " + error;
            }
            post([id, ok, error](Impl& self) { self.extracted(id, ok, error); });
        });
    }

    void extracting(std::uint64_t id, double fraction)
    {
        if (current(id) && session_->stage == Stage::extracting)
            driver_.extractionProgress(fraction);
    }

    void extracted(std::uint64_t id, bool ok, const std::string& error)
    {
        if (!current(id))
            return;
        if (session_->cancelled->load())
            return finish(id);
        if (!ok) {
            std::string text = error;
            text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
            return fail(id, text + ".");
        }
        removeMade(session_->downloadFolder);
        session_->stage = Stage::ready;
        driver_.readyToRelaunch([weak = weak_from_this(), id](UpdateChoice choice) {
            if (auto self = weak.lock())
                self->readyAnswered(id, choice);
        });
    }

    void readyAnswered(std::uint64_t id, UpdateChoice choice)
    {
        if (!current(id) || session_->stage != Stage::ready)
            return;
        if (choice == UpdateChoice::skip) {
            skippedBuilds_.insert(session_->item.buildNumber);
            saveState();
        }
        if (choice != UpdateChoice::install)
            return finish(id);
        session_->stage = Stage::installing;
        driver_.installing(false, [] {});
        if (!current(id))
            return;
        // The folder was judged when the feed arrived; files put into it since (a take saved
        // there while the installation waited) would go with the swap.
        if (auto why = whyFolderNotReplaceable(config_.installedFolder))
            return fail(id, "The new version was not put in place: " + *why + ".");
        // After the swap the installed folder stands where the new one was unpacked (or, halfway
        // through a swap by renames, beside it): recorded first, it is removed there too.
        if (const auto installed = identityOf(config_.installedFolder)) {
            madeFolders_[session_->staging.string()].push_back(*installed);
            saveState();
        }
        // The relaunch waits before the swap begins: should this process die between the renames
        // of a swap without the atomic exchange, nothing else could put the previous installation
        // back and start the program again. Without it there is no swap.
        std::string error;
        const int gate = config_.relaunch(config_.installedFolder, config_.program, session_->staging, error);
        if (gate < 0)
            return fail(id, "The new version was not put in place: " + error + ".");
        if (!config_.swapFolders(config_.installedFolder, session_->staging, error)) {
            standDownRelaunch(gate);
            return fail(id, "The new version could not be put in place: " + error + ".");
        }
        // The previous installation is now where the new one was unpacked.
        removeMade(session_->staging);
        updateLog().notice(
            "installed Corvandel %s in %s", session_->item.displayVersion.c_str(), config_.installedFolder.c_str());
        relaunchGate_ = gate;
        session_.reset();
        driver_.installedAndRelaunched(true, [] {});
        if (config_.terminate)
            config_.terminate();
    }

    Config config_;
    Executor& owner_;
    UpdateUserDriver& driver_;
    UpdaterDelegate* delegate_;
    bool started_ = false;
    std::optional<bool> automaticChecks_;  // nothing until the person was asked
    bool automaticDownloads_ = false;
    std::set<std::int64_t> skippedBuilds_;
    // By a run that has not removed them yet (recordMade), with what may stand there.
    std::map<std::string, std::vector<FolderIdentity>> madeFolders_;
    Executor::TimerId timer_ = 0;
    std::optional<Session> session_;
    std::uint64_t lastSessionId_ = 0;
    std::thread worker_;
    int relaunchGate_ = -1;
};

UpdateEngine::UpdateEngine(Config config, Executor& owner, UpdateUserDriver& driver, UpdaterDelegate* delegate)
    : impl_(std::make_shared<Impl>(std::move(config), owner, driver, delegate))
{ }

UpdateEngine::~UpdateEngine() = default;

std::optional<std::string> UpdateEngine::start()
{
    return impl_->start();
}
void UpdateEngine::setAutomaticallyDownloadsUpdates(bool on)
{
    impl_->setAutomaticDownloads(on);
}
bool UpdateEngine::automaticallyChecksForUpdates() const
{
    return impl_->automaticChecks();
}
void UpdateEngine::setAutomaticallyChecksForUpdates(bool on)
{
    impl_->setAutomaticChecks(on);
}
bool UpdateEngine::canCheckForUpdates() const
{
    return impl_->canCheck();
}
void UpdateEngine::checkForUpdates()
{
    impl_->check(true);
}
void UpdateEngine::checkForUpdatesInBackground()
{
    impl_->check(false);
}

}  // namespace corvandel
