// x11-first-connections: the process's first X connections, made by many threads at the same
// moment through every way the X layer connects (displays, capture, hot keys).
//
//   x11-first-connections [threads]
//
// libXau names the authority file in a static buffer that it frees and refills without a lock,
// and xcb_connect asks for that name after looking up HOME. The race is far too narrow to meet on
// purpose, so this program watches its cause instead: its own getenv() takes the C library's place
// for every caller, libXau included, and lingers a millisecond over HOME while counting how many
// threads are inside at once. Exit status 0: every connection reached the server, one at a time;
// 3: two threads were inside libXau's name look-up together; 1: a connection failed.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "platform/x11/Displays.h"
#include "platform/x11/HotKeys.h"
#include "platform/x11/XcbSupport.h"

using namespace corvandel;

extern "C" char** environ;

namespace {
std::atomic<int> insideHomeLookUp{0};
std::atomic<int> mostAtOnce{0};
}  // namespace

extern "C" char* getenv(const char* name)
{
    const std::size_t length = std::strlen(name);
    char* value = nullptr;
    for (char** entry = environ; entry && *entry; ++entry) {
        if (std::strncmp(*entry, name, length) == 0 && (*entry)[length] == '=') {
            value = *entry + length + 1;
            break;
        }
    }
    if (std::strcmp(name, "HOME") == 0) {
        const int now = ++insideHomeLookUp;
        int most = mostAtOnce.load();
        while (now > most && !mostAtOnce.compare_exchange_weak(most, now)) { }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        --insideHomeLookUp;
    }
    return value;
}

int main(int argc, char** argv)
{
    const int threads = argc > 1 ? std::atoi(argv[1]) : 32;
    if (threads < 2)
        return 2;
    std::latch start(threads);
    std::atomic<int> failed{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
        workers.emplace_back([&, i] {
            start.arrive_and_wait();
            try {
                switch (i % 3) {
                case 0:
                    if (!defaultScreen(connectToDisplay().get()))
                        failed += 1;
                    break;
                case 1:
                    if (listDisplays().empty())
                        failed += 1;
                    break;
                default:
                    XcbHotKeys keys([](std::function<void()>) {}, "");
                    break;
                }
            } catch (const std::exception& error) {
                std::fprintf(stderr, "thread %d: %s\n", i, error.what());
                failed += 1;
            }
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    if (mostAtOnce > 1) {
        std::fprintf(stderr, "%d threads looked up the authority file's name at once\n", mostAtOnce.load());
        return 3;
    }
    return failed == 0 ? 0 : 1;
}
