#include <gtest/gtest.h>

#include "Process.h"

using namespace corvandel::testing;

// libXau names the authority file in a static buffer that it frees and refills without a lock;
// xcb_connect asks for that name, so first connections opened on several threads at once used to
// corrupt the heap about once in a hundred starts. Every run is a fresh process, so every run is a
// first, and each checks that the connections went through libXau one at a time.
TEST(FirstConnectionsTest, ManyThreadsOpeningTheProcesssFirstConnectionsAtOnce)
{
    XvfbScreen screen(640, 480);
    // Without XAUTHORITY libXau builds the name from HOME in its buffer: the path that raced.
    const std::map<std::string, std::string> environment = {{"DISPLAY", screen.display()}, {"XAUTHORITY", ""}};
    for (int run = 0; run < 40; ++run) {
        const ProcessResult result = runProcess({CORVANDEL_FIRST_CONNECTIONS, "24"}, environment);
        ASSERT_EQ(result.exitStatus, 0) << "run " << run << ": " << result.standardError;
    }
}
