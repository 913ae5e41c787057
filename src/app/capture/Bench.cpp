#include "app/capture/Bench.h"

#include <QCoreApplication>
#include <cstdio>

namespace corvandel::Bench {

void run(const std::string&, double, VideoCodec, double, double, long long)
{
    std::printf("bench failed: the screen recorder is not part of this build yet\n");
    std::fflush(stdout);
    QCoreApplication::exit(1);
}

}  // namespace corvandel::Bench
