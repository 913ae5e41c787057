// The video encoder's parameter sets, for the codecs text of a recording (profile and level).

#include "core/media/EncoderPipeline.h"
#include "core/media/SegmentWriter.h"

namespace corvandel {

std::vector<std::uint8_t> EncoderPipeline::videoParameterSets() const
{
    return parameterSets_;
}

std::vector<std::uint8_t> SegmentWriter::videoParameterSets() const
{
    return pipeline_ ? pipeline_->videoParameterSets() : std::vector<std::uint8_t>{};
}

}  // namespace corvandel
