// The update engine behind the real driver, fetching a feed and archives from the local service
// over HTTP: offers as the person sees them, the folder swap, the relaunch, and every archive
// that must be refused with the installed folder untouched.

#include "UpdateServiceFixture.h"

namespace corvandel {
namespace {

TEST_F(UpdateService, FoundInstallDownloadInstallSwapAndRelaunch)
{
    makeArchive(updates_ / "corvandel-0.2.0.tar.gz", newVersion());
    publish({entryFor("corvandel-0.2.0.tar.gz")});
    makeUpdater();
    checkAndWaitForFound();
    EXPECT_EQ(presented_.front(), UpdateOffer::checking());

    updater_->install();
    ASSERT_TRUE(runUntil([&] { return terminations_ > 0 || offerIs(UpdateOffer::Kind::failed); }));
    ASSERT_EQ(terminations_, 1) << (updater_->offer() ? updater_->offer()->text : "");
    EXPECT_EQ(updater_->offer(), std::nullopt);

    // checking, found, downloading with no fraction, growing fractions up to 1, installing, nothing.
    std::vector<double> fractions;
    std::size_t installingAt = 0, downloadingAt = 0;
    for (std::size_t i = 0; i < presented_.size(); ++i) {
        const auto& offer = presented_[i];
        if (offer && offer->kind == UpdateOffer::Kind::downloading) {
            downloadingAt = downloadingAt ? downloadingAt : i;
            if (offer->fraction)
                fractions.push_back(*offer->fraction);
        }
        if (offer && offer->kind == UpdateOffer::Kind::installing && !installingAt)
            installingAt = i;
    }
    EXPECT_EQ(presented_[downloadingAt], UpdateOffer::downloading(std::nullopt));
    ASSERT_GE(fractions.size(), 3u);
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_GT(fractions.front(), 0.0);
    EXPECT_EQ(fractions.back(), 1.0);
    EXPECT_GT(installingAt, downloadingAt);

    // The folder is the new version now, in the same place; nothing else is left.
    EXPECT_EQ(readFile(installed_ / "bin/corvandel"), readFile(CORVANDEL_STAND_IN));
    EXPECT_EQ(fs::read_symlink(installed_ / "bin/corvandel-latest"), "corvandel");
    EXPECT_FALSE(fs::exists(installed_ / "share/applications"));
    expectNoLeftovers();

    // The new version starts once this process (here: the engine) is gone.
    EXPECT_FALSE(fs::exists(mark_));
    updater_.reset();
    ASSERT_TRUE(waitForMark());
    EXPECT_EQ(readFile(mark_), (installed_ / "bin/corvandel").string());
}

TEST_F(UpdateService, AutomaticChecksRunEveryFourHoursWhileOn)
{
    publish({});
    makeUpdater();
    // The first start asks; the driver answers with automatic checks on, and that is kept.
    EXPECT_TRUE(updater_->frameworkUpdater()->automaticallyChecksForUpdates());
    EXPECT_EQ(json::parse(readFile(root_ / "state" / "updates.json"))["automaticChecks"], true);

    executor_.advance(std::chrono::hours(4) - std::chrono::seconds(1));
    EXPECT_EQ(feedRequests(), 0);
    executor_.advance(std::chrono::seconds(1));
    ASSERT_TRUE(runUntil([&] { return feedRequests() == 1 && updater_->frameworkUpdater()->canCheckForUpdates(); }));
    executor_.advance(std::chrono::hours(4));
    ASSERT_TRUE(runUntil([&] { return feedRequests() == 2 && updater_->frameworkUpdater()->canCheckForUpdates(); }));
    EXPECT_TRUE(presented_.empty());  // nothing found in the background shows nothing

    updater_->frameworkUpdater()->setAutomaticallyChecksForUpdates(false);
    executor_.advance(std::chrono::hours(12));
    executor_.runReady();
    EXPECT_EQ(feedRequests(), 2);

    // The choice outlives the run, and the next start asks nothing.
    makeUpdater();
    EXPECT_FALSE(updater_->frameworkUpdater()->automaticallyChecksForUpdates());
    executor_.advance(std::chrono::hours(12));
    EXPECT_EQ(feedRequests(), 2);
}

TEST_F(UpdateService, WhatAnInterruptedUpdateLeftGoesAtStart)
{
    const fs::path beside = installed_.parent_path();
    // What an interrupted run made, and recorded as it made it: a half-unpacked folder, the
    // installation a swap by renames set aside of it, a half-finished download.
    writeFile(beside / ".Corvandel.update-Ab12Cd" / "bin/corvandel", "half unpacked");
    writeFile(beside / ".Corvandel.update-Ab12Cd.previous" / "bin/corvandel", "set aside");
    writeFile(downloads_ / "corvandel-update-Xy34Zw" / "archive", "half downloaded");
    // Recorded, but no longer of the form it was made in: a link now, or a file.
    fs::create_directory_symlink(root_ / "links-to", beside / ".Corvandel.update-Ef56Gh");
    writeFile(root_ / "links-to" / "kept", "the link's target");
    writeFile(downloads_ / "corvandel-update-Qr56St", "a file");
    recordAsMadeByAnInterruptedRun({beside / ".Corvandel.update-Ab12Cd", downloads_ / "corvandel-update-Xy34Zw",
        beside / ".Corvandel.update-Ef56Gh", downloads_ / "corvandel-update-Qr56St"});
    // The person's own, however alike their names: a folder named in the very form the program
    // uses, a longer name, a bare prefix, a link, a folder that the program never recorded.
    writeFile(beside / ".Corvandel.update-photos" / "beach.jpg", "a photo");
    writeFile(beside / ".Corvandel.update-photos.previous" / "beach.jpg", "a photo");
    writeFile(beside / ".Corvandel.update-holiday" / "beach.jpg", "a photo");
    writeFile(beside / ".Corvandel.update-", "a file");
    fs::create_directory_symlink(beside / ".Corvandel.update-photos", beside / ".Corvandel.update-Lk78Mn");
    writeFile(beside / "Other" / "file", "not ours");
    writeFile(downloads_ / "corvandel-update-photos" / "beach.jpg", "a photo");
    writeFile(downloads_ / "corvandel-update-notes" / "file", "someone else's");
    fs::create_directory_symlink(root_ / "apps", downloads_ / "corvandel-update-Lk78Mn");
    makeUpdater();
    EXPECT_FALSE(fs::exists(beside / ".Corvandel.update-Ab12Cd"));
    EXPECT_FALSE(fs::exists(beside / ".Corvandel.update-Ab12Cd.previous"));
    EXPECT_FALSE(fs::exists(downloads_ / "corvandel-update-Xy34Zw"));
    EXPECT_TRUE(fs::is_symlink(beside / ".Corvandel.update-Ef56Gh"));
    EXPECT_TRUE(fs::exists(root_ / "links-to" / "kept"));
    EXPECT_TRUE(fs::exists(downloads_ / "corvandel-update-Qr56St"));
    EXPECT_EQ(readFile(beside / ".Corvandel.update-photos" / "beach.jpg"), "a photo");
    EXPECT_TRUE(fs::exists(beside / ".Corvandel.update-photos.previous" / "beach.jpg"));
    EXPECT_TRUE(fs::exists(beside / ".Corvandel.update-holiday" / "beach.jpg"));
    EXPECT_TRUE(fs::exists(beside / ".Corvandel.update-"));
    EXPECT_TRUE(fs::is_symlink(beside / ".Corvandel.update-Lk78Mn"));
    EXPECT_TRUE(fs::exists(beside / "Other" / "file"));
    EXPECT_TRUE(fs::exists(downloads_ / "corvandel-update-photos" / "beach.jpg"));
    EXPECT_TRUE(fs::exists(downloads_ / "corvandel-update-notes" / "file"));
    EXPECT_TRUE(fs::is_symlink(downloads_ / "corvandel-update-Lk78Mn"));
    EXPECT_EQ(before_, listing(installed_));
    // The record goes with what it named; the next start has nothing to remove.
    EXPECT_FALSE(json::parse(readFile(root_ / "state" / "updates.json")).contains("madeFolders"));
    if (geteuid() == 0) {
        // A folder of another user's, of the very form the program makes and even recorded.
        const fs::path others = beside / ".Corvandel.update-Yz12Ab";
        writeFile(others / "theirs", "theirs");
        ASSERT_EQ(chown(others.c_str(), 65534, 65534), 0);
        recordAsMadeByAnInterruptedRun({others});
        makeUpdater();
        EXPECT_TRUE(fs::exists(others / "theirs"));
    }
}

TEST_F(UpdateService, SkippedVersionIsNeverOfferedAgainButANewerOneIs)
{
    makeArchive(updates_ / "corvandel-0.2.0.tar.gz", newVersion());
    publish({entryFor("corvandel-0.2.0.tar.gz")});
    makeUpdater();
    checkAndWaitForFound();
    updater_->skip();
    EXPECT_EQ(updater_->offer(), std::nullopt);

    // Also in a later run of the program.
    makeUpdater();
    updater_->frameworkUpdater()->checkForUpdates();
    ASSERT_TRUE(runUntil([&] { return offerIs(UpdateOffer::Kind::upToDate); }));
    executor_.advance(std::chrono::seconds(6));
    EXPECT_EQ(updater_->offer(), std::nullopt);

    fs::copy_file(updates_ / "corvandel-0.2.0.tar.gz", updates_ / "corvandel-0.3.0.tar.gz");
    publish({entryFor("corvandel-0.2.0.tar.gz"), entryFor("corvandel-0.3.0.tar.gz", "0.3.0", 3)});
    checkAndWaitForFound("0.3.0");
    updater_->dismiss();
    EXPECT_EQ(before_, listing(installed_));
}

TEST_F(UpdateService, InformationOnlyIsOfferedOnTheCardAndNoBrowserOpensUnasked)
{
    const std::string page = "https://example.invalid/notes/0.2.0";
    publish({signedPageEntry("0.2.0", 2, page)});
    makeUpdater();
    // The checks of every launch and every four hours.
    updater_->frameworkUpdater()->checkForUpdatesInBackground();
    ASSERT_TRUE(runUntil([&] { return offerIs(UpdateOffer::Kind::found); }));
    EXPECT_EQ(updater_->offer(), UpdateOffer::found("0.2.0", page));
    updater_->dismiss();
    ASSERT_TRUE(runUntil([&] { return feedRequests() == 1 && updater_->frameworkUpdater()->canCheckForUpdates(); }));
    executor_.advance(std::chrono::hours(4));
    ASSERT_TRUE(runUntil([&] { return feedRequests() == 2 && offerIs(UpdateOffer::Kind::found); }));
    // Also during a take: nothing is shown and nothing opens.
    updater_->dismiss();
    busy_ = true;
    presented_.clear();
    ASSERT_TRUE(runUntil([&] { return updater_->frameworkUpdater()->canCheckForUpdates(); }));
    executor_.advance(std::chrono::hours(4));
    ASSERT_TRUE(runUntil([&] { return feedRequests() == 3 && updater_->frameworkUpdater()->canCheckForUpdates(); }));
    EXPECT_TRUE(presented_.empty());
    EXPECT_TRUE(opened_.empty());

    // The person's own check goes through the card too; the page opens on their answer only.
    busy_ = false;
    updater_->frameworkUpdater()->checkForUpdates();
    EXPECT_EQ(updater_->offer(), UpdateOffer::checking());
    ASSERT_TRUE(runUntil([&] { return offerIs(UpdateOffer::Kind::found); }));
    EXPECT_EQ(updater_->offer(), UpdateOffer::found("0.2.0", page));
    EXPECT_TRUE(opened_.empty());
    updater_->openInformation();
    EXPECT_EQ(opened_, std::vector<std::string>{page});
    EXPECT_EQ(updater_->offer(), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return updater_->frameworkUpdater()->canCheckForUpdates(); }));
    EXPECT_EQ(before_, listing(installed_));
}

TEST_F(UpdateService, AFolderThatIsNotOursOffersTheVersionsPage)
{
    makeArchive(updates_ / "corvandel-0.2.0.tar.gz", newVersion());
    publish({entryFor("corvandel-0.2.0.tar.gz")});
    // A program that runs from a shared prefix (anything beside its own files) never replaces it.
    writeFile(installed_ / "lib/other-program.so", "x");
    before_ = listing(installed_);
    makeUpdater();
    updater_->frameworkUpdater()->checkForUpdatesInBackground();
    ASSERT_TRUE(runUntil([&] { return offerIs(UpdateOffer::Kind::found); }));
    EXPECT_EQ(updater_->offer(), UpdateOffer::found("0.2.0", "https://example.invalid/notes/0.2.0"));
    EXPECT_TRUE(opened_.empty());
    // Skipped, it is not offered again.
    updater_->skip();
    ASSERT_TRUE(runUntil([&] { return updater_->frameworkUpdater()->canCheckForUpdates(); }));
    updater_->frameworkUpdater()->checkForUpdates();
    ASSERT_TRUE(runUntil([&] { return offerIs(UpdateOffer::Kind::upToDate); }));
    EXPECT_TRUE(opened_.empty());
    EXPECT_EQ(archiveRequests(), 0);
    EXPECT_EQ(before_, listing(installed_));
}

TEST_F(UpdateService, AnInstallationOfAnOlderVersionSaysOnEveryCheckThatItCannotUpdateItself)
{
    // Installed by a version whose marker lists top-level names only: its own program is not
    // listed, so no update can ever replace the folder.
    writeFile(installed_ / kUpdateFolderMarker, "bin\nshare\n");
    before_ = listing(installed_);
    makeArchive(updates_ / "corvandel-0.2.0.tar.gz", newVersion());
    const std::string page = "https://example.invalid/notes/0.2.0";
    struct Case {
        const char* name;
        std::string page;  // signed
    } cases[] = {{"with a page", page}, {"without a page", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateManifest details = detailsOf("corvandel-0.2.0.tar.gz");
        details.information = c.page;
        publish({signedEntry("corvandel-0.2.0.tar.gz", details)});
        makeUpdater();
        const UpdateOffer anew = UpdateOffer::foundToInstallAnew("0.2.0", c.page);

        // The checks of every launch and every four hours say it.
        updater_->frameworkUpdater()->checkForUpdatesInBackground();
        ASSERT_TRUE(runUntil([&] { return updater_->offer().has_value(); }));
        EXPECT_EQ(updater_->offer(), anew);
        updater_->dismiss();
        ASSERT_TRUE(runUntil([&] { return updater_->frameworkUpdater()->canCheckForUpdates(); }));

        // And so does the person's own check, in the same words; the page opens on their answer.
        updater_->frameworkUpdater()->checkForUpdates();
        EXPECT_EQ(updater_->offer(), UpdateOffer::checking());
        ASSERT_TRUE(runUntil([&] { return !offerIs(UpdateOffer::Kind::checking); }));
        EXPECT_EQ(updater_->offer(), anew);
        updater_->openInformation();
        EXPECT_EQ(opened_, c.page.empty() ? std::vector<std::string>{} : std::vector<std::string>{page});
        updater_->dismiss();  // without a page: the close cross
        ASSERT_TRUE(runUntil([&] { return updater_->frameworkUpdater()->canCheckForUpdates(); }));
        EXPECT_EQ(archiveRequests(), 0);
        EXPECT_EQ(before_, listing(installed_));
        for (const auto& offer : presented_)
            EXPECT_TRUE(!offer || offer->kind != UpdateOffer::Kind::failed) << offer->text;
        opened_.clear();
        presented_.clear();
    }
}

TEST_F(UpdateService, EveryBadArchiveIsRefusedAndTheFolderStaysAsItWas)
{
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        std::function<void(UpdateManifest&)> alterDetails;  // the signed details, before signing
        const char* failure;                                // part of the failed offer's text
    };
    const auto plusEntry = [](Entry extra) {
        auto entries = newVersion();
        entries.push_back(std::move(extra));
        return entries;
    };
    // The marker promises what the archive lacks, or is past its bound.
    const auto markerPlus = [](const std::string& lines) {
        auto entries = newVersion();
        entries.front().content += lines;
        return entries;
    };
    const std::string outside = (root_ / "apps" / "outside").string();
    Case cases[] = {
        {"signed details of other bytes of the same length", newVersion(),
            [&](UpdateManifest& details) {
                writeFile(root_ / "other", std::string(details.length, 'x'));
                std::string error;
                details.sha256 = *sha256OfFile(root_ / "other", error);
            },
            "is not the archive its signed details name"},
        {"announced longer than it is", newVersion(), [](UpdateManifest& details) { details.length += 100; },
            "not the"},
        {"larger than announced", newVersion(), [](UpdateManifest& details) { details.length -= 100; },
            "more than the"},
        {"absolute path", plusEntry({Entry::Kind::file, outside + "-absolute", "x"}), nullptr, "absolute path"},
        {"dot-dot", plusEntry({Entry::Kind::file, "bin/../../outside-dotdot", "x"}), nullptr, "\"..\""},
        {"symbolic link outside", plusEntry({Entry::Kind::symlink, "share/escape", "../../../outside"}), nullptr,
            "may lead outside"},
        {"absolute symbolic link", plusEntry({Entry::Kind::symlink, "share/etc", "/etc"}), nullptr, "may lead outside"},
        // Each link alone seems to stay inside; followed one through the other they lead two
        // folders up from the top.
        {"a link through a link",
            [&] {
                auto entries = plusEntry({Entry::Kind::symlink, "share/up", ".."});
                entries.push_back({Entry::Kind::symlink, "share/out", "up/../.."});
                return entries;
            }(),
            nullptr, "may lead outside"},
        {"hard link outside", plusEntry({Entry::Kind::hardlink, "share/passwd", "../../etc/passwd"}), nullptr,
            "links to"},
        {"a device", plusEntry({Entry::Kind::file, "share/fifo", ""}), nullptr,
            nullptr},  // replaced below by a real fifo entry
        {"a file its marker does not list", plusEntry({Entry::Kind::file, "share/extra/notes.txt", "x"}), nullptr,
            "the archive holds share/extra/notes.txt, which its .corvandel-folder does not list"},
        {"a file its marker lists and it does not hold", markerPlus("file 6 share/my-notes.txt\n"), nullptr,
            "the archive's .corvandel-folder lists share/my-notes.txt, which the archive does not hold"},
        {"a link its marker lists and it does not hold", markerPlus("link share/my-link\n"), nullptr,
            "the archive's .corvandel-folder lists share/my-link, which the archive does not hold"},
        {"a marker past its bound", markerPlus(std::string(kUpdateMarkerLimitBytes, '\n')), nullptr,
            "the archive's .corvandel-folder is larger than the 1048576 bytes a marker may have"},
        {"no program", {{Entry::Kind::file, kUpdateFolderMarker, "bin\n"}, {Entry::Kind::file, "bin/x", "x"}}, nullptr,
            "no program"},
        {"not an archive", {}, nullptr, "archive"},
    };
    int number = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string archiveName = "case-" + std::to_string(++number) + ".tar.gz";
        if (std::string(c.name) == "not an archive") {
            writeFile(updates_ / archiveName, randomBytes(5000));
        } else if (std::string(c.name) == "a device") {
            // libarchive writes a fifo entry as its type with no data.
            archive* out = archive_write_new();
            archive_write_add_filter_gzip(out);
            archive_write_set_format_pax_restricted(out);
            archive_write_open_filename(out, (updates_ / archiveName).c_str());
            archive_entry* entry = archive_entry_new();
            archive_entry_set_pathname(entry, "share/fifo");
            archive_entry_set_filetype(entry, AE_IFIFO);
            archive_entry_set_perm(entry, 0644);
            archive_write_header(out, entry);
            archive_entry_free(entry);
            archive_write_close(out);
            archive_write_free(out);
            c.failure = "neither a file";
        } else {
            makeArchive(updates_ / archiveName, c.entries);
        }
        UpdateManifest details = detailsOf(archiveName, "0.2." + std::to_string(number), 1 + number);
        if (c.alterDetails)
            c.alterDetails(details);
        publish({signedEntry(archiveName, details)});
        makeUpdater();
        checkAndWaitForFound("0.2." + std::to_string(number));
        updater_->install();
        ASSERT_TRUE(runUntil([&] { return offerIs(UpdateOffer::Kind::failed) || terminations_ > 0; }));
        ASSERT_TRUE(offerIs(UpdateOffer::Kind::failed));
        EXPECT_NE(updater_->offer()->text.find(c.failure), std::string::npos) << updater_->offer()->text;
        ASSERT_TRUE(runUntil([&] { return updater_->frameworkUpdater()->canCheckForUpdates(); }));
        EXPECT_EQ(terminations_, 0);
        EXPECT_EQ(before_, listing(installed_));
        EXPECT_FALSE(fs::exists(outside + "-absolute"));
        EXPECT_FALSE(fs::exists(root_ / "apps" / "outside-dotdot"));
        EXPECT_FALSE(fs::exists(root_ / "outside-dotdot"));
        expectNoLeftovers();
        // "Not now" on the failed card clears it.
        updater_->dismiss();
        EXPECT_EQ(updater_->offer(), std::nullopt);
    }
}

TEST_F(UpdateService, AFeedEntryItsSignedDetailsDoNotBearOutIsRefusedBeforeDownloading)
{
    // The running copy is build 5; build 3 was a real, signed release before it.
    makeArchive(updates_ / "corvandel-0.1.0.tar.gz", newVersion());
    const UpdateManifest old = detailsOf("corvandel-0.1.0.tar.gz", "0.1.0", 3);
    makeArchive(updates_ / "corvandel-0.2.0.tar.gz", newVersion());
    const UpdateManifest current = detailsOf("corvandel-0.2.0.tar.gz", "0.2.0", 6);
    struct Case {
        const char* name;
        std::function<json()> entry;
        const char* failure;
    } cases[] = {
        {"the old archive listed as 9.9.9, build 99",
            [&] {
                json entry = signedEntry("corvandel-0.1.0.tar.gz", old);
                entry["version"] = "9.9.9";
                entry["build"] = 99;
                return entry;
            },
            "Corvandel 9.9.9 was refused: the feed lists build 99, but its signed build is 3"},
        {"another version text for the signed build",
            [&] {
                json entry = signedEntry("corvandel-0.2.0.tar.gz", current);
                entry["version"] = "9.9.9";
                return entry;
            },
            "its signed version is 0.2.0"},
        {"a length nobody signed",
            [&] {
                json entry = signedEntry("corvandel-0.2.0.tar.gz", current);
                entry["length"] = current.length + 1;
                return entry;
            },
            "its signed length is"},
        {"signed details with one figure changed",
            [&] {
                json entry = signedEntry("corvandel-0.2.0.tar.gz", current);
                UpdateManifest changed = current;
                changed.build = 99;
                entry["manifest"] = changed.text();
                entry["build"] = 99;
                return entry;
            },
            "does not match its signed details"},
        {"an entry of the old kind, with a signature of the archive alone",
            [&] {
                json entry = signedEntry("corvandel-0.2.0.tar.gz", current);
                entry.erase("manifest");
                entry.erase("manifestEd25519");
                std::string error;
                entry["ed25519"] =
                    *signMessage(readFile(updates_ / "corvandel-0.2.0.tar.gz"), kTestUpdatePrivateSeed, error);
                return entry;
            },
            "no signed details"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        publish({c.entry()});
        makeUpdater({}, 5);
        // The card says only that an offer did not verify; the log says which and why.
        LogCapture log;
        EXPECT_EQ(failedCheck(), "An update offered in the feed could not be verified.");
        EXPECT_TRUE(log.contains(c.failure)) << log.all();
        EXPECT_EQ(archiveRequests(), 0);
        EXPECT_EQ(terminations_, 0);
        EXPECT_EQ(before_, listing(installed_));
        expectNoLeftovers();
        updater_->dismiss();
    }

    // A background check shows nothing of it, and the reason is in the log.
    std::vector<std::string> logged;
    Log::setObserver([&](const std::string&, LogLevel, const std::string& message) { logged.push_back(message); });
    publish({cases[0].entry()});
    makeUpdater({}, 5);
    presented_.clear();
    const int before = feedRequests();
    updater_->frameworkUpdater()->checkForUpdatesInBackground();
    ASSERT_TRUE(
        runUntil([&] { return feedRequests() == before + 1 && updater_->frameworkUpdater()->canCheckForUpdates(); }));
    Log::setObserver(nullptr);
    EXPECT_TRUE(presented_.empty());
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(),
        [](const std::string& line) { return line.find("its signed build is 3") != std::string::npos; }));

    // Listed as what it is, the old archive is simply not newer; the new one as signed is offered.
    publish({signedEntry("corvandel-0.1.0.tar.gz", old), signedEntry("corvandel-0.2.0.tar.gz", current)});
    makeUpdater({}, 5);
    checkAndWaitForFound("0.2.0");
    updater_->dismiss();
    EXPECT_EQ(archiveRequests(), 0);
}

TEST_F(UpdateService, AnAnnouncedLengthAboveTheLimitIsRefusedBeforeDownloading)
{
    makeArchive(updates_ / "corvandel-0.2.0.tar.gz", newVersion());
    UpdateManifest huge = detailsOf("corvandel-0.2.0.tar.gz");
    huge.length = 10ull << 30;  // 10 GiB, signed as such
    publish({signedEntry("corvandel-0.2.0.tar.gz", huge)});
    makeUpdater();
    LogCapture log;
    EXPECT_EQ(failedCheck(), "An update offered in the feed could not be verified.");
    EXPECT_TRUE(log.contains("announces 10737418240 bytes, more than the 536870912")) << log.all();
    EXPECT_EQ(archiveRequests(), 0);
    expectNoLeftovers();
}

TEST_F(UpdateService, UpdatesTravelOverHttpsOrToThisComputerOnly)
{
    makeArchive(updates_ / "corvandel-0.2.0.tar.gz", newVersion());
    publish({entryFor("corvandel-0.2.0.tar.gz")});

    // A feed in the clear from elsewhere is not even asked for (192.0.2.1 is reserved and silent).
    feedURL_ = "http://192.0.2.1/updates/feed.json";
    makeUpdater();
    EXPECT_NE(failedCheck().find("not https"), std::string::npos) << updater_->offer()->text;
    // Named by the person's stored default as well.
    feedURL_ = service_->baseUrl() + "/updates/feed.json";
    {
        Updater::Environment environment;
        environment.mainThread = &executor_;
        environment.storedFeedURL = [] {
            return std::optional<std::string>("http://updates.example.invalid/feed.json");
        };
        environment.makeFramework = [this](UpdateUserDriver& driver, UpdaterDelegate& delegate) {
            UpdateEngine::Config config;
            config.feedURL = feedURL_;
            config.publicKey = kTestUpdatePublicKey;
            config.currentBuild = 1;
            config.installedFolder = installed_;
            config.stateFile = root_ / "state" / "updates.json";
            config.temporaryFolder = downloads_;
            return std::make_unique<UpdateEngine>(config, executor_, driver, &delegate);
        };
        updater_ = std::make_unique<Updater>(environment);
    }
    EXPECT_NE(failedCheck().find("http://updates.example.invalid/feed.json"), std::string::npos);
    EXPECT_EQ(feedRequests(), 0);

    // An archive in the clear from elsewhere is refused before it is offered.
    json entry = entryFor("corvandel-0.2.0.tar.gz");
    entry["archive"] = "http://192.0.2.1/updates/corvandel-0.2.0.tar.gz";
    publish({entry});
    makeUpdater();
    {
        LogCapture log;
        EXPECT_EQ(failedCheck(), "An update offered in the feed could not be verified.");
        EXPECT_TRUE(log.contains(
            "its archive address \u201chttp://192.0.2.1/updates/corvandel-0.2.0.tar.gz\u201d is not https"))
            << log.all();
    }

    // A redirect is followed to https only, so that a transfer never continues in the clear; the
    // address it leads to is the server's word and is not repeated.
    publish({entryFor("corvandel-0.2.0.tar.gz")});
    service_->script("GET", "updates/feed.json",
        {302, "", "text/plain", {}, false, {{"Location", service_->baseUrl() + "/updates/corvandel-0.2.0.tar.gz"}}});
    makeUpdater();
    EXPECT_EQ(failedCheck(),
        "The update server could not be reached (the server sent it on to an address that is not https).");
    service_->script("GET", "updates/corvandel-0.2.0.tar.gz",
        {301, "", "text/plain", {}, false, {{"Location", "http://127.0.0.1:1/Corvandel-10.1-security-fix.run"}}});
    makeUpdater();
    checkAndWaitForFound();
    updater_->install();
    ASSERT_TRUE(runUntil([&] { return offerIs(UpdateOffer::Kind::failed) || terminations_ > 0; }));
    ASSERT_TRUE(offerIs(UpdateOffer::Kind::failed));
    EXPECT_EQ(updater_->offer()->text,
        "The download did not complete: the server sent it on to an address that is not https.");
    EXPECT_EQ(before_, listing(installed_));
    ASSERT_TRUE(runUntil([&] { return updater_->frameworkUpdater()->canCheckForUpdates(); }));
    expectNoLeftovers();
}

TEST_F(UpdateService, AnArchiveTheServerCannotSendFails)
{
    makeArchive(updates_ / "corvandel-0.2.0.tar.gz", newVersion());
    publish({entryFor("corvandel-0.2.0.tar.gz")});
    fs::remove(updates_ / "corvandel-0.2.0.tar.gz");
    makeUpdater();
    checkAndWaitForFound();
    updater_->install();
    ASSERT_TRUE(runUntil([&] { return offerIs(UpdateOffer::Kind::failed); }));
    EXPECT_NE(updater_->offer()->text.find("404"), std::string::npos) << updater_->offer()->text;
    expectNoLeftovers();
}

TEST_F(UpdateService, AFeedThatCannotBeReadFailsOnlyWhenThePersonAsked)
{
    writeFile(updates_ / "feed.json", "{not json");
    makeUpdater();
    updater_->frameworkUpdater()->checkForUpdatesInBackground();
    ASSERT_TRUE(runUntil([&] { return feedRequests() == 1 && updater_->frameworkUpdater()->canCheckForUpdates(); }));
    EXPECT_TRUE(presented_.empty());

    updater_->frameworkUpdater()->checkForUpdates();
    ASSERT_TRUE(runUntil([&] { return offerIs(UpdateOffer::Kind::failed); }));
    EXPECT_NE(updater_->offer()->text.find("could not be read"), std::string::npos) << updater_->offer()->text;

    // "Try again" after the service comes back.
    publish({});
    updater_->dismiss();
    ASSERT_TRUE(updater_->frameworkUpdater()->canCheckForUpdates());
    updater_->frameworkUpdater()->checkForUpdates();
    ASSERT_TRUE(runUntil([&] { return offerIs(UpdateOffer::Kind::upToDate); }));
}

TEST_F(UpdateService, FoundDuringATakeIsDeclinedAndLookedForAgainWhenIdle)
{
    makeArchive(updates_ / "corvandel-0.2.0.tar.gz", newVersion());
    publish({entryFor("corvandel-0.2.0.tar.gz")});
    makeUpdater();
    busy_ = true;
    updater_->frameworkUpdater()->checkForUpdatesInBackground();
    ASSERT_TRUE(runUntil([&] { return feedRequests() == 1 && updater_->frameworkUpdater()->canCheckForUpdates(); }));
    EXPECT_TRUE(presented_.empty());
    EXPECT_EQ(updater_->offer(), std::nullopt);

    busy_ = false;
    updater_->idle();
    ASSERT_TRUE(runUntil([&] { return offerIs(UpdateOffer::Kind::found); }));
    EXPECT_EQ(feedRequests(), 2);
    EXPECT_EQ(updater_->offer(), UpdateOffer::found("0.2.0"));
}

TEST_F(UpdateService, AReadyInstallationDuringATakeWaitsForIdle)
{
    makeArchive(updates_ / "corvandel-0.2.0.tar.gz", newVersion());
    publish({entryFor("corvandel-0.2.0.tar.gz")});
    makeUpdater();
    checkAndWaitForFound();
    updater_->install();
    busy_ = true;  // a take begins while the update downloads
    // Ready: unpacked beside the folder, the download gone.
    ASSERT_TRUE(runUntil([&] {
        bool staged = false;
        for (const auto& entry : fs::directory_iterator(installed_.parent_path()))
            staged = staged || entry.path() != installed_;
        return offerIs(UpdateOffer::Kind::installing) && fs::is_empty(downloads_) && staged;
    }));
    executor_.runReady();
    EXPECT_EQ(terminations_, 0);
    EXPECT_EQ(before_, listing(installed_));
    EXPECT_EQ(updater_->offer(), UpdateOffer::installing());

    busy_ = false;
    updater_->idle();
    EXPECT_EQ(terminations_, 1);
    EXPECT_EQ(readFile(installed_ / "bin/corvandel"), readFile(CORVANDEL_STAND_IN));
    expectNoLeftovers();
    updater_.reset();
    ASSERT_TRUE(waitForMark());
}

}  // namespace
}  // namespace corvandel
