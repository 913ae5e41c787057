// Picture buffers used again once every user has let go of them.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/media/PixelBufferPool.h"

using namespace corvandel;

TEST(PixelBufferPoolTest, ABufferComesBackOnlyWhenItsLastUserLetsGo)
{
    PixelBufferPool pool(4);
    auto first = pool.take(PixelFormat::i420, 64, 48);
    // Kept for comparing addresses, not for reading; it tells a reused buffer from a new one.
    const std::uint8_t* firstBytes = first->bytes.data();
    // A second owner with const access, as a reader would hold. kept() counts idle buffers, so it
    // stays 0 until this one goes too.
    std::shared_ptr<const PixelBuffer> encoderCopy = first;
    first.reset();
    EXPECT_EQ(pool.kept(), 0u) << "the encoder still reads it";
    auto second = pool.take(PixelFormat::i420, 64, 48);
    EXPECT_NE(second->bytes.data(), firstBytes);

    encoderCopy.reset();
    EXPECT_EQ(pool.kept(), 1u);
    auto third = pool.take(PixelFormat::i420, 64, 48);
    EXPECT_EQ(third->bytes.data(), firstBytes) << "the same buffer, not a new one";
    EXPECT_EQ(third->width, 64);
    EXPECT_EQ(third->height, 48);
    EXPECT_EQ(third->strides[0], 64);
    // Chroma rows are 32 bytes wide but padded to 64, so the size is 3072 + 2 * 1536 = 6144.
    EXPECT_EQ(third->bytes.size(), 64u * 48 + 2 * 64 * 24) << "three planes, 64-byte aligned rows";
}

TEST(PixelBufferPoolTest, KeepsNoMoreThanItsLimitAndNothingOfAnotherShape)
{
    PixelBufferPool pool(2);
    std::vector<std::shared_ptr<PixelBuffer>> burst;
    // All five are held at once, so none can be reused; letting go of them keeps two and frees
    // three.
    for (int i = 0; i < 5; ++i)
        burst.push_back(pool.take(PixelFormat::i420, 320, 240));
    burst.clear();
    EXPECT_EQ(pool.kept(), 2u) << "a burst beyond the limit is freed again";

    // The window was resized: old buffers no longer fit and are dropped.
    auto resized = pool.take(PixelFormat::i420, 640, 480);
    // Asking for another size empties the pool at once, without waiting for the new buffer to
    // return.
    EXPECT_EQ(pool.kept(), 0u);
    EXPECT_EQ(resized->width, 640);
    auto bgra = pool.take(PixelFormat::bgra, 640, 480);
    EXPECT_EQ(bgra->format, PixelFormat::bgra);
    EXPECT_EQ(bgra->planeCount(), 1);
}

TEST(PixelBufferPoolTest, BuffersLetGoOnOtherThreadsOrAfterThePoolIsGoneAreFreed)
{
    std::vector<std::shared_ptr<const PixelBuffer>> inFlight;
    {
        PixelBufferPool pool(3);
        for (int round = 0; round < 50; ++round) {
            std::vector<std::shared_ptr<const PixelBuffer>> frames;
            for (int i = 0; i < 4; ++i)
                frames.push_back(pool.take(PixelFormat::i420, 32, 32));
            // The frames move into the thread so their last owners let go there. Four return to a
            // pool of three, which tests the limit in each round, and the join makes the count
            // below settled.
            std::thread encoder([moved = std::move(frames)]() mutable { moved.clear(); });
            encoder.join();
            EXPECT_LE(pool.kept(), 3u);
        }
        inFlight.push_back(pool.take(PixelFormat::i420, 32, 32));
    }
    // The pool is gone; the last frame is freed when the encoder lets go (LeakSanitizer checks).
    EXPECT_EQ(inFlight.front()->width, 32);
    inFlight.clear();
}
