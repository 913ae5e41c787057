// The archive and the installed folder: what an archive may hold and unpack to, the folder's
// marker and whether a folder may be replaced, the swap and its recovery after a kill.

#include "core/update/UpdateFolder.h"
#include "Process.h"
#include "ReleaseMarker.h"
#include "TemporaryFolder.h"
#include "core/update/UpdateArchive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>

namespace corvandel {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryFolder;

// Makes the missing parent folders first, because an ofstream creates only the file itself. A file
// that already exists is truncated, so the tests also use this to replace content, such as a
// marker.
void write(const fs::path& path, const std::string& content)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// unsafeEntryPath gives nothing for a path it accepts and a reason for one it refuses. Two dots
// count only as a whole part: "a..b/c" and "..a" merely contain them and pass, while "a/.." and
// "../x" are refused. A leading "./" is accepted, but "." and "./" alone are not.
TEST(UpdateArchive, EntryNamesAndLinkTargets)
{
    for (const char* safe : {"bin/corvandel", "./bin/x", "a/b/", "a..b/c", "..a", "corvandel", "lib/x.so"})
        EXPECT_EQ(unsafeEntryPath(safe), std::nullopt) << safe;
    // A link target that goes up at all is refused, even one that looks as if it stayed inside:
    // through another link it may not.
    for (const char* unsafe :
        {"", "/etc/passwd", "../x", "a/../../x", "a/..", ".", "./", "../lib", "up/../..", "c/../../.."})
        EXPECT_NE(unsafeEntryPath(unsafe), std::nullopt) << unsafe;
}

// Adds the execute bit to the permissions the file was created with. Without perm_options::add the
// call would replace them all, and the owner could no longer read the file to archive it.
void makeRunnable(const fs::path& program, const std::string& content)
{
    write(program, content);
    fs::permissions(program, fs::perms::owner_exec, fs::perm_options::add);
}

// A release folder: the program, data, a link to a file and one to its own folder, and the marker
// that lists them.
void makeRelease(const fs::path& folder)
{
    // The marker comes last because it records the paths and sizes found at that moment. Its
    // recursive walk does not follow links to folders, so share/here, which leads back to share,
    // is listed as a link and is not entered endlessly.
    makeRunnable(folder / "bin/corvandel", "program");
    write(folder / "share/data", "data");
    fs::create_directory_symlink(".", folder / "share/here");
    fs::create_symlink("corvandel", folder / "bin/latest");
    testing::writeReleaseMarker(folder);
}

// `folder`'s contents archived as release scripts do: tar -C FOLDER -czf ARCHIVE .
void archiveTheUsualWay(const fs::path& folder, const fs::path& archive)
{
    // Removing the old archive first means that a failed tar cannot leave the archive of the case
    // before to be judged in its place.
    fs::remove(archive);
    // A fatal assertion returns from the function it stands in, so a failure here ends this helper
    // and not the test that called it.
    auto made = testing::runProcess({"tar", "-C", folder.string(), "-czf", archive.string(), "."});
    ASSERT_EQ(made.exitStatus, 0) << made.standardError;
}

// Makes a release, archives it, unpacks it and judges the result, first for a sound release and
// then for releases changed after their marker was written. The same archive path is reused, so
// each case has to rebuild both the folder and the archive.
TEST(UpdateArchive, AFolderArchivedTheUsualWayUnpacksAsItWas)
{
    TemporaryFolder root;
    const fs::path folder = root.path() / "release";
    makeRelease(folder);
    const fs::path archive = root.path() / "release.tar.gz";
    archiveTheUsualWay(folder, archive);
    // With a start position of 0, rfind can match only at the very beginning, so this asks whether
    // the listing starts with "./".
    ASSERT_EQ(testing::runProcess({"tar", "-tzf", archive.string()}).standardOutput.rfind("./\n", 0), 0u)
        << "tar names the folder itself first";

    const fs::path into = root.path() / "unpacked";
    fs::create_directory(into);
    const std::atomic<bool> cancelled = false;
    std::string error;
    ASSERT_TRUE(extractUpdateArchive(archive, into, {}, cancelled, error)) << error;
    EXPECT_EQ(whyNotInstallation(into, kUpdateProgram), std::nullopt);
    EXPECT_EQ(fs::read_symlink(into / "share/here"), ".");
    EXPECT_EQ(fs::read_symlink(into / "bin/latest"), "corvandel");
    // This path goes through the unpacked link: share/here leads to ".", so share/here/data is
    // share/data. It shows that the link works in its new place, beyond having the right target
    // text.
    EXPECT_TRUE(fs::is_regular_file(into / "share/here/data"));
    // What the signing tool asks, by unpacking it exactly so; nothing of that is left behind.
    const fs::path scratch = root.path() / "scratch";
    // The caller provides the scratch folder. It is checked to be empty after the accepted archive
    // and again after each refused one, so a refusal must clean up as well.
    fs::create_directory(scratch);
    EXPECT_EQ(whyArchiveNotInstallable(archive, kUpdateProgram, scratch), std::nullopt);
    EXPECT_TRUE(fs::is_empty(scratch));

    // Archives no copy would install.
    struct Case {
        const char* name;
        std::function<void()> change;
        // A part of the expected reason, searched for within the whole text.
        const char* why;
    } cases[] = {
        {"a link that leads up", [&] { fs::create_directory_symlink("../..", folder / "share/up"); },
            "may lead outside"},
        {"a name at the top the marker does not list", [&] { write(folder / "lib/x.so", "x"); },
            "the archive holds lib/x.so, which its .corvandel-folder does not list"},
        {"a file below the top the marker does not list", [&] { write(folder / "share/notes/today.txt", "x"); },
            "the archive holds share/notes/today.txt, which its .corvandel-folder does not list"},
        {"a file of another size than its marker lists", [&] { write(folder / "share/data", "more data"); },
            "the archive holds share/data, which is not as its .corvandel-folder lists it"},
        // Installed, it could never be judged by its marker: every later update would stop.
        {"the marker of an older copy", [&] { write(folder / kUpdateFolderMarker, "bin\nshare\n"); },
            "the archive's .corvandel-folder lists no files with their sizes"},
        {"no marker", [&] { fs::remove(folder / kUpdateFolderMarker); }, "not a complete Corvandel folder"},
        {"a program that is a link",
            [&] {
                // bin/latest already points to corvandel, so this makes two links that point at
                // each other, with no regular file at the end. The marker still lists
                // bin/corvandel as a file of 7 bytes, yet the reason expected is the one about the
                // program.
                fs::remove(folder / "bin/corvandel");
                fs::create_symlink("latest", folder / "bin/corvandel");
            },
            "no program at bin/corvandel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        // makeRelease writes the marker before the change is made, so the two disagree afterwards.
        // For example, share/data is listed with 4 bytes, and "more data" makes it 9.
        makeRelease(folder);
        c.change();
        archiveTheUsualWay(folder, archive);
        auto why = whyArchiveNotInstallable(archive, kUpdateProgram, scratch);
        // This has to be fatal, because the next check dereferences the optional.
        ASSERT_NE(why, std::nullopt);
        EXPECT_NE(why->find(c.why), std::string::npos) << *why;
        EXPECT_TRUE(fs::is_empty(scratch));
    }
}

// Extraction has two separate bounds, the bytes unpacked and the number of entries. Each archive
// is tried with limits just above and just below what it holds, so that one bound at a time
// decides the outcome.
TEST(UpdateArchive, WhatAnArchiveUnpacksToIsBounded)
{
    TemporaryFolder root;
    const fs::path folder = root.path() / "release";
    // Three mebibytes of zeros pack into a few kibibytes.
    write(folder / "zeros", std::string(3 << 20, '\0'));
    // The 150 files, with zeros and the folders, come to more than 100 entries and fewer than 200,
    // the two entry limits used below.
    for (int i = 0; i < 150; ++i)
        write(folder / "many" / std::to_string(i), "");
    const fs::path archive = root.path() / "release.tar.gz";
    archiveTheUsualWay(folder, archive);
    // The archive is under 100 KiB but unpacks to 3,145,728 bytes, so its own size says nothing
    // about what it would take up on disk.
    ASSERT_LT(fs::file_size(archive), 100u * 1024);
    // Three files of 1.5 MiB that are holes only, archived as sparse files: the archive holds
    // their maps and no data at all.
    const fs::path sparseFolder = root.path() / "sparse";
    for (const char* name : {"a", "b", "c"}) {
        write(sparseFolder / name, "");
        // 3u << 19 is 1,572,864 bytes. Three such files make 4,718,592, which lies between the
        // limits of 4 MiB (4,194,304) and 5 MiB (5,242,880) below. The holes therefore have to be
        // counted at their full length, although the archive holds no data for them.
        fs::resize_file(sparseFolder / name, 3u << 19);
    }
    const fs::path sparse = root.path() / "sparse.tar";
    auto made = testing::runProcess({"tar", "-C", sparseFolder.string(), "--sparse", "-cf", sparse.string(), "."});
    ASSERT_EQ(made.exitStatus, 0) << made.standardError;
    ASSERT_LT(fs::file_size(sparse), 64u * 1024) << "not archived as sparse files";

    const std::atomic<bool> cancelled = false;
    struct Case {
        const fs::path& archive;
        UpdateArchiveLimits limits;
        const char* failure;  // nothing: unpacks
    } cases[] = {
        {archive, {4u << 20, 200}, nullptr},
        {archive, {2u << 20, 200}, "the archive unpacks to more than the 2097152 bytes an update may take"},
        {archive, {4u << 20, 100}, "the archive holds more than the 100 entries an update may have"},
        {sparse, {5u << 20, 200}, nullptr},
        {sparse, {4u << 20, 200}, "the archive unpacks to more than the 4194304 bytes an update may take"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archive.filename().string());
        SCOPED_TRACE(c.limits.unpackedBytes);
        SCOPED_TRACE(c.limits.entries);
        // Each case unpacks into a new folder, so a file left by an earlier case cannot satisfy
        // the size check below.
        TemporaryFolder into;
        std::string error;
        const bool ok = extractUpdateArchive(c.archive, into.path(), {}, cancelled, error, c.limits);
        // Fails both ways: when an archive over its limit unpacks, and when one within its limits
        // is refused.
        EXPECT_EQ(ok, c.failure == nullptr) << error;
        if (c.failure) {
            EXPECT_EQ(error, c.failure);
        } else if (c.archive == sparse) {
            // The hole must come back at its full length of 1,572,864 bytes, even though no data
            // was stored for it.
            EXPECT_EQ(fs::file_size(into.path() / "b"), 3u << 19);
        }
    }
}

// The rule runs one way: what is in the folder must be listed, with the same kind and size, but a
// listed file may be missing. A marker that is absent, too large or not a regular file also stops
// the replacement, and an older marker without sizes covers just the exact paths it names.
TEST(UpdateFolder, OnlyAFolderHoldingNothingButWhatItsMarkerListsIsReplaced)
{
    TemporaryFolder root;
    const fs::path folder = root.path() / "Corvandel";
    // As `cmake --install` leaves it.
    const auto install = [&] {
        // Each case starts from a newly made folder whose marker matches it, so a change made by
        // one case does not reach the next.
        fs::remove_all(folder);
        makeRunnable(folder / "bin/corvandel", "program");
        write(folder / "share/applications/corvandel.desktop", "[Desktop Entry]\n");
        testing::writeReleaseMarker(folder);
    };
    // For an unlisted folder that holds a file, the reason names the file, as with
    // share/exports/take.mp4. When the folder is empty, the reason names the folder. A changed
    // file is noticed by its size: "[Desktop Entry]" with its newline has 16 bytes, "[Mine]" with
    // its newline has 7.
    struct Case {
        const char* name;
        std::function<void()> change;
        const char* why;  // nothing: replaceable
    } cases[] = {
        {"as installed", [] {}, nullptr},
        {"a listed file missing", [&] { fs::remove(folder / "share/applications/corvandel.desktop"); }, nullptr},
        {"no marker", [&] { fs::remove(folder / kUpdateFolderMarker); }, "is not a self-contained Corvandel folder"},
        // A prefix shared with other programs is never taken for ours.
        {"a file at the top", [&] { write(folder / "Recording.mp4", "x"); },
            "holds Recording.mp4, which is not part of Corvandel"},
        {"a file in a folder of ours", [&] { write(folder / "share/my-notes.txt", "x"); },
            "holds share/my-notes.txt, which is not part of Corvandel"},
        {"a file in a folder of the person's, named by itself", [&] { write(folder / "share/exports/take.mp4", "x"); },
            "holds share/exports/take.mp4, which is not part of Corvandel"},
        {"an empty folder", [&] { fs::create_directories(folder / "share/exports"); },
            "holds share/exports, which is not part of Corvandel"},
        {"a file of ours that changed", [&] { write(folder / "share/applications/corvandel.desktop", "[Mine]\n"); },
            "holds share/applications/corvandel.desktop, which is not as Corvandel installed it"},
        {"a file of ours replaced by a folder",
            [&] {
                // The path is still listed, but as a file. A folder there gives the reason "not as
                // Corvandel installed it", not the one for paths that are not listed.
                fs::remove(folder / "share/applications/corvandel.desktop");
                fs::create_directories(folder / "share/applications/corvandel.desktop");
            },
            "holds share/applications/corvandel.desktop, which is not as Corvandel installed it"},
        {"a folder of ours replaced by a link",
            [&] {
                // The link leads to the root folder, which holds this very installation, so
                // following it would come back here. The reason has to stop at share itself.
                fs::remove_all(folder / "share");
                fs::create_directory_symlink(root.path(), folder / "share");
            },
            "holds share, which is not as Corvandel installed it"},
        {"a marker larger than its bound",
            [&] {
                // The marker already has text, so appending as many newlines as the whole limit
                // takes it past 1,048,576 bytes.
                std::ofstream(folder / kUpdateFolderMarker, std::ios::app)
                    << std::string(kUpdateMarkerLimitBytes, '\n');
            },
            "has a .corvandel-folder that is larger than the 1048576 bytes a marker may have"},
        // Opened without waiting for a writer that never comes.
        {"a FIFO as the marker",
            [&] {
                // mkfifo fails if the path exists, so the regular marker has to go first.
                fs::remove(folder / kUpdateFolderMarker);
                ASSERT_EQ(::mkfifo((folder / kUpdateFolderMarker).c_str(), 0600), 0);
            },
            "has a .corvandel-folder that is a FIFO"},
        // An older marker lists top-level names without sizes: only those names may be there, and
        // nothing below them, whatever it is.
        {"an older marker", [&] { write(folder / kUpdateFolderMarker, "bin\nshare\n"); },
            "holds bin/corvandel, which the marker of an older installation does not list"},
        {"an older marker naming every file",
            [&] {
                // With share gone, the folder holds just bin, bin/corvandel and the marker. It is
                // replaceable, so the marker need not list itself.
                fs::remove_all(folder / "share");
                write(folder / kUpdateFolderMarker, "bin\nbin/corvandel\n");
            },
            nullptr},
        {"an older marker naming every file, and another file",
            [&] {
                // The same marker as in the case before, with one more file. Listing bin does not
                // cover what lies in it, so bin/notes.txt is refused.
                fs::remove_all(folder / "share");
                write(folder / kUpdateFolderMarker, "bin\nbin/corvandel\n");
                write(folder / "bin/notes.txt", "x");
            },
            "holds bin/notes.txt, which the marker of an older installation does not list"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        install();
        c.change();
        auto why = whyFolderNotReplaceable(folder);
        if (!c.why) {
            EXPECT_EQ(why, std::nullopt);
            continue;
        }
        ASSERT_NE(why, std::nullopt);
        // The whole text is compared: the folder's path, a space and the reason.
        EXPECT_EQ(*why, folder.string() + " " + c.why);
    }

    install();
    // Neither a relative path nor an empty one is accepted, even though a sound installation has
    // just been made.
    EXPECT_NE(whyFolderNotReplaceable("relative/folder"), std::nullopt);
    EXPECT_NE(whyFolderNotReplaceable(""), std::nullopt);
    // Permission bits do not hold root back, so this part is left out when the tests run as root.
    if (geteuid() != 0) {
        // Write permission is taken from the parent of the installation. Renaming a folder changes
        // entries in its parent, so the swap needs that permission whatever the installation
        // itself allows.
        fs::permissions(root.path(), fs::perms::owner_write, fs::perm_options::remove);
        auto why = whyFolderNotReplaceable(folder);
        ASSERT_NE(why, std::nullopt);
        EXPECT_NE(why->find("cannot write its own folder"), std::string::npos);
    }
}

// The answer is true for an older marker that leaves out the program. A folder with no marker
// gives false, so false does not mean that the folder can be replaced.
TEST(UpdateFolder, AnInstallationOfAnOlderVersionCannotUpdateItself)
{
    TemporaryFolder root;
    const fs::path folder = root.path() / "Corvandel";
    makeRunnable(folder / "bin/corvandel", "program");
    write(folder / "share/applications/corvandel.desktop", "[Desktop Entry]\n");
    const struct {
        const char* name;
        const char* marker;  // nothing: none
        bool cannot;
    } cases[] = {
        {"a marker with sizes", nullptr, false},
        {"no marker", "", false},
        // As every earlier version wrote it: its own program is never listed.
        {"an older marker of top-level names", "bin\nshare\n", true},
        {"an older marker naming the program", "bin\nbin/corvandel\nshare\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The marker with sizes is written afresh for each case. A null marker keeps it, an empty
        // string removes it and other text overwrites it. A marker left by the case before does no
        // harm, since releaseMarkerText skips the marker's own path.
        testing::writeReleaseMarker(folder);
        if (c.marker && !*c.marker)
            fs::remove(folder / kUpdateFolderMarker);
        else if (c.marker)
            write(folder / kUpdateFolderMarker, c.marker);
        EXPECT_EQ(cannotUpdateItself(folder, kUpdateProgram), c.cannot);
    }
}

// A path of `parts` parts, about `length` bytes long in all (no part longer than a name may be).
std::string deepPath(std::size_t parts, std::size_t length)
{
    // Parts of p bytes joined by slashes take parts * (p + 1) - 1 bytes, which is solved here for
    // p and kept to at least 1. For 32 parts and 200 bytes, 201 / 32 is 6, so p is 5. For a length
    // of 0 the parts are single letters.
    const std::size_t partLength = (length + 1) / parts > 1 ? (length + 1) / parts - 1 : 1;
    std::string path;
    for (std::size_t i = 0; i < parts; ++i)
        path += (i ? "/" : "") + std::string(partLength, static_cast<char>('a' + i % 26));
    // The division drops a remainder, which is made up at the end of the last part. With 32 parts
    // of 5 bytes and 31 slashes the path has 191 bytes, so 9 more bring it to 200.
    if (path.size() < length)
        path += std::string(length - path.size(), 'z');
    return path;
}

// Here the listing must hold in the other direction too: what the marker lists has to be in the
// folder. A path that exists only through a link does not count, so share/here/data is refused
// although it would reach share/data with the right size of 4 bytes.
TEST(UpdateFolder, AnArchiveMustHoldAllItsMarkerListsAndTheMarkerStaysWithinItsBounds)
{
    TemporaryFolder root;
    const fs::path folder = root.path() / "unpacked";
    // releaseMarkerText ends with a newline, so appended text starts a line of its own and leaves
    // the earlier records as they were.
    const auto appendToMarker = [&](const std::string& text) {
        std::ofstream(folder / kUpdateFolderMarker, std::ios::app | std::ios::binary) << text;
    };
    // 32 levels in only 200 bytes, far below the length bound, so the case that uses it tests the
    // depth alone. One level more with a length of 0 gives 33 letters and 32 slashes, 65 bytes,
    // which again breaks only the depth bound.
    const std::string deepest = deepPath(kUpdateMarkerDepthLimit, 200);
    const std::string longest = deepPath(4, kUpdateMarkerPathLimitBytes);
    // The path of 65,536 single letters has 131,071 bytes with its slashes. It is both too deep
    // and too long, and the length is the reason expected.
    struct Case {
        const char* name;
        std::function<void()> change;
        const char* why;  // nothing: a copy installs it
    } cases[] = {
        {"as made", [] {}, nullptr},
        // A later update would take a file of that name and size that the person put there.
        {"a file it does not hold", [&] { appendToMarker("file 6 share/my-notes.txt\n"); },
            "the archive's .corvandel-folder lists share/my-notes.txt, which the archive does not hold"},
        {"a link it does not hold", [&] { appendToMarker("link share/elsewhere\n"); },
            "the archive's .corvandel-folder lists share/elsewhere, which the archive does not hold"},
        {"a folder it does not hold", [&] { appendToMarker("folder share/empty\n"); },
            "the archive's .corvandel-folder lists share/empty, which the archive does not hold"},
        {"a file behind a link", [&] { appendToMarker("file 4 share/here/data\n"); },
            "the archive's .corvandel-folder lists share/here/data, which the archive does not hold"},
        {"a path outside", [&] { appendToMarker("file 4 ../data\n"); },
            "the archive's .corvandel-folder lists ../data, which the archive does not hold"},
        {"a path as deep as it may be",
            [&] {
                // The marker is written again after the file is added, so listing and folder agree
                // and only the depth is in question.
                write(folder / deepest, "deep");
                testing::writeReleaseMarker(folder);
            },
            nullptr},
        {"a path as long as it may be",
            [&] {
                write(folder / longest, "long");
                testing::writeReleaseMarker(folder);
            },
            nullptr},
        {"a path one level deeper",
            [&] { appendToMarker("file 4 " + deepPath(kUpdateMarkerDepthLimit + 1, 0) + "\n"); },
            "the archive's .corvandel-folder lists a path more than 32 levels deep"},
        {"a path one byte longer", [&] { appendToMarker("file 4 " + longest + "x\n"); },
            "the archive's .corvandel-folder lists a path longer than 1024 bytes"},
        {"a 128 KiB path of single letters", [&] { appendToMarker("link " + deepPath(64 * 1024, 0) + "\n"); },
            "the archive's .corvandel-folder lists a path longer than 1024 bytes"},
        {"a marker as large as it may be",
            [&] {
                // Fills the marker up to exactly 1,048,576 bytes. Blank lines list no path, so
                // nothing but the size changes, and a marker at the bound is still accepted.
                appendToMarker(
                    std::string(kUpdateMarkerLimitBytes - fs::file_size(folder / kUpdateFolderMarker), '\n'));
            },
            nullptr},
        {"a marker one byte larger",
            [&] {
                // One newline more gives 1,048,577 bytes, which is refused although the records
                // are the same as in the case before.
                appendToMarker(
                    std::string(kUpdateMarkerLimitBytes + 1 - fs::file_size(folder / kUpdateFolderMarker), '\n'));
            },
            "the archive's .corvandel-folder is larger than the 1048576 bytes a marker may have"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        makeRelease(folder);
        c.change();
        auto why = whyNotInstallation(folder, kUpdateProgram);
        if (!c.why) {
            // The message is evaluated only when the check fails, which is just when why holds a
            // value to dereference.
            EXPECT_EQ(why, std::nullopt) << *why;
            continue;
        }
        ASSERT_NE(why, std::nullopt);
        EXPECT_EQ(*why, c.why);
    }
}

// Mend: a record of folders made was trusted as written: any folder it named whose last name had
// the staging form went, wherever it was and through links. Only the folder the program made, where
// it makes them, and still that very folder goes.
TEST(UpdateFolder, ARecordedFolderIsRemovedOnlyWhileItIsTheFolderThatWasMade)
{
    TemporaryFolder root;
    const fs::path installed = root.path() / "Corvandel";
    makeRunnable(installed / "bin/corvandel", "program");
    const fs::path elsewhere = root.path() / "elsewhere";
    write(elsewhere / "kept", "kept");
    // The form of a staging folder's name: a dot, the installed folder's name, ".update-" and six
    // letters or digits, next to the installed folder.
    const fs::path named = root.path() / ".Corvandel.update-Ab12Cd";
    // A fatal assertion cannot be used in a lambda that returns a value, so a missing identity is
    // noted as a failure and an empty one is returned.
    const auto identity = [](const fs::path& path) {
        const auto found = identityOf(path);
        EXPECT_TRUE(found) << path;
        return found.value_or(FolderIdentity{});
    };
    // A folder that a record of an earlier run names, and what the record holds of it.
    struct Recorded {
        fs::path path;
        std::vector<FolderIdentity> identities;
    };
    struct Case {
        const char* name;
        std::function<Recorded()> make;
        bool removed;
    } cases[] = {
        {"as made, unpacked into",
            [&] {
                std::string error;
                const fs::path staged = makeStagingFolder(installed, error);
                write(staged / "bin/corvandel", "half unpacked");
                return Recorded{staged, {identity(staged)}};
            },
            true},
        {"a link to a folder in its place",
            [&] {
                // The identity is taken from a real folder, which then makes way for a link of the
                // same name. The recorded path still fits, but what stands there is not what was
                // made, and following the link would empty elsewhere.
                fs::create_directory(named);
                const FolderIdentity made = identity(named);
                fs::remove(named);
                fs::create_directory_symlink(elsewhere, named);
                return Recorded{named, {made}};
            },
            false},
        {"a file in its place",
            [&] {
                fs::create_directory(named);
                const FolderIdentity made = identity(named);
                fs::remove(named);
                write(named, "a file");
                return Recorded{named, {made}};
            },
            false},
        {"a folder of the name that is not the one made",
            [&] {
                // The name and the place are right, but the identity belongs to another folder, so
                // the path alone must not be enough.
                write(named / "mine", "mine");
                return Recorded{named, {identity(elsewhere)}};
            },
            false},
        {"a record that does not say what was made (an older or a hand-edited one)",
            [&] {
                // An empty list of identities matches nothing; it does not mean that the check is
                // skipped.
                write(named / "mine", "mine");
                return Recorded{named, {}};
            },
            false},
        {"a name one longer",
            [&] {
                // Seven characters after the dash in place of six. The identity is the folder's
                // own, so the name alone must cause the refusal.
                const fs::path longer = root.path() / ".Corvandel.update-Ab12Cd7";
                write(longer / "mine", "mine");
                return Recorded{longer, {identity(longer)}};
            },
            false},
        {"a name with a sign mkdtemp never uses",
            [&] {
                const fs::path odd = root.path() / ".Corvandel.update-Ab-2Cd";
                write(odd / "mine", "mine");
                return Recorded{odd, {identity(odd)}};
            },
            false},
        {"a folder of that form elsewhere",
            [&] {
                // Both the name and the identity fit here. What differs is the parent, which is
                // not the folder that holds the installation.
                write(elsewhere / ".Corvandel.update-Ab12Cd" / "mine", "mine");
                return Recorded{
                    elsewhere / ".Corvandel.update-Ab12Cd", {identity(elsewhere / ".Corvandel.update-Ab12Cd")}};
            },
            false},
        {"a path through ..",
            [&] {
                // sub has to exist for the path through ".." to resolve. It then leads to the
                // right folder with the right identity, and is refused for the way the path is
                // written.
                write(named / "mine", "mine");
                fs::create_directory(root.path() / "sub");
                return Recorded{root.path() / "sub" / ".." / named.filename(), {identity(named)}};
            },
            false},
        {"a path through a link",
            [&] {
                write(elsewhere / ".Corvandel.update-Ab12Cd" / "mine", "mine");
                fs::create_directory_symlink(elsewhere, root.path() / "link");
                return Recorded{root.path() / "link" / named.filename(), {identity(elsewhere / named.filename())}};
            },
            false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Recorded recorded = c.make();
        // An empty path would mean that makeStagingFolder failed, and the checks and the clean-up
        // below need a real one.
        ASSERT_FALSE(recorded.path.empty());
        // Two results come back for each case, whether or not the folder goes. The first is about
        // the recorded path itself.
        const auto removals = removeStagingFolder(installed, recorded.path, recorded.identities);
        ASSERT_EQ(removals.size(), 2u);
        EXPECT_EQ(removals[0].outcome == MadeRemoval::Outcome::removed, c.removed);
        // symlink_status looks at the path without following a link at its end. A link left in
        // place therefore counts as still there, whatever has become of its target.
        EXPECT_EQ(!fs::exists(fs::symlink_status(recorded.path)), c.removed);
        if (!c.removed) {
            EXPECT_EQ(removals[0].outcome, MadeRemoval::Outcome::leftAlone) << "said";
        }
        // Clears what the case left, so that the next can make the same names again. remove_all
        // takes away a link and not what it leads to. Errors are ignored because a recorded path
        // that ran through link or sub no longer resolves once those are gone.
        std::error_code ignored;
        for (const fs::path& made : {named, root.path() / "link", root.path() / "sub"})
            fs::remove_all(made, ignored);
        fs::remove_all(recorded.path, ignored);
        fs::remove_all(elsewhere / named.filename(), ignored);
    }
    // No case may have reached through a link into this folder, which lives on through all of
    // them.
    EXPECT_TRUE(fs::exists(elsewhere / "kept"));

    // What a swap by renames set aside of it (the installed folder, recorded before the swap) goes
    // with it; a folder of that name that was not recorded stays.
    for (const bool recordedAside : {true, false}) {
        std::string error;
        const fs::path staged = makeStagingFolder(installed, error);
        // The name that a swap by renames gives to the installed folder while it is set aside: the
        // staging path with ".previous" added.
        const fs::path aside = staged.string() + ".previous";
        write(aside / "bin/corvandel", "set aside");
        std::vector<FolderIdentity> identities{identity(staged)};
        if (recordedAside)
            identities.push_back(identity(aside));
        removeStagingFolder(installed, staged, identities);
        EXPECT_FALSE(fs::exists(staged));
        // The folder set aside goes exactly when its identity was in the list. The staging folder
        // goes in both rounds, so an unrecorded neighbour does not hold it back.
        EXPECT_EQ(fs::exists(aside), !recordedAside);
        std::error_code ignored;
        fs::remove_all(aside, ignored);
    }

    // Another user's folder of the very form (only root can make one).
    if (geteuid() == 0) {
        std::string error;
        const fs::path others = makeStagingFolder(installed, error);
        write(others / "theirs", "theirs");
        ASSERT_EQ(chown(others.c_str(), 65534, 65534), 0);
        // The identity is read after the change of owner, so name, place and identity all fit and
        // the owner is what must keep the folder from being removed.
        removeStagingFolder(installed, others, {identity(others)});
        EXPECT_TRUE(fs::exists(others / "theirs"));
    }
    EXPECT_TRUE(fs::exists(installed / "bin/corvandel"));
}

// Goes from an empty folder, to one with a program and marker but no execute bit, to a complete
// one. Each step adds what the step before lacked.
TEST(UpdateFolder, AnInstallationNeedsItsMarkerAndARunnableProgram)
{
    TemporaryFolder root;
    EXPECT_NE(whyNotInstallation(root.path(), "bin/corvandel"), std::nullopt);
    write(root.path() / "bin/corvandel", "program");
    testing::writeReleaseMarker(root.path());
    EXPECT_NE(whyNotInstallation(root.path(), "bin/corvandel"), std::nullopt);  // not executable
    // Adding the bit changes neither the size nor the kind of the file, so the marker written
    // above still fits.
    fs::permissions(root.path() / "bin/corvandel", fs::perms::owner_exec, fs::perm_options::add);
    EXPECT_EQ(whyNotInstallation(root.path(), "bin/corvandel"), std::nullopt);
}

// After the swap the new version stands at the installed path and the old one at the staging path,
// so neither copy is lost.
TEST(UpdateFolder, SwapExchangesBothFolders)
{
    TemporaryFolder root;
    const fs::path installed = root.path() / "Corvandel";
    write(installed / "version", "old");
    std::string error;
    const fs::path staged = makeStagingFolder(installed, error);
    ASSERT_FALSE(staged.empty()) << error;
    // The staging folder is made beside the installed one. That keeps both on one file system
    // under the usual layout, and a rename works only within a single file system.
    EXPECT_EQ(staged.parent_path(), root.path());
    write(staged / "version", "new");
    ASSERT_TRUE(swapInstalledFolder(installed, staged, error)) << error;
    std::ifstream now(installed / "version"), before(staged / "version");
    std::string nowText, beforeText;
    now >> nowText;
    before >> beforeText;
    EXPECT_EQ(nowText, "new");
    EXPECT_EQ(beforeText, "old");
}

// Runs the swap by renames to its end, then stops it halfway in a child process, and checks that
// recovery brings back the copy that was installed. The programs' texts, "one" and "two", tell
// which copy stands where at each step.
TEST(UpdateFolder, AKillBetweenTheRenamesIsUndoneAtTheNextStart)
{
    TemporaryFolder root;
    const fs::path installed = root.path() / "Corvandel";
    makeRunnable(installed / "bin/corvandel", "one");
    testing::writeReleaseMarker(installed);
    std::string error;
    const fs::path staged = makeStagingFolder(installed, error);
    ASSERT_FALSE(staged.empty()) << error;
    makeRunnable(staged / "bin/corvandel", "two");
    testing::writeReleaseMarker(staged);
    // Reads the first word of the program, or gives an empty string if the file cannot be opened.
    const auto programText = [](const fs::path& folder) {
        std::ifstream in(folder / "bin/corvandel");
        std::string text;
        in >> text;
        return text;
    };

    // Where the file system has no exchange: the renames, to their end.
    ASSERT_TRUE(swapInstalledFolderByRenames(installed, staged, error)) << error;
    EXPECT_EQ(programText(installed), "two");
    EXPECT_EQ(programText(staged), "one");
    EXPECT_EQ(recoverInterruptedSwap(installed, kUpdateProgram), std::nullopt) << "nothing to put back";

    // The process is killed between the first two renames.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string ignored;
        // The callback runs with the installed folder set aside and the new one not yet in place.
        // _exit ends the child without running destructors, so the child's copy of root does not
        // delete the folder that the parent still needs.
        swapInstalledFolderByRenames(installed, staged, ignored, [] { _exit(0); });
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Status 0 comes only from the callback. Had the swap returned without calling it, the child
    // would have ended with 1.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // At this point nothing stands at the installed path: "two" is at the staging path with
    // ".previous" added, and "one" is at the staging path itself.
    ASSERT_FALSE(fs::exists(installed));
    ASSERT_TRUE(fs::exists(staged.string() + ".previous"));

    auto recovered = recoverInterruptedSwap(installed, kUpdateProgram);
    ASSERT_NE(recovered, std::nullopt);
    EXPECT_NE(recovered->find("the previous installation is back"), std::string::npos) << *recovered;
    EXPECT_EQ(programText(installed), "two") << "the copy that was running";
    EXPECT_EQ(whyNotInstallation(installed, kUpdateProgram), std::nullopt);
    EXPECT_FALSE(fs::exists(staged.string() + ".previous"));
    EXPECT_EQ(programText(staged), "one") << "the other copy, for the start's clean-up";

    // An aside that is not a whole installation is not taken for one.
    fs::rename(installed, staged.string() + ".previous");
    // Without its program the folder set aside fails the check for a whole installation. Recovery
    // then reports nothing and leaves the installed path empty, so a damaged copy is not put in
    // place.
    fs::remove(staged.string() + ".previous/bin/corvandel");
    EXPECT_EQ(recoverInterruptedSwap(installed, kUpdateProgram), std::nullopt);
    EXPECT_FALSE(fs::exists(installed));
}

}  // namespace
}  // namespace corvandel
