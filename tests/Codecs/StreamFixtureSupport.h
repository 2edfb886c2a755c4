#pragma once

#include "Codecs/AudioTestSupport.h"
#include "Codecs/FFVideoTestSupport.h"
#include "Support/Md5Hex.h"

#include <Proc/Codecs/CodecBase/StreamDecoderVideo.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include <string>
#include <vector>

// Decoder streams over the fixtures through the file packet source, and a checksum of what they
// deliver, for tests that compare decodes made in different orders of host calls.
namespace QuodrinTest {

inline boost::intrusive_ptr<Korvel::Proc::IStreamVideoDecoder> OpenVideoStream(
    const boost::intrusive_ptr<Korvel::Proc::IStreamRaw>& source)
{
    using namespace Korvel::Proc;
    std::unique_ptr<Codec::DecoderInternalVideo> engine =
        std::make_unique<Codec::DecoderFFMPEGVideo>(Codec::Testing::DefaultEffects());
    return Codec::StreamDecoderVideo::Create(source, engine, {ImplNames::FFMPEG});
}

// The MD5 of a block's samples as interleaved 32-bit floats, so that blocks of equal samples in
// different sample layouts (planar or packed) compare equal.
inline std::string SamplesMd5(const AVFrame& frame)
{
    std::vector<float> samples;
    AppendInterleaved(frame, samples);
    return Md5Hex(samples.data(), samples.size() * sizeof(float));
}

// Whether every sample of the block is zero (the filler's silence).
inline bool IsSilence(const AVFrame& frame)
{
    const auto format = static_cast<AVSampleFormat>(frame.format);
    const int planar = av_sample_fmt_is_planar(format);
    const int planes = planar ? frame.ch_layout.nb_channels : 1;
    const int bytes = frame.nb_samples * av_get_bytes_per_sample(format) * (planar ? 1 : frame.ch_layout.nb_channels);
    for (int plane = 0; plane < planes; ++plane) {
        for (int i = 0; i < bytes; ++i) {
            if (frame.extended_data[plane][i] != 0) {
                return false;
            }
        }
    }
    return true;
}

} // namespace QuodrinTest
