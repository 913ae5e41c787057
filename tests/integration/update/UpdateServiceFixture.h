#pragma once
// The update service tests' fixture: the update engine behind the real driver, a feed and archives
// served by the local service over HTTP, an installed folder of its own, and real archives made
// and signed with the test key as a release makes them. For the tests' own files only (its
// helpers live in an unnamed namespace).

#include "ManualExecutor.h"
#include "ReleaseMarker.h"
#include "TestKey.h"
#include "app/Updater.h"
#include "core/Log.h"
#include "core/update/UpdateEngine.h"
#include "core/update/UpdateFolder.h"
#include "core/update/UpdateManifest.h"
#include "core/update/UpdateSignature.h"
#include "service/LocalService.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

namespace corvandel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::kTestUpdatePrivateSeed;
using testing::kTestUpdatePublicKey;
using testing::ManualExecutor;
using Offer = std::optional<UpdateOffer>;

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void writeFile(const fs::path& path, const std::string& content)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Names and kinds of everything below a folder, for "untouched" comparisons.
std::string listing(const fs::path& folder)
{
    std::ostringstream text;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        text << fs::relative(entry.path(), folder).string();
        if (entry.is_symlink())
            text << " -> " << fs::read_symlink(entry.path()).string();
        else if (entry.is_regular_file())
            text << " " << readFile(entry.path()).size();
        text << "\n";
    }
    return text.str();
}

struct Entry {
    enum class Kind { file, folder, symlink, hardlink } kind = Kind::file;
    std::string name;
    std::string content;  // file content, or the link's target
    int mode = 0644;
};

// A gzip-compressed tar archive of `entries`, exactly as given (names are not cleaned).
void makeArchive(const fs::path& path, const std::vector<Entry>& entries)
{
    archive* out = archive_write_new();
    archive_write_add_filter_gzip(out);
    archive_write_set_format_pax_restricted(out);
    ASSERT_EQ(archive_write_open_filename(out, path.c_str()), ARCHIVE_OK);
    for (const auto& item : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.name.c_str());
        archive_entry_set_perm(entry, static_cast<mode_t>(item.mode));
        switch (item.kind) {
        case Entry::Kind::file:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
            break;
        case Entry::Kind::folder:
            archive_entry_set_filetype(entry, AE_IFDIR);
            break;
        case Entry::Kind::symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, item.content.c_str());
            break;
        case Entry::Kind::hardlink:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, item.content.c_str());
            break;
        }
        ASSERT_EQ(archive_write_header(out, entry), ARCHIVE_OK) << archive_error_string(out);
        if (item.kind == Entry::Kind::file && !item.content.empty())
            archive_write_data(out, item.content.data(), item.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(out);
    archive_write_free(out);
}

// `entries` with the marker that lists them all, as `cmake --install` writes it, in place of any
// marker among them.
std::vector<Entry> marked(std::vector<Entry> entries)
{
    std::vector<testing::MarkedPath> paths;
    for (const auto& item : entries) {
        const std::string name = item.name.rfind("./", 0) == 0 ? item.name.substr(2) : item.name;
        switch (item.kind) {
        case Entry::Kind::file:
            paths.push_back({testing::MarkedPath::Kind::file, name, item.content.size()});
            break;
        case Entry::Kind::folder:
            paths.push_back({testing::MarkedPath::Kind::folder, name});
            break;
        case Entry::Kind::symlink:
            paths.push_back({testing::MarkedPath::Kind::link, name});
            break;
        case Entry::Kind::hardlink:
            for (const auto& target : entries)
                if (target.name == item.content)
                    paths.push_back({testing::MarkedPath::Kind::file, name, target.content.size()});
            break;
        }
    }
    std::erase_if(entries, [](const Entry& item) { return item.name == kUpdateFolderMarker; });
    entries.insert(entries.begin(), {Entry::Kind::file, kUpdateFolderMarker, testing::releaseMarkerText(paths)});
    return entries;
}

// What is logged while it lives (the log's observer is called from any thread).
class LogCapture {
public:
    LogCapture()
    {
        Log::setObserver([this](const std::string&, LogLevel, const std::string& message) {
            std::lock_guard lock(mutex_);
            lines_.push_back(message);
        });
    }
    ~LogCapture() { Log::setObserver(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    bool contains(const std::string& text) const
    {
        std::lock_guard lock(mutex_);
        return std::any_of(lines_.begin(), lines_.end(),
            [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }
    std::string all() const
    {
        std::lock_guard lock(mutex_);
        std::string text;
        for (const auto& line : lines_)
            text += line + "\n";
        return text;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

std::string randomBytes(std::size_t count)
{
    std::mt19937 generator(7);
    std::string bytes(count, '\0');
    for (auto& byte : bytes)
        byte = static_cast<char>(generator());
    return bytes;
}

// A complete new version: the marker, the stand-in as the program, and some incompressible data
// so that the download arrives in several chunks.
std::vector<Entry> newVersion()
{
    return marked({
        {Entry::Kind::folder, "bin", "", 0755},
        {Entry::Kind::file, "bin/corvandel", readFile(CORVANDEL_STAND_IN), 0755},
        {Entry::Kind::file, "share/data", randomBytes(400 * 1024)},
        {Entry::Kind::symlink, "bin/corvandel-latest", "corvandel"},
    });
}

class UpdateService : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "corvandel-update-test-XXXXXX").string();
        root_ = mkdtemp(pattern.data());
        installed_ = root_ / "apps" / "Corvandel";
        updates_ = root_ / "updates";
        downloads_ = root_ / "downloads";
        fs::create_directories(updates_);
        fs::create_directories(downloads_);
        writeFile(installed_ / "bin/corvandel", "the installed version");
        fs::permissions(installed_ / "bin/corvandel", fs::perms::owner_exec, fs::perm_options::add);
        writeFile(installed_ / "share/applications/corvandel.desktop", "[Desktop Entry]\n");
        testing::writeReleaseMarker(installed_);
        before_ = listing(installed_);

        LocalService::Options options;
        options.dataDir = root_ / "service";
        options.updatesDir = updates_;
        options.keepReceived = true;
        service_ = std::make_unique<LocalService>(options);
        service_->start();
        feedURL_ = service_->baseUrl() + "/updates/feed.json";

        mark_ = root_ / "started";
        setenv("CORVANDEL_STAND_IN_MARK", mark_.c_str(), 1);
        setenv("CORVANDEL_STAND_IN_MARK_TEMPORARY", (root_ / "started.new").c_str(), 1);
    }

    void TearDown() override
    {
        updater_.reset();
        service_->stop();
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // The signed details of `archive` (in the updates folder) as the release of `version` and `build`.
    UpdateManifest detailsOf(const std::string& archive, std::string version = "0.2.0", int build = 2)
    {
        std::string error;
        auto sha256 = sha256OfFile(updates_ / archive, error);
        EXPECT_TRUE(sha256) << error;
        return {version, build, fs::file_size(updates_ / archive), sha256.value_or(""), false,
            "https://example.invalid/notes/" + version};
    }

    // The feed entry of `archive` with `details`, signed with the test key, as the signing tool
    // writes it.
    json signedEntry(const std::string& archive, const UpdateManifest& details)
    {
        std::string error;
        auto signature = signMessage(details.text(), kTestUpdatePrivateSeed, error);
        EXPECT_TRUE(signature) << error;
        json entry = {{"version", details.version}, {"build", details.build}, {"archive", archive},
            {"length", details.length}, {"manifest", details.text()}, {"manifestEd25519", signature.value_or("")}};
        if (!details.information.empty())
            entry["information"] = details.information;
        return entry;
    }

    // The feed entry of an information-only version with its page, signed as the signing tool does.
    static json signedPageEntry(const std::string& version, int build, const std::string& page)
    {
        const UpdateManifest details{version, build, 0, "", true, page};
        std::string error;
        auto signature = signMessage(details.text(), kTestUpdatePrivateSeed, error);
        EXPECT_TRUE(signature) << error;
        return {{"version", version}, {"build", build}, {"informationOnly", true}, {"information", page},
            {"manifest", details.text()}, {"manifestEd25519", signature.value_or("")}};
    }

    // Signs `archive` and lists it in the feed as build 2, "0.2.0".
    json entryFor(const std::string& archive, std::string version = "0.2.0", int build = 2)
    {
        return signedEntry(archive, detailsOf(archive, std::move(version), build));
    }

    // The record that a run of the engine keeps of the folders it made (in its state file) and
    // that an interrupted run leaves behind with them, as it would be for `folders`: each with
    // what stands there now, and what a swap by renames set aside beside it, as what it made.
    void recordAsMadeByAnInterruptedRun(const std::vector<fs::path>& folders)
    {
        for (const auto& folder : folders) {
            json identities = json::array();
            for (const fs::path& made : {folder, fs::path(folder.string() + ".previous")})
                if (const auto identity = identityOf(made))
                    identities.push_back({{"device", identity->device}, {"inode", identity->inode}});
            recordInState({{"path", folder.string()}, {"folders", identities}});
        }
    }

    // Adds `record` to the folders the state file names as made.
    void recordInState(const json& record)
    {
        const fs::path stateFile = root_ / "state" / "updates.json";
        json state = fs::exists(stateFile) ? json::parse(readFile(stateFile)) : json::object();
        state["madeFolders"].push_back(record);
        writeFile(stateFile, state.dump());
    }

    void publish(const std::vector<json>& entries)
    {
        writeFile(updates_ / "feed.json", json{{"versions", entries}}.dump());
    }

    void makeUpdater(fs::path installedFolder = {}, std::int64_t currentBuild = 1)
    {
        updater_.reset();
        Updater::Environment environment;
        environment.mainThread = &executor_;
        environment.openURL = [this](const std::string& url) { opened_.push_back(url); };
        environment.makeFramework = [this, installedFolder, currentBuild](
                                        UpdateUserDriver& driver, UpdaterDelegate& delegate) {
            UpdateEngine::Config config;
            config.feedURL = feedURL_;
            config.publicKey = kTestUpdatePublicKey;
            config.currentBuild = currentBuild;
            config.installedFolder = installedFolder.empty() ? installed_ : installedFolder;
            config.stateFile = root_ / "state" / "updates.json";
            config.temporaryFolder = downloads_;
            config.feedDeadline = feedDeadline_;
            config.minimumDownloadBytesPerSecond = minimumDownloadBytesPerSecond_;
            config.unpackLimits = unpackLimits_;
            config.swapFolders = swapFolders_;
            config.relaunch = relaunch_;
            config.terminate = [this] { ++terminations_; };
            return std::make_unique<UpdateEngine>(config, executor_, driver, &delegate);
        };
        updater_ = std::make_unique<Updater>(environment);
        updater_->isBusy = [this] { return busy_; };
        updater_->present = [this](const Offer& offer) { presented_.push_back(offer); };
    }

    bool runUntil(const std::function<bool()>& done) { return executor_.runUntil(done, std::chrono::seconds(30)); }

    bool offerIs(UpdateOffer::Kind kind) const { return updater_->offer() && updater_->offer()->kind == kind; }

    void checkAndWaitForFound(const std::string& version = "0.2.0")
    {
        ASSERT_TRUE(updater_->frameworkUpdater()->canCheckForUpdates());
        updater_->frameworkUpdater()->checkForUpdates();
        ASSERT_TRUE(runUntil([&] { return offerIs(UpdateOffer::Kind::found) || offerIs(UpdateOffer::Kind::failed); }));
        ASSERT_EQ(updater_->offer(), UpdateOffer::found(version));
    }

    int feedRequests() const
    {
        int count = 0;
        for (const auto& request : service_->received())
            count += request.path == "/updates/feed.json";
        return count;
    }

    int archiveRequests() const
    {
        int count = 0;
        for (const auto& request : service_->received())
            count += request.path.find(".tar.gz") != std::string::npos;
        return count;
    }

    // A check the person asked for that ends in a failed offer; its text.
    std::string failedCheck()
    {
        EXPECT_TRUE(updater_->frameworkUpdater()->canCheckForUpdates());
        updater_->frameworkUpdater()->checkForUpdates();
        EXPECT_TRUE(runUntil([&] { return !offerIs(UpdateOffer::Kind::checking); }));
        EXPECT_TRUE(runUntil([&] { return updater_->frameworkUpdater()->canCheckForUpdates(); }));
        if (!offerIs(UpdateOffer::Kind::failed)) {
            ADD_FAILURE() << "not failed";
            return {};
        }
        return updater_->offer()->text;
    }

    // Nothing of an update is left behind: no download, no unpacked folder beside the installed one.
    void expectNoLeftovers()
    {
        EXPECT_TRUE(fs::is_empty(downloads_)) << listing(downloads_);
        for (const auto& entry : fs::directory_iterator(installed_.parent_path()))
            EXPECT_EQ(entry.path(), installed_) << "left beside the installed folder";
    }

    bool waitForMark()
    {
        for (int i = 0; i < 200 && !fs::exists(mark_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return fs::exists(mark_);
    }

    ManualExecutor executor_;
    fs::path root_, installed_, updates_, downloads_, mark_;
    std::string before_, feedURL_;
    std::unique_ptr<LocalService> service_;
    std::unique_ptr<Updater> updater_;
    std::vector<Offer> presented_;
    std::vector<std::string> opened_;
    bool busy_ = false;
    int terminations_ = 0;
    // The engine's own unless a test sets them.
    std::chrono::milliseconds feedDeadline_ = UpdateEngine::Config{}.feedDeadline;
    std::uint64_t minimumDownloadBytesPerSecond_ = UpdateEngine::Config{}.minimumDownloadBytesPerSecond;
    UpdateArchiveLimits unpackLimits_;
    std::function<bool(const fs::path&, const fs::path&, std::string&)> swapFolders_ =
        UpdateEngine::Config{}.swapFolders;
    std::function<int(const fs::path&, const fs::path&, const fs::path&, std::string&)> relaunch_ =
        UpdateEngine::Config{}.relaunch;
};

}  // namespace
}  // namespace corvandel
