#pragma once

#include "Codecs/FFVideoTestSupport.h"

#include <Proc/Codecs/CodecBase/StreamDecoderAudio.h>
#include <Proc/Codecs/CodecBase/StreamDecoderVideo.h>
#include <Proc/Codecs/Quodrin/DecoderFFAudio.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/md5.h>
#include <libavutil/samplefmt.h>
}

#include <cstdio>
#include <string>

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

inline boost::intrusive_ptr<Korvel::Proc::IStreamAudio> OpenAudioStream(
    const boost::intrusive_ptr<Korvel::Proc::IStreamRaw>& source)
{
    using namespace Korvel::Proc;
    std::unique_ptr<Codec::DecoderInternal<IStreamAudio>> engine =
        std::make_unique<Codec::DecoderFFMPEGAudio>(StandIns::EffectFactory::Create());
    return Codec::StreamDecoderAudio::Create(source, engine, {ImplNames::FFMPEG});
}

// The MD5 of a block's samples, plane by plane; empty when it holds no frame.
inline std::string SamplesMd5(const AVFrame& frame)
{
    const auto format = static_cast<AVSampleFormat>(frame.format);
    const int planar = av_sample_fmt_is_planar(format);
    const int planes = planar ? frame.ch_layout.nb_channels : 1;
    const int bytes = frame.nb_samples * av_get_bytes_per_sample(format) * (planar ? 1 : frame.ch_layout.nb_channels);
    AVMD5* md5 = av_md5_alloc();
    if (md5 == nullptr) {
        return {};
    }
    av_md5_init(md5);
    for (int plane = 0; plane < planes; ++plane) {
        av_md5_update(md5, frame.extended_data[plane], bytes);
    }
    std::uint8_t digest[16];
    av_md5_final(md5, digest);
    av_free(md5);
    std::string text;
    for (const std::uint8_t byte : digest) {
        char hex[3];
        std::snprintf(hex, sizeof(hex), "%02x", byte);
        text += hex;
    }
    return text;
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
