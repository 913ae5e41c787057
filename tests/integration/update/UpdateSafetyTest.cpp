// The update engine against a hostile feed and archive server and against crashes, through its own
// entry points: nothing unsigned reaches the card, archives as release tools make them install,
// what an archive unpacks to is bounded, a swap killed half-way is undone by the waiting relaunch and
// at the next start, there is no swap without that process, the whole folder is judged again right
// before the swap, checks and downloads end, and the person's check takes over a background one.

#include "Process.h"
#include "UpdateServiceFixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <mutex>
#include <set>

namespace corvandel {
namespace {

using Clock = std::chrono::steady_clock;

// A server on this computer that answers its first request with a body it announces as
// `trickledLength` bytes and sends one byte every quarter second until the other side goes away;
// every later request gets `laterBody` at once.
class TricklingServer {
public:
    TricklingServer(std::string laterBody, std::uint64_t trickledLength)
        : laterBody_(std::move(laterBody))
        , trickledLength_(trickledLength)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(listener_, 8) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { acceptAll(); });
    }

    ~TricklingServer()
    {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        ::close(listener_);
        std::lock_guard lock(mutex_);
        for (auto& connection : connections_)
            connection.join();
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    int requests() const { return requests_; }
    // The trickled answer's connection was closed by the other side.
    bool abandoned() const { return abandoned_; }

private:
    void acceptAll()
    {
        while (!stopping_) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            std::lock_guard lock(mutex_);
            connections_.emplace_back([this, fd] {
                answer(fd);
                ::close(fd);
            });
        }
    }

    void answer(int fd)
    {
        std::string request;
        char buffer[1024];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        if (++requests_ > 1) {
            send(fd,
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(laterBody_.size()) + "\r\n\r\n" + laterBody_);
            return;
        }
        if (!send(fd,
                "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                    std::to_string(trickledLength_) + "\r\n\r\n"))
            return;
        for (std::uint64_t sent = 0; sent + 1 < trickledLength_ && !stopping_; ++sent) {
            if (!send(fd, " ")) {
                abandoned_ = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    }

    static bool send(int fd, const std::string& bytes)
    {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    std::string laterBody_;
    std::uint64_t trickledLength_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_ = false;
    std::atomic<int> requests_ = 0;
    std::atomic<bool> abandoned_ = false;
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> connections_;  // guarded by mutex_
};

// The service fixture under a suite name of its own (its class is this file's own copy).
class UpdateSafety : public UpdateService {
protected:
    // Runs the engine's posts until `done`, which may wait on other programs (a server) too.
    bool pollUntil(const std::function<bool()>& done)
    {
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (!done()) {
            if (Clock::now() > deadline)
                return false;
            executor_.runReady();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // The installed copy is the stand-in; the new version is downloaded and unpacked, and its
    // installation waits for a take to end.
    void prepareWaitingInstallation()
    {
        writeFile(installed_ / "bin/corvandel", readFile(CORVANDEL_STAND_IN));
        fs::permissions(installed_ / "bin/corvandel", fs::perms::owner_all);
        testing::writeReleaseMarker(installed_);
        before_ = listing(installed_);
        makeArchive(updates_ / "corvandel-0.2.0.tar.gz", newVersion());
        publish({entryFor("corvandel-0.2.0.tar.gz")});
        makeUpdater();
        checkAndWaitForFound();
        busy_ = true;
        updater_->install();
        ASSERT_TRUE(runUntil([&] { return offerIs(UpdateOffer::Kind::installing) && fs::is_empty(downloads_); }));
        executor_.runReady();
        ASSERT_EQ(terminations_, 0);
    }

    // The take ends in a copy of this process, which installs there as the program would; then
    // `afterInstall` runs and the copy ends. Returns the copy's id.
    pid_t installInCopy(const std::function<void()>& afterInstall)
    {
        const pid_t child = fork();
        if (child == 0) {
            busy_ = false;
            updater_->idle();
            afterInstall();
            _exit(0);
        }
        return child;
    }

    // The folders beside the installed one (unpacked copies, folders set aside).
    std::vector<fs::path> besideInstalled() const
    {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(installed_.parent_path()))
            if (entry.path() != installed_)
                found.push_back(entry.path());
        return found;
    }
};

// While alive, this process reaps the detached processes that its children leave (the one that
// waits to start the new version), so that a test can wait for them to end.
class AdoptingOrphans {
public:
    AdoptingOrphans() { adopting_ = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }
    ~AdoptingOrphans() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
    AdoptingOrphans(const AdoptingOrphans&) = delete;
    AdoptingOrphans& operator=(const AdoptingOrphans&) = delete;

    bool adopting() const { return adopting_; }

    // The wait status of the next child of this process to end; nothing when none ends in 30 s.
    static std::optional<int> nextEnded()
    {
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < deadline) {
            int status = 0;
            const pid_t ended = waitpid(-1, &status, WNOHANG);
            if (ended > 0)
                return status;
            if (ended < 0 && errno != EINTR)
                return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }

private:
    bool adopting_ = false;
};

TEST_F(UpdateSafety, AnInformationOnlyEntryWithoutValidSignedDetailsNeverReachesTheCard)
{
    const std::string forgedVersion = "10.1 (security fix \u2014 download it from the page)";
    const json forged = {{"version", forgedVersion}, {"build", 999999}, {"informationOnly", true},
        {"information", "http://192.0.2.1/corvandel-10.1.run"}};
    makeArchive(updates_ / "corvandel-0.2.0.tar.gz", newVersion());
    // No word of an entry that did not verify is ever shown: not its version, not its page.
    const auto shownFromTheFeed = [&] {
        return std::any_of(presented_.begin(), presented_.end(), [](const Offer& offer) {
            return offer &&
                (offer->text.find("10.1") != std::string::npos || offer->text.find("192.0.2.1") != std::string::npos ||
                    offer->informationURL.find("192.0.2.1") != std::string::npos);
        });
    };

    // Above a genuine release it hides nothing: the genuine one is offered.
    publish({entryFor("corvandel-0.2.0.tar.gz"), forged});
    makeUpdater();
    checkAndWaitForFound("0.2.0");
    updater_->dismiss();
    ASSERT_TRUE(runUntil([&] { return updater_->frameworkUpdater()->canCheckForUpdates(); }));

    // Alone, the person's check fails, saying only that an offer could not be verified; the log
    // says which and why. A background check shows nothing.
    publish({forged});
    {
        LogCapture log;
        EXPECT_EQ(failedCheck(), "An update offered in the feed could not be verified.");
        EXPECT_TRUE(
            log.contains("Corvandel " + forgedVersion + " was refused: the feed gives no signed details for it"))
            << log.all();
    }
    updater_->dismiss();
    const auto shown = presented_.size();
    const int requests = feedRequests();
    updater_->frameworkUpdater()->checkForUpdatesInBackground();
    ASSERT_TRUE(
        runUntil([&] { return feedRequests() == requests + 1 && updater_->frameworkUpdater()->canCheckForUpdates(); }));
    EXPECT_EQ(presented_.size(), shown);

    // Signed details of a genuine information-only version do not carry a forged page or build;
    // nor does a feed that quotes its own words in an entry it cannot even list.
    json borrowedPage = signedPageEntry("0.3.0", 3, "https://example.invalid/notes/0.3.0");
    borrowedPage["information"] = "http://192.0.2.1/corvandel-10.1.run";
    json borrowedBuild = signedPageEntry("0.3.0", 3, "https://example.invalid/notes/0.3.0");
    borrowedBuild["build"] = 999999;
    json unreadable = forged;
    unreadable.erase("build");
    struct Case {
        json entry;
        const char* card;
        const char* logged;
    } cases[] = {
        {borrowedPage, "An update offered in the feed could not be verified.",
            "its signed page is https://example.invalid/notes/0.3.0"},
        {borrowedBuild, "An update offered in the feed could not be verified.", "its signed build is 3"},
        {unreadable, "The update feed could not be read.", "has no whole \"build\" number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        publish({c.entry});
        LogCapture log;
        EXPECT_EQ(failedCheck(), c.card);
        EXPECT_TRUE(log.contains(c.logged)) << log.all();
        updater_->dismiss();
    }

    // A genuine release with a swapped page, on a copy that cannot replace itself, is not offered
    // with that page.
    writeFile(installed_ / "lib/other-program.so", "x");
    before_ = listing(installed_);
    json swapped = entryFor("corvandel-0.2.0.tar.gz");
    swapped["information"] = "http://192.0.2.1/corvandel-10.1.run";
    publish({swapped});
    makeUpdater();
    {
        LogCapture log;
        EXPECT_EQ(failedCheck(), "An update offered in the feed could not be verified.");
        EXPECT_TRUE(log.contains("its signed page is https://example.invalid/notes/0.2.0")) << log.all();
    }
    EXPECT_TRUE(opened_.empty());
    EXPECT_EQ(archiveRequests(), 0);
    EXPECT_EQ(before_, listing(installed_));
    EXPECT_FALSE(shownFromTheFeed());
}

TEST_F(UpdateSafety, AFolderArchivedWithTarAndSignedByTheToolInstalls)
{
    // The release folder archived as release scripts do: "./" leads the archive.
    const fs::path release = root_ / "release";
    writeFile(release / "bin/corvandel", readFile(CORVANDEL_STAND_IN));
    fs::permissions(release / "bin/corvandel", fs::perms::owner_all);
    writeFile(release / "share/data", randomBytes(64 * 1024));
    fs::create_directory_symlink(".", release / "share/here");
    testing::writeReleaseMarker(release);
    const fs::path archive = updates_ / "corvandel-0.2.0.tar.gz";
    auto tar = testing::runProcess({"tar", "-C", release.string(), "-czf", archive.string(), "."});
    ASSERT_EQ(tar.exitStatus, 0) << tar.standardError;

    writeFile(root_ / "key", kTestUpdatePrivateSeed);
    auto signedByTool = testing::runProcess({CORVANDEL_UPDATE_SIGN, "--key-file", (root_ / "key").string(),
        archive.string(), "--version", "0.2.0", "--build", "2", "--information", "https://example.invalid/0.2.0"});
    ASSERT_EQ(signedByTool.exitStatus, 0) << signedByTool.standardError;
    publish({json::parse(signedByTool.standardOutput)});

    makeUpdater();
    checkAndWaitForFound();
    updater_->install();
    ASSERT_TRUE(runUntil([&] { return terminations_ > 0 || offerIs(UpdateOffer::Kind::failed); }));
    ASSERT_EQ(terminations_, 1) << (updater_->offer() ? updater_->offer()->text : "");
    EXPECT_EQ(readFile(installed_ / "bin/corvandel"), readFile(CORVANDEL_STAND_IN));
    EXPECT_EQ(fs::read_symlink(installed_ / "share/here"), ".");
    expectNoLeftovers();
    updater_.reset();
    ASSERT_TRUE(waitForMark());
}

TEST_F(UpdateSafety, WhatAnArchiveUnpacksToIsBoundedInEntriesAndBytes)
{
    auto manyEntries = newVersion();
    for (std::uint64_t i = 0; i < kUpdateEntryLimit; ++i)
        manyEntries.push_back({Entry::Kind::file, "share/many/" + std::to_string(i), ""});
    // Three mebibytes of zeros pack into a few kibibytes.
    auto zeros = newVersion();
    zeros.push_back({Entry::Kind::file, "share/zeros", std::string(3 << 20, '\0')});
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        std::uint64_t unpackedLimitBytes;
        std::string failure;
    } cases[] = {
        {"more entries than any update has", manyEntries, kUpdateUnpackedLimitBytes,
            "the archive holds more than the " + std::to_string(kUpdateEntryLimit) + " entries an update may have"},
        {"more bytes than allowed", zeros, 2 << 20, "the archive unpacks to more than the 2097152 bytes"},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string archiveName = "bounded-" + std::to_string(++number) + ".tar.gz";
        makeArchive(updates_ / archiveName, c.entries);
        ASSERT_LT(fs::file_size(updates_ / archiveName), 4u << 20);
        const std::string version = "0.2." + std::to_string(number);
        publish({entryFor(archiveName, version, 1 + number)});
        unpackLimits_.unpackedBytes = c.unpackedLimitBytes;
        makeUpdater();
        checkAndWaitForFound(version);
        updater_->install();
        ASSERT_TRUE(runUntil([&] { return offerIs(UpdateOffer::Kind::failed) || terminations_ > 0; }));
        ASSERT_TRUE(offerIs(UpdateOffer::Kind::failed));
        EXPECT_NE(updater_->offer()->text.find(c.failure), std::string::npos) << updater_->offer()->text;
        ASSERT_TRUE(runUntil([&] { return updater_->frameworkUpdater()->canCheckForUpdates(); }));
        EXPECT_EQ(before_, listing(installed_));
        expectNoLeftovers();
    }
}

TEST_F(UpdateSafety, AKillBetweenTheFallbacksRenamesLeavesARunnableFolderAfterTheNextStart)
{
    // The installed copy runs; the new one is unpacked beside it.
    writeFile(installed_ / "bin/corvandel", readFile(CORVANDEL_STAND_IN));
    fs::permissions(installed_ / "bin/corvandel", fs::perms::owner_all);
    before_ = listing(installed_);
    std::string error;
    const fs::path staged = makeStagingFolder(installed_, error);
    ASSERT_FALSE(staged.empty()) << error;
    writeFile(staged / kUpdateFolderMarker, "bin\n");
    writeFile(staged / "bin/corvandel", "the new version");
    fs::permissions(staged / "bin/corvandel", fs::perms::owner_all);
    recordAsMadeByAnInterruptedRun({staged});

    // Where the file system has no exchange the swap renames twice; the process dies in between.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string ignored;
        swapInstalledFolderByRenames(installed_, staged, ignored, [] { _exit(0); });
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_FALSE(fs::exists(installed_)) << "nothing is installed between the renames";

    // The next start puts the installation back before it removes anything.
    std::vector<std::string> logged;
    Log::setObserver([&](const std::string&, LogLevel, const std::string& message) { logged.push_back(message); });
    makeUpdater();
    Log::setObserver(nullptr);
    EXPECT_EQ(before_, listing(installed_));
    expectNoLeftovers();
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(),
        [](const std::string& line) { return line.find("the previous installation is back") != std::string::npos; }));
    auto ran = testing::runProcess({(installed_ / "bin/corvandel").string()});
    EXPECT_EQ(ran.exitStatus, 0);
    EXPECT_EQ(readFile(mark_), (installed_ / "bin/corvandel").string());
}

TEST_F(UpdateSafety, AProgramKilledBetweenTheRenamesIsStartedAgainFromThePreviousInstallation)
{
    // Where the file system has no exchange the engine's swap renames twice; the copy that installs
    // says when it is between the two and waits there to be killed.
    int between[2];
    ASSERT_EQ(pipe2(between, O_CLOEXEC), 0);
    swapFolders_ = [signal = between[1]](const fs::path& installed, const fs::path& staged, std::string& error) {
        return swapInstalledFolderByRenames(installed, staged, error, [signal] {
            const char byte = 'k';
            if (write(signal, &byte, 1) == 1)
                for (;;)
                    pause();
        });
    };
    prepareWaitingInstallation();
    AdoptingOrphans adopting;
    ASSERT_TRUE(adopting.adopting());
    const pid_t program = installInCopy([] {});
    ASSERT_GT(program, 0);
    close(between[1]);
    char byte = 0;
    const bool stopped = read(between[0], &byte, 1) == 1;
    close(between[0]);
    if (stopped) {
        EXPECT_FALSE(fs::exists(installed_)) << "the first rename moved the installed folder aside";
        kill(program, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(waitpid(program, &status, 0), program);
    ASSERT_TRUE(stopped) << "the swap never got between its renames";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    // The process that waited to start the new version puts the previous installation back and
    // starts that: the stand-in marks its path and ends.
    const auto waiter = AdoptingOrphans::nextEnded();
    ASSERT_NE(waiter, std::nullopt) << "the waiting process did not end";
    EXPECT_TRUE(WIFEXITED(*waiter) && WEXITSTATUS(*waiter) == 0);
    EXPECT_EQ(readFile(mark_), (installed_ / "bin/corvandel").string());
    EXPECT_EQ(before_, listing(installed_));
    // Only the unpacked new version is left beside it, for the start's clean-up.
    const auto beside = besideInstalled();
    ASSERT_EQ(beside.size(), 1u);
    EXPECT_EQ(whyNotInstallation(beside.front(), kUpdateProgram), std::nullopt);
}

// The names in `folder`, one a line, in order.
std::string namesIn(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    std::string text;
    for (const auto& name : names)
        text += name + "\n";
    return text;
}

TEST_F(UpdateSafety, AStartAfterACrashRemovesWhatTheUpdateMadeAndNothingOfThePersons)
{
    // The program dies where it stands and starts again: in a copy of this process the engine ends
    // without a word (nothing of its own is removed) and a new one starts.
    const auto crashAndStart = [&] {
        const pid_t child = fork();
        if (child == 0) {
            (void)updater_.release();
            makeUpdater();
            _exit(0);
        }
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) { }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    // The person's folders, named in the very form the program names its own.
    const fs::path photos = installed_.parent_path() / ".Corvandel.update-photos";
    writeFile(photos / "beach.jpg", "a photo");

    // Dead while a download trickles in: its folder goes at the next start.
    makeArchive(updates_ / "corvandel-0.2.0.tar.gz", newVersion());
    const UpdateManifest details = detailsOf("corvandel-0.2.0.tar.gz");
    {
        TricklingServer server("", details.length);
        publish({signedEntry(server.url("/corvandel-0.2.0.tar.gz"), details)});
        makeUpdater();
        checkAndWaitForFound();
        updater_->install();
        ASSERT_TRUE(pollUntil([&] { return server.requests() == 1 && !fs::is_empty(downloads_); }));
        writeFile(downloads_ / "corvandel-update-photos" / "beach.jpg", "a photo");
        ASSERT_EQ(namesIn(downloads_).size(), std::string("corvandel-update-photos\ncorvandel-update-XXXXXX\n").size());
        ASSERT_TRUE(crashAndStart());
        EXPECT_EQ(namesIn(downloads_), "corvandel-update-photos\n");
        EXPECT_EQ(readFile(downloads_ / "corvandel-update-photos" / "beach.jpg"), "a photo");
        updater_.reset();
    }

    // Dead while the unpacked installation waits for a take to end: the unpacked folder goes.
    fs::remove_all(downloads_ / "corvandel-update-photos");
    prepareWaitingInstallation();
    ASSERT_EQ(besideInstalled().size(), 2u) << "the unpacked folder and the person's";
    ASSERT_TRUE(crashAndStart());
    EXPECT_EQ(namesIn(installed_.parent_path()), ".Corvandel.update-photos\nCorvandel\n");
    EXPECT_EQ(readFile(photos / "beach.jpg"), "a photo");
    EXPECT_EQ(before_, listing(installed_));
}

// Mend: the record of folders made was trusted as written: a start removed whatever it named with
// the last name of the staging form, through "..", through links, elsewhere, and a person's
// folder of that form beside the installation. Only what the engine made, where it makes such
// folders, and still that folder goes, and each removal is logged.
TEST_F(UpdateSafety, AHandEditedRecordOfFoldersMadeRemovesNothingTheEngineDidNotMake)
{
    const fs::path beside = installed_.parent_path();
    const auto identity = [](const fs::path& folder) {
        const auto found = identityOf(folder);
        EXPECT_TRUE(found) << folder;
        return found ? json{{"device", found->device}, {"inode", found->inode}} : json();
    };
    const auto recorded = [&](const fs::path& path, const fs::path& madeAs) {
        recordInState(json{{"path", path.string()}, {"folders", json::array({identity(madeAs)})}});
    };
    // The person's folders of the very form, each with a file of theirs.
    std::vector<fs::path> persons;
    const auto keep = [&](const fs::path& folder) {
        writeFile(folder / "beach.jpg", "a photo");
        persons.push_back(folder);
        return folder;
    };
    recordInState((beside / ".Corvandel.update-photos").string());  // named alone, as an older record did
    keep(beside / ".Corvandel.update-photos");
    recorded(keep(beside / ".Corvandel.update-Pq12Rs"), installed_);  // named with another folder's identity
    recorded(keep(root_ / "elsewhere" / ".Corvandel.update-Ab12Cd"), root_ / "elsewhere" / ".Corvandel.update-Ab12Cd");
    fs::create_directories(beside / "sub");
    recorded(beside / "sub" / ".." / ".Corvandel.update-Cd34Ef", keep(beside / ".Corvandel.update-Cd34Ef"));
    fs::create_directory_symlink(root_ / "linked", beside / "link");
    recorded(beside / "link" / ".Corvandel.update-Gh56Ij", keep(root_ / "linked" / ".Corvandel.update-Gh56Ij"));
    recorded(downloads_ / ".." / "corvandel-update-Kl78Mn", keep(root_ / "corvandel-update-Kl78Mn"));
    recorded(keep(root_ / "corvandel-update-Op90Qr"), root_ / "corvandel-update-Op90Qr");
    recordInState(5);
    recordInState(json{{"path", "/"}, {"folders", json::array({json{{"device", -1}, {"inode", "x"}}})}});
    // What the engine did make there, and recorded so.
    writeFile(beside / ".Corvandel.update-St12Uv" / "bin/corvandel", "half unpacked");
    recorded(beside / ".Corvandel.update-St12Uv", beside / ".Corvandel.update-St12Uv");

    std::vector<std::string> logged;
    Log::setObserver([&](const std::string&, LogLevel, const std::string& message) { logged.push_back(message); });
    makeUpdater();
    Log::setObserver(nullptr);
    EXPECT_FALSE(fs::exists(beside / ".Corvandel.update-St12Uv"));
    for (const fs::path& folder : persons)
        EXPECT_EQ(readFile(folder / "beach.jpg"), "a photo") << folder;
    EXPECT_TRUE(fs::is_symlink(beside / "link"));
    EXPECT_EQ(before_, listing(installed_));
    std::vector<std::string> removals;
    for (const std::string& line : logged)
        if (line.rfind("removed ", 0) == 0)
            removals.push_back(line);
    EXPECT_EQ(removals,
        std::vector<std::string>{
            "removed " + (beside / ".Corvandel.update-St12Uv").string() + ", which an interrupted update made"});
    EXPECT_FALSE(json::parse(readFile(root_ / "state" / "updates.json")).contains("madeFolders"));
}

// Mend: the update state was written through whatever stood at the fixed name of its new file: a
// FIFO there held the start for good, a link there had the person's file overwritten. It is
// written to a new file of its own; a link in the state's own place is replaced, not written
// through.
TEST_F(UpdateSafety, WhatStandsWhereTheStateIsWrittenIsNeitherWrittenThroughNorWaitedOn)
{
    const fs::path state = root_ / "state" / "updates.json";
    const fs::path persons = root_ / "notes.txt";
    struct Case {
        const char* name;
        fs::path at;
        bool fifo;  // else a link to the person's file
    };
    for (const Case& c : {Case{"a FIFO at the old new-file name", state.string() + ".new", true},
             Case{"a link at the old new-file name", state.string() + ".new", false},
             Case{"a link in the state's place", state, false}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(state.parent_path());
        fs::create_directories(state.parent_path());
        writeFile(persons, "the person's notes");
        if (c.fifo)
            ASSERT_EQ(mkfifo(c.at.c_str(), 0600), 0);
        else
            fs::create_symlink(persons, c.at);
        // The first start asks about automatic checks and keeps the answer: it writes the state.
        // In a copy of this process, which may be stopped should it wait.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            makeUpdater();
            (void)updater_.release();
            _exit(0);
        }
        std::optional<int> status;
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (!status && Clock::now() < deadline) {
            int raw = 0;
            if (waitpid(child, &raw, WNOHANG) == child)
                status = raw;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!status) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            FAIL() << "the start waited on what stands there";
        }
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
        EXPECT_EQ(readFile(persons), "the person's notes");
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(state)));
        EXPECT_EQ(json::parse(readFile(state)).value("automaticChecks", false), true);
        if (c.at != state) {
            EXPECT_TRUE(fs::exists(fs::symlink_status(c.at))) << "what the program did not make stays";
        }
        for (const auto& entry : fs::directory_iterator(state.parent_path()))
            EXPECT_TRUE(entry.path() == state || entry.path() == c.at) << entry.path();
    }
}

TEST_F(UpdateSafety, ASwapThatFailsStartsNothingWhenTheProgramEnds)
{
    // The second rename finds no new folder: the swap puts the installed folder back and fails.
    swapFolders_ = [](const fs::path& installed, const fs::path& staged, std::string& error) {
        return swapInstalledFolderByRenames(installed, staged, error, [staged] {
            std::error_code ignored;
            fs::remove_all(staged, ignored);
        });
    };
    prepareWaitingInstallation();
    AdoptingOrphans adopting;
    ASSERT_TRUE(adopting.adopting());
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    const pid_t program = installInCopy([&] {
        const bool failed = offerIs(UpdateOffer::Kind::failed) &&
            updater_->offer()->text.find("The new version could not be put in place: cannot move the new folder in") !=
                std::string::npos;
        const char byte = failed ? 'f' : 'x';
        (void)!write(report[1], &byte, 1);
    });
    ASSERT_GT(program, 0);
    close(report[1]);
    char byte = 0;
    EXPECT_EQ(read(report[0], &byte, 1), 1);
    close(report[0]);
    EXPECT_EQ(byte, 'f') << "the copy's offer is not the failed swap";
    // The program ends as a person quits it.
    int status = 0;
    ASSERT_EQ(waitpid(program, &status, 0), program);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const auto waiter = AdoptingOrphans::nextEnded();
    ASSERT_NE(waiter, std::nullopt) << "the waiting process did not end";
    EXPECT_TRUE(WIFEXITED(*waiter) && WEXITSTATUS(*waiter) == 0);
    EXPECT_FALSE(fs::exists(mark_)) << "a program was started: " << readFile(mark_);
    EXPECT_EQ(before_, listing(installed_));
    EXPECT_TRUE(besideInstalled().empty());
}

TEST_F(UpdateSafety, FilesPutIntoTheFolderWhileTheInstallationWaitsStopTheSwapAndAreKept)
{
    makeArchive(updates_ / "corvandel-0.2.0.tar.gz", newVersion());
    publish({entryFor("corvandel-0.2.0.tar.gz")});
    struct Case {
        const char* file;     // put into the installed folder while the installation waits
        const char* changed;  // a file of the installation changed instead
        const char* named;    // the card names it
    } cases[] = {
        {"Recording.mp4", nullptr, "holds Recording.mp4, which is not part of Corvandel"},
        {"share/my-notes.txt", nullptr, "holds share/my-notes.txt, which is not part of Corvandel"},
        {"share/exports/take.mp4", nullptr, "holds share/exports/take.mp4, which is not part of Corvandel"},
        {nullptr, "share/applications/corvandel.desktop",
            "holds share/applications/corvandel.desktop, which is not as Corvandel installed it"},
    };
    for (const auto& c : cases) {
        const std::string path = c.file ? c.file : c.changed;
        SCOPED_TRACE(path);
        const std::string original = readFile(installed_ / path);
        makeUpdater();
        checkAndWaitForFound();
        updater_->install();
        busy_ = true;  // a take begins while the update downloads
        ASSERT_TRUE(runUntil([&] { return offerIs(UpdateOffer::Kind::installing) && fs::is_empty(downloads_); }));
        executor_.runReady();
        ASSERT_EQ(terminations_, 0);

        // The take is saved into the installed folder meanwhile, or a file of it is changed.
        writeFile(installed_ / path, "the person's take");
        const std::string withTake = listing(installed_);
        busy_ = false;
        updater_->idle();
        ASSERT_TRUE(offerIs(UpdateOffer::Kind::failed));
        EXPECT_EQ(updater_->offer()->text,
            "The new version was not put in place: " + installed_.string() + " " + c.named + ".");
        EXPECT_EQ(terminations_, 0);
        EXPECT_EQ(withTake, listing(installed_));
        EXPECT_EQ(readFile(installed_ / path), "the person's take");
        ASSERT_TRUE(runUntil([&] { return updater_->frameworkUpdater()->canCheckForUpdates(); }));
        expectNoLeftovers();

        // As it was, for the next case.
        updater_->dismiss();
        if (c.file) {
            fs::remove(installed_ / path);
            fs::remove(installed_ / "share/exports");
        } else {
            writeFile(installed_ / path, original);
        }
        ASSERT_EQ(before_, listing(installed_));
    }
}

TEST_F(UpdateSafety, AnInstallationWithoutTheProcessThatRelaunchesIsRefusedAndSwapsNothing)
{
    // The waiting process cannot be made: here, as a process that has used up its descriptors
    // finds, the gate's socket cannot be opened.
    relaunch_ = [](const fs::path& installed, const fs::path& program, const fs::path& staged, std::string& error) {
        rlimit before{};
        getrlimit(RLIMIT_NOFILE, &before);
        rlimit none = before;
        none.rlim_cur = 0;
        setrlimit(RLIMIT_NOFILE, &none);
        const int gate = relaunchAfterExit(installed, program, staged, error);
        setrlimit(RLIMIT_NOFILE, &before);
        return gate;
    };
    prepareWaitingInstallation();
    LogCapture log;
    busy_ = false;
    updater_->idle();
    ASSERT_TRUE(offerIs(UpdateOffer::Kind::failed));
    EXPECT_EQ(updater_->offer()->text,
        "The new version was not put in place: cannot prepare the relaunch: " + std::string(std::strerror(EMFILE)) +
            ".");
    EXPECT_TRUE(log.contains("cannot prepare the relaunch")) << log.all();
    EXPECT_EQ(terminations_, 0);
    EXPECT_EQ(before_, listing(installed_));
    ASSERT_TRUE(runUntil([&] { return updater_->frameworkUpdater()->canCheckForUpdates(); }));
    expectNoLeftovers();
    updater_.reset();
    EXPECT_FALSE(fs::exists(mark_)) << "a program was started: " << readFile(mark_);
}

TEST_F(UpdateSafety, AFeedThatTricklesIsAbandonedWithinItsDeadlineAndTheNextCheckRuns)
{
    TricklingServer server(R"({"versions": []})", 100000);
    feedURL_ = server.url("/feed.json");
    feedDeadline_ = std::chrono::seconds(3);
    makeUpdater();
    const auto started = Clock::now();
    updater_->frameworkUpdater()->checkForUpdates();
    ASSERT_TRUE(runUntil([&] { return offerIs(UpdateOffer::Kind::failed); }));
    const auto took = Clock::now() - started;
    EXPECT_NE(updater_->offer()->text.find("did not send it all within 3 s"), std::string::npos)
        << updater_->offer()->text;
    EXPECT_GE(took, std::chrono::milliseconds(2500)) << "ended by the deadline, not by anything sooner";
    EXPECT_LT(took, std::chrono::seconds(20));

    // "Try again": the next check runs.
    updater_->dismiss();
    ASSERT_TRUE(runUntil([&] { return updater_->frameworkUpdater()->canCheckForUpdates(); }));
    updater_->frameworkUpdater()->checkForUpdates();
    ASSERT_TRUE(runUntil([&] { return offerIs(UpdateOffer::Kind::upToDate); }));
    EXPECT_EQ(server.requests(), 2);
}

TEST_F(UpdateSafety, ClosingTheLookingForAnUpdateCardCancelsTheCheck)
{
    TricklingServer server(R"({"versions": []})", 100000);
    feedURL_ = server.url("/feed.json");  // the engine's own deadline: far longer than this test
    makeUpdater();
    updater_->frameworkUpdater()->checkForUpdates();
    ASSERT_TRUE(pollUntil([&] { return server.requests() == 1; }));
    EXPECT_EQ(updater_->offer(), UpdateOffer::checking());

    updater_->dismiss();  // the card's close cross
    EXPECT_EQ(updater_->offer(), std::nullopt);
    ASSERT_TRUE(pollUntil([&] { return updater_->frameworkUpdater()->canCheckForUpdates() && server.abandoned(); }));
    EXPECT_EQ(updater_->offer(), std::nullopt) << "a cancelled check shows no failure";

    updater_->frameworkUpdater()->checkForUpdates();
    ASSERT_TRUE(runUntil([&] { return offerIs(UpdateOffer::Kind::upToDate); }));
    EXPECT_EQ(server.requests(), 2);
}

TEST_F(UpdateSafety, CheckNowDuringATrickledBackgroundCheckTakesItOver)
{
    // The background check's feed trickles; the person presses "Check Now" meanwhile.
    struct Case {
        const char* name;
        bool closeTheCard;
    } cases[] = {{"and closes the card", true}, {"and waits", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TricklingServer server(R"({"versions": []})", 100000);
        feedURL_ = server.url("/feed.json");
        feedDeadline_ = c.closeTheCard ? UpdateEngine::Config{}.feedDeadline : std::chrono::seconds(3);
        makeUpdater();
        updater_->frameworkUpdater()->checkForUpdatesInBackground();
        ASSERT_TRUE(pollUntil([&] { return server.requests() == 1; }));
        EXPECT_EQ(updater_->offer(), std::nullopt);

        ASSERT_TRUE(updater_->frameworkUpdater()->canCheckForUpdates());
        updater_->frameworkUpdater()->checkForUpdates();
        EXPECT_EQ(updater_->offer(), UpdateOffer::checking()) << "the card shows at once";
        EXPECT_FALSE(updater_->frameworkUpdater()->canCheckForUpdates()) << "the person's check is running";
        if (c.closeTheCard) {
            updater_->dismiss();  // the card's close cross cancels it
            ASSERT_TRUE(
                pollUntil([&] { return updater_->frameworkUpdater()->canCheckForUpdates() && server.abandoned(); }));
            EXPECT_EQ(updater_->offer(), std::nullopt);
        } else {
            // Its outcome is the person's to see: the feed's deadline passes.
            ASSERT_TRUE(runUntil([&] { return offerIs(UpdateOffer::Kind::failed); }));
            EXPECT_NE(updater_->offer()->text.find("did not send it all within 3 s"), std::string::npos)
                << updater_->offer()->text;
            updater_->dismiss();
        }
        EXPECT_EQ(server.requests(), 1) << "taken over, not asked again";

        ASSERT_TRUE(runUntil([&] { return updater_->frameworkUpdater()->canCheckForUpdates(); }));
        updater_->frameworkUpdater()->checkForUpdates();
        ASSERT_TRUE(runUntil([&] { return offerIs(UpdateOffer::Kind::upToDate); }));
        EXPECT_EQ(server.requests(), 2);
        updater_.reset();
    }
}

TEST_F(UpdateSafety, AnArchiveThatTricklesIsAbandonedWithinADeadlineScaledToItsLength)
{
    makeArchive(updates_ / "corvandel-0.2.0.tar.gz", newVersion());
    const UpdateManifest details = detailsOf("corvandel-0.2.0.tar.gz");
    TricklingServer server("", details.length);
    publish({signedEntry(server.url("/corvandel-0.2.0.tar.gz"), details)});
    // Three seconds (the feed's, which still has room to spare), and the rest at a mebibyte a
    // second: under four seconds for this archive.
    feedDeadline_ = std::chrono::seconds(3);
    minimumDownloadBytesPerSecond_ = 1 << 20;
    ASSERT_LT(details.length, 1u << 20);
    makeUpdater();
    checkAndWaitForFound();
    const auto started = Clock::now();
    updater_->install();
    ASSERT_TRUE(runUntil([&] { return offerIs(UpdateOffer::Kind::failed) || terminations_ > 0; }));
    const auto took = Clock::now() - started;
    ASSERT_TRUE(offerIs(UpdateOffer::Kind::failed));
    EXPECT_NE(updater_->offer()->text.find("The download did not complete: the server did not send it all within 3."),
        std::string::npos)
        << updater_->offer()->text;
    EXPECT_LT(took, std::chrono::seconds(20));
    ASSERT_TRUE(runUntil([&] { return updater_->frameworkUpdater()->canCheckForUpdates(); }));
    EXPECT_EQ(before_, listing(installed_));
    expectNoLeftovers();
}

}  // namespace
}  // namespace corvandel
