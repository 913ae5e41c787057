#include <gtest/gtest.h>

#include <QCoreApplication>

#include "app/capture/Devices.h"

using namespace corvandel;

// The test services have a null sink and no microphone or camera.
TEST(DevicesTest, NoMicrophoneOrCameraAttached)
{
    EXPECT_TRUE(Devices::microphones().empty());
    EXPECT_TRUE(Devices::cameras().empty());  // before the application exists
    int argc = 1;
    char name[] = "devices-test";
    char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    EXPECT_TRUE(Devices::cameras().empty());
}
