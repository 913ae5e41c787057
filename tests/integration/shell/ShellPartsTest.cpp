// The shell's parts without a desktop: the tray menu's table, the one-instance socket and the
// one termination.

#include <QCoreApplication>
#include <QLocalSocket>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "ShellTestSupport.h"
#include "app/shell/SingleInstance.h"
#include "app/shell/StatusMenu.h"
#include "app/shell/Termination.h"
#include "core/Log.h"

namespace corvandel {
namespace {

// Checks the pieces of the shell that need no window: menu entries built from a state, a later
// start handing its request to the running copy over a local socket, an orderly end that saves
// first, and picking addresses out of the command line. The event loop turns on the test's own
// thread, so a hand-over that blocks runs on a second thread meanwhile. The application object is
// made on first use and is never deleted; its argc and argv are static because Qt keeps referring
// to them.
QCoreApplication& application()
{
    static int argc = 1;
    static char name[] = "integration_shell";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    return *app;
}

// The shell tests' loop turner, with this binary's core application made first.
bool pumpApplicationUntil(const std::function<bool()>& done, double seconds = 5)
{
    application();
    return pumpUntil(done, seconds);
}

// Flattens a menu into strings so that a whole menu compares in one go. A separator becomes a
// dash, and an entry with a nonzero key gets its shortcut after a space, as in "Pause
// Alt+Super+P"; an entry without a key is its bare title.
std::vector<std::string> titles(const std::vector<StatusMenuEntry>& entries)
{
    std::vector<std::string> result;
    for (const auto& entry : entries)
        result.push_back(entry.separator ? "—" : entry.key ? entry.title + " " + shortcutText(entry.key) : entry.title);
    return result;
}

TEST(StatusMenu, itemsFollowThePhasePauseToolbarAndUpdater)
{
    using V = std::vector<std::string>;
    struct Case {
        StatusMenuState state;
        V expected;
    };
    // The first two rows differ in both the pause and the toolbar flag, which change entries 0 and
    // 4. The third has no take running and an updater, which brings the three record entries and
    // "Check for Updates…".
    const Case cases[] = {
        {{.takeRunning = true, .paused = false, .toolbarVisible = true},
            {"Pause Alt+Super+P", "Stop recording Alt+Super+R", "Discard recording", "—", "Hide toolbar",
                "Open recordings", "Settings…", "—", "Quit Corvandel"}},
        {{.takeRunning = true, .paused = true, .toolbarVisible = false},
            {"Resume Alt+Super+P", "Stop recording Alt+Super+R", "Discard recording", "—", "Show toolbar",
                "Open recordings", "Settings…", "—", "Quit Corvandel"}},
        {{.takeRunning = false, .toolbarVisible = true, .hasUpdater = true},
            {"Record screen Alt+Super+1", "Record window Alt+Super+2", "Record area Alt+Super+3", "—", "Hide toolbar",
                "Open recordings", "Settings…", "Check for Updates…", "—", "Quit Corvandel"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(titles(statusMenuEntries(c.state)), c.expected);
    // The titles above say nothing about what an entry does, so two commands are checked by
    // position: index 1 is "Stop recording" while a take runs, and index 2 is "Record area" when
    // none does.
    EXPECT_EQ(statusMenuEntries({.takeRunning = true})[1].command, MenuCommand::stopRecording);
    EXPECT_EQ(statusMenuEntries({})[2].command, MenuCommand::recordArea);
}

// Gives each test an empty folder of its own to hold the socket, and collects the errors the shell
// logs meanwhile. The tests count or compare errors_, so an extra error line in the shell's log
// category can fail them.
class OneInstance : public ::testing::Test {
protected:
    void SetUp() override
    {
        application();
        // The process id and the test's name keep runs that go on side by side from sharing a
        // socket. The folder starts empty and with mode 0700, which the runtime folder test relies
        // on.
        folder_ = std::filesystem::temp_directory_path() /
            ("corvandel-instance-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        ::chmod(folder_.c_str(), 0700);
        Log::setObserver([this](const std::string& category, LogLevel level, const std::string& message) {
            if (category == "shell" && level >= LogLevel::error)
                errors_.push_back(message);
        });
    }
    void TearDown() override
    {
        // The observer holds a pointer to this fixture, so it has to go before the fixture does,
        // or a later log line would reach a destroyed object.
        Log::setObserver({});
        std::filesystem::remove_all(folder_);
    }
    // Runs `work` on a thread of its own (a second process would block the same way) while the
    // event loop turns here.
    template <class T> T onOtherThread(std::function<T()> work)
    {
        // Set after the result is stored, so the loop below stops turning once the result is
        // there. T must be default constructible, since result exists before the work has run.
        std::atomic<bool> finished = false;
        T result{};
        std::thread thread([&] {
            result = work();
            finished = true;
        });
        // Whether the wait succeeded is not looked at: after 10 seconds the loop stops turning,
        // and join still waits for the work to end. The join cannot be skipped, because the thread
        // writes to locals of this call.
        pumpApplicationUntil([&] { return finished.load(); }, 10);
        thread.join();
        return result;
    }
    // Sends raw bytes and returns what came back before the other side closed.
    std::string rawExchange(const std::string& path, const std::string& bytes)
    {
        return onOtherThread<std::string>([&] {
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::close(fd);
                // A text of its own, so that a failed connect cannot pass for the empty answer
                // that the tests expect of a dropped line.
                return std::string("no connection");
            }
            std::size_t sent = 0;
            // A stream socket may take fewer bytes than offered, so the rest is sent in turns. The
            // other side may close before it has read everything; MSG_NOSIGNAL makes that an error
            // return instead of a SIGPIPE that would end the test program, and the loop then goes
            // on to read.
            while (sent < bytes.size()) {
                const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += static_cast<std::size_t>(n);
            }
            std::string answer;
            char buffer[256];
            // Bounds each recv to 5 seconds. A timeout returns -1 and ends the read loop just as a
            // close does, with whatever had arrived by then as the answer.
            timeval timeout{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            ssize_t n;
            while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
                answer.append(buffer, static_cast<std::size_t>(n));
            ::close(fd);
            return answer;
        });
    }

    std::filesystem::path folder_;
    std::vector<std::string> errors_;
};

TEST_F(OneInstance, aSecondStartHandsItsAddressOrItsReopenToTheFirst)
{
    SingleInstance first(folder_.string());
    std::vector<InstanceRequest> received;
    first.onRequest = [&](const InstanceRequest& request) { received.push_back(request); };
    ASSERT_TRUE(first.becomePrimary());

    // Made while the first is still alive and listening, so it must not become primary too.
    SingleInstance second(folder_.string());
    EXPECT_FALSE(second.becomePrimary());
    // The ampersand and the percent escape have to arrive unchanged; decoding or splitting the
    // address on the way would fail the comparison below.
    const std::string callback = "corvandel://signed-in?state=abc&code=x%20y";
    // handOver waits for an answer that the first copy gives from this thread's event loop, so
    // calling it here directly would leave nobody to answer. The second call starts after the
    // first has returned, which fixes the order in received.
    EXPECT_TRUE(onOtherThread<bool>([&] { return second.handOver({InstanceRequest::Kind::open, callback}); }));
    EXPECT_TRUE(onOtherThread<bool>([&] { return second.handOver({}); }));
    ASSERT_TRUE(pumpApplicationUntil([&] { return received.size() == 2; }));
    EXPECT_EQ(received[0], (InstanceRequest{InstanceRequest::Kind::open, callback}));
    EXPECT_EQ(received[1].kind, InstanceRequest::Kind::reopen);
    EXPECT_TRUE(errors_.empty());

    // Mode 077 covers the group's and the others' bits, so any permission beyond the owner's makes
    // the result nonzero.
    struct stat info { };
    ASSERT_EQ(::stat(first.socketPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 077, 0u) << "the socket is for this user only";
}

TEST_F(OneInstance, overlongOrUnknownLinesAreDroppedAndLogged)
{
    SingleInstance first(folder_.string());
    int received = 0;
    first.onRequest = [&](const InstanceRequest&) { ++received; };
    ASSERT_TRUE(first.becomePrimary());

    // A peer that stops halfway is dropped after the idle time.
    first.setIdleTimeout(std::chrono::milliseconds(100));
    // The line has no newline, so the first copy keeps waiting for the rest until its 100
    // milliseconds are over. The empty result means it closed without an "ok".
    EXPECT_EQ(rawExchange(first.socketPath(), "open corvandel://signed-in?sta"), "");
    // Back to a long idle time, so that a slow machine does not turn the next exchanges into
    // timeouts.
    first.setIdleTimeout(std::chrono::seconds(10));

    const std::string longest = "open corvandel://" + std::string(SingleInstance::maxLineBytes - 17, 'a');
    EXPECT_EQ(rawExchange(first.socketPath(), longest + "\n"), "ok\n");
    EXPECT_EQ(rawExchange(first.socketPath(), longest + "a\n"), "");
    // No newline ever comes here, so the line has to be refused for its length while it is still
    // arriving. The two after it are short enough but hold an unknown word and an open without an
    // address.
    EXPECT_EQ(rawExchange(first.socketPath(), std::string(100000, 'x')), "");
    EXPECT_EQ(rawExchange(first.socketPath(), "quit\n"), "");
    EXPECT_EQ(rawExchange(first.socketPath(), "open \n"), "");
    // The condition never holds, so this simply turns the loop for 0.2 seconds and lets a request
    // that should not have been delivered show up before the count.
    pumpUntil([] { return false; }, 0.2);
    EXPECT_EQ(received, 1);
    // One error for each refused exchange: the half line, the one a byte too long, the 100000
    // characters, "quit" and the empty open. The accepted line logs none.
    EXPECT_EQ(errors_.size(), 5u);
}

TEST_F(OneInstance, aSocketLeftByAProgramThatIsGoneIsReplaced)
{
    {
        SingleInstance crashed(folder_.string());
        ASSERT_TRUE(crashed.becomePrimary());
    }
    // A crash leaves the file behind (the destructor above may remove it; put one back).
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (folder_ / "instance.socket").string();
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ::unlink(path.c_str());
    // Binding creates the socket file, and closing the descriptor does not remove it, so the path
    // stays with nobody behind it. The unlink before is needed because bind fails on a path that
    // exists.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);

    SingleInstance next(folder_.string());
    int received = 0;
    next.onRequest = [&](const InstanceRequest&) { ++received; };
    ASSERT_TRUE(next.becomePrimary());
    SingleInstance later(folder_.string());
    // Becoming primary is not proof enough; a request that arrives shows that the new copy really
    // listens at the path the dead socket held.
    EXPECT_TRUE(onOtherThread<bool>([&] { return later.handOver({}); }));
    EXPECT_TRUE(pumpUntil([&] { return received == 1; }));
}

// Mend: a folder where the socket belongs kept the first copy from listening ("Unknown error 21")
// and a later start waited out its whole wait for an answer; a file there was deleted. What stands
// there is said and left as it is, and a later start gives up at once.
TEST_F(OneInstance, whatStandsWhereTheSocketBelongsIsSaidLeftAloneAndNotWaitedFor)
{
    const std::filesystem::path socket = folder_ / "instance.socket";
    struct Case {
        bool folder;  // else a file
        std::string kind;
    };
    // Both cases share one fixture folder, so the path and the collected errors are cleared at the
    // start of each round. The two SingleInstance objects end with their round, before the next
    // one sets up the path.
    for (const Case& c : {Case{true, "is a folder"}, Case{false, "is a file"}}) {
        SCOPED_TRACE(c.kind);
        std::filesystem::remove_all(socket);
        errors_.clear();
        if (c.folder)
            std::filesystem::create_directories(socket / "inside");
        else
            std::ofstream(socket) << "the person's";
        const std::string said = socket.string() + " " + c.kind + ", not a socket";

        SingleInstance first(folder_.string());
        // Having no socket does not stop the program from starting: it is still the first copy,
        // and the error tells what that costs.
        ASSERT_TRUE(first.becomePrimary());
        EXPECT_EQ(errors_,
            std::vector<std::string>{
                "cannot listen for later starts: " + said + "; they cannot hand anything to this copy"});
        // The entry inside the folder shows that it was not emptied and made anew; in the file
        // case it cannot exist.
        EXPECT_EQ(std::filesystem::exists(socket / "inside"), c.folder);
        EXPECT_EQ(std::filesystem::is_regular_file(socket), !c.folder);

        SingleInstance later(folder_.string());
        EXPECT_FALSE(later.becomePrimary());
        EXPECT_EQ(later.whyUnreachable(), said);
        // The wait passed to handOver is far longer than the 60 seconds allowed, so a slow machine
        // still passes while a copy that waits for an answer fails.
        const auto begun = std::chrono::steady_clock::now();
        EXPECT_FALSE(onOtherThread<bool>([&] { return later.handOver({}, 120'000); }));
        EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(60)) << "gave up without waiting";
    }
}

TEST_F(OneInstance, theRuntimeFolderMustBeThisUsersAlone)
{
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    // Copied at once, because changing the environment may invalidate the text getenv points to.
    // Afterwards saved only tells whether the variable was set, so that an unset one is not put
    // back as an empty one.
    const std::string keep = saved ? saved : "";
    std::string why;

    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_FALSE(SingleInstance::folder(&why));
    EXPECT_NE(why.find("XDG_RUNTIME_DIR"), std::string::npos);

    ::setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
    // With a private parent the folder is created beneath it, and its path comes back. Afterwards
    // permissions are loosened on the made folder and then on the parent, and folder must refuse
    // both times.
    auto made = SingleInstance::folder(&why);
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, (folder_ / "corvandel").string());

    ::chmod(made->c_str(), 0755);
    EXPECT_FALSE(SingleInstance::folder(&why));
    ::chmod(folder_.c_str(), 0755);
    EXPECT_FALSE(SingleInstance::folder(&why));
    ::chmod(folder_.c_str(), 0700);

    if (saved)
        ::setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
}

TEST(OneTermination, waitsForTheSaveOnceHoweverOftenItIsAskedAndSignalsAskToo)
{
    application();
    std::atomic<int> saves = 0;
    std::atomic<bool> release = false;
    std::vector<int> finishes;
    // The save blocks until release is set further down on this thread, so it has to run on
    // another one; otherwise the loop here could not turn. That is why saves and release are
    // atomic.
    Termination termination(
        [&] {
            ++saves;
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return 0;
        },
        [&](int status) { finishes.push_back(status); });
    // Has to come before the raise below, since the default action of SIGTERM would end the test
    // program.
    termination.watchSignals();

    ::raise(SIGTERM);
    ASSERT_TRUE(pumpUntil([&] { return termination.requested(); }));
    termination.request("the menu");
    ::raise(SIGINT);
    pumpUntil([] { return false; }, 0.2);
    EXPECT_TRUE(finishes.empty()) << "nothing ends before the uploads are saved";
    release = true;
    ASSERT_TRUE(pumpUntil([&] { return finishes.size() == 1; }));
    // Goes on turning the loop after the first finish, so that a second one, from the menu or
    // SIGINT, would be seen.
    pumpUntil([] { return false; }, 0.1);
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(finishes, std::vector<int>{0});
}

// The take ends before the save; a take that cannot end holds the end only so long; jobs that
// could not be saved end the program with a failure status.
TEST(OneTermination, theTakeEndsFirstAndALossEndsWithStatusOne)
{
    application();
    struct Case {
        bool prepareAnswers;
        int notSaved;
        int status;
    };
    // With two jobs not saved the status is 1, not 2: the count becomes a plain failure. In the
    // last row the take never answers by itself, yet the end is still a success because nothing
    // was lost.
    for (const Case c : {Case{true, 0, 0}, Case{true, 2, 1}, Case{false, 0, 0}}) {
        std::vector<std::string> steps;
        std::optional<int> status;
        std::chrono::steady_clock::time_point savedAt;
        Termination termination(
            [&] {
                steps.push_back("save");
                savedAt = std::chrono::steady_clock::now();
                return c.notSaved;
            },
            [&](int code) { status = code; });
        // A take that answers is waited for however slowly a loaded machine gets there.
        termination.prepareTimeout =
            c.prepareAnswers ? std::chrono::milliseconds(60'000) : std::chrono::milliseconds(300);
        std::function<void()> ready;
        // Keeps the callback instead of calling it, so the test decides when the take has ended,
        // or lets the timeout pass.
        termination.prepare = [&](std::function<void()> whenReady) {
            steps.push_back("prepare");
            ready = std::move(whenReady);
        };
        const auto requestedAt = std::chrono::steady_clock::now();
        termination.request("the menu");
        // Shorter than the 300 milliseconds of the case without an answer, and far shorter than
        // the 60 seconds of the others, so the save cannot yet have been let through by the
        // timeout.
        pumpUntil([] { return false; }, 0.1);
        if (c.prepareAnswers) {
            EXPECT_EQ(steps, std::vector<std::string>{"prepare"}) << "the save waits for the take";
            ready();
        }
        // The limit of 30 seconds lies below the 60 second prepare timeout, so when the take
        // answers, passing here means that the answer, not the timeout, let the save go ahead.
        ASSERT_TRUE(pumpUntil([&] { return status.has_value(); }, 30));
        EXPECT_EQ(steps, (std::vector<std::string>{"prepare", "save"}));
        EXPECT_EQ(status, c.status);
        if (!c.prepareAnswers) {
            EXPECT_GE(savedAt - requestedAt, termination.prepareTimeout) << "the save waits for the take that long";
            ready();  // a late answer saves nothing twice
            pumpUntil([] { return false; }, 0.1);
            EXPECT_EQ(steps.size(), 2u);
        }
    }
}

}  // namespace
}  // namespace corvandel

namespace corvandel {
namespace {

// The first argument is the program's path and is skipped even if it looks like an address. Of the
// rest, the scheme matches in either case and the address keeps its spelling and order; a bare
// "corvandel:" and one with a line break in it are dropped.
TEST(AddressesToOpen, onlyCorvandelAddressesAfterTheProgramsPath)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(addressesToOpen({"corvandel:x"}), V{});
    EXPECT_EQ(addressesToOpen({"/bin/corvandel", "corvandel://signed-in?code=1", "--flag", "http://x",
                  "CORVANDEL://signed-in?state=2", "corvandel:", "corvandel:a\nb"}),
        (V{"corvandel://signed-in?code=1", "CORVANDEL://signed-in?state=2"}));
}

}  // namespace
}  // namespace corvandel
