// The video encoder's parameter sets, for the codecs text of a recording (profile and level).

#include "core/media/EncoderPipeline.h"
#include "core/media/SegmentWriter.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace corvandel {

std::vector<std::uint8_t> EncoderPipeline::videoParameterSets() const
{
    // Written by avcodec_open2() in the constructor and never again, so no lock is needed.
    if (!video_ || !video_->extradata || video_->extradata_size <= 0)
        return {};
    return {video_->extradata, video_->extradata + video_->extradata_size};
}

std::vector<std::uint8_t> SegmentWriter::videoParameterSets() const
{
    return pipeline_ ? pipeline_->videoParameterSets() : std::vector<std::uint8_t>{};
}

}  // namespace corvandel
