/*
 * Reads the monotonic clock and folds its seconds and nanoseconds into one 64-bit nanosecond
 * count.
 */
#include "core/media/MediaTime.h"

#include <time.h>

namespace corvandel {

MediaTime hostClockNow()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return MediaTime::make(std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec, MediaTime::nanoseconds);
}

}  // namespace corvandel
