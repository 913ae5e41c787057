// The frame hand-over's bound on waiting frames, driven by hand.

#include <gtest/gtest.h>

#include "ManualExecutor.h"
#include "platform/capture/FrameMailbox.h"

namespace corvandel {
namespace {

// The second doubles as the frame's number: with a timescale of 1, time.value is the second
// itself, and that is what the fixture's handler records. No picture is needed.
VideoSample frameAt(int second)
{
    return {nullptr, MediaTime::make(second, 1), MediaTime::invalid()};
}

class FrameMailboxTest : public ::testing::Test {
protected:
    std::shared_ptr<FrameMailbox> mailbox(int depth)
    {
        return FrameMailbox::make(
            [this](const VideoSample& sample, FrameStatus) { seen_.push_back(int(sample.time.value)); }, queue_, depth);
    }

    testing::ManualExecutor queue_;
    std::vector<int> seen_;
};

// Frames 1 and 2 are posted and fill the depth, 3 waits, then 4, 5 and 6 each replace the waiting
// one, so 3, 4 and 5 count as skipped.
TEST_F(FrameMailboxTest, KeepsUpToDepthFramesQueuedAndTheNewestOfTheRest)
{
    auto frames = mailbox(2);
    for (int second = 1; second <= 6; ++second)
        frames->offer(frameAt(second), FrameStatus::complete);
    queue_.runReady();
    EXPECT_EQ(seen_, (std::vector<int>{1, 2, 6}));
    EXPECT_EQ(frames->skipped(), 3);
}

TEST_F(FrameMailboxTest, AQueueThatKeepsUpLosesNothing)
{
    auto frames = mailbox(1);
    for (int second = 1; second <= 4; ++second) {
        frames->offer(frameAt(second), FrameStatus::complete);
        queue_.runReady();
    }
    EXPECT_EQ(seen_, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(frames->skipped(), 0);
}

TEST_F(FrameMailboxTest, NothingIsPostedAfterClose)
{
    auto frames = mailbox(1);
    frames->offer(frameAt(1), FrameStatus::complete);
    frames->offer(frameAt(2), FrameStatus::complete);  // waits behind the first
    frames->close();
    frames->offer(frameAt(3), FrameStatus::complete);
    queue_.runReady();
    EXPECT_EQ(seen_, (std::vector<int>{1})) << "the posted frame still runs, the waiting one is dropped";
}

TEST_F(FrameMailboxTest, PostedFramesOutliveTheirOwner)
{
    // The test's one shared_ptr is a temporary that ends with this statement, so the posted task
    // itself must keep alive what it needs to run.
    mailbox(2)->offer(frameAt(1), FrameStatus::complete);
    queue_.runReady();
    EXPECT_EQ(seen_, (std::vector<int>{1}));
}

}  // namespace
}  // namespace corvandel
