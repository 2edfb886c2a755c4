#include "Codecs/AudioTestSupport.h"

#include <Proc/Codecs/CodecBase/StreamDecoderAudio.h>
#include <Proc/Codecs/Quodrin/DecoderFFAudio.h>

#include <Korvel/Exceptions/Exception.h>
#include <Korvel/Media/DataFactories.h>
#include <Korvel/Media/FileRawStream.h>
#include <Korvel/Proc/EffectFactoryStandIn.h>
#include <Korvel/Proc/ImplNames.h>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/mathematics.h>
}

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace Korvel;
using namespace Korvel::Proc;
using Korvel::Proc::Codec::DecoderFFMPEGAudio;
using Korvel::Proc::Codec::StreamDecoderAudio;
using QuodrinTest::DataPath;

boost::intrusive_ptr<IStreamAudio> OpenDecoded(const boost::intrusive_ptr<IStreamRaw>& source)
{
    std::unique_ptr<Codec::DecoderInternal<IStreamAudio>> engine =
        std::make_unique<DecoderFFMPEGAudio>(StandIns::EffectFactory::Create());
    return StreamDecoderAudio::Create(source, engine, {ImplNames::FFMPEG});
}

std::vector<boost::intrusive_ptr<IDataAudio>> ReadAll(IStreamAudio& stream)
{
    std::vector<boost::intrusive_ptr<IDataAudio>> blocks;
    while (auto block = stream.Read()) {
        blocks.push_back(block);
    }
    return blocks;
}

std::int64_t Microseconds(double seconds)
{
    return std::llround(seconds * 1e6);
}

class CleanFixture : public ::testing::TestWithParam<const char*> {};

// Block by block what ffprobe reports for the 7.1 build's decoder, the time line contiguous, and
// the samples those of the ffmpeg tool's decode.
TEST_P(CleanFixture, DecodesAsFFmpegDoes)
{
    const std::string path = DataPath(GetParam());
    const QuodrinTest::ProbedAudio probed = QuodrinTest::ProbeAudioFrames(path);
    ASSERT_FALSE(probed.frames.empty());

    const auto stream = OpenDecoded(Media::FileRawStream::Open(path, AVMEDIA_TYPE_AUDIO));
    const auto blocks = ReadAll(*stream);
    ASSERT_EQ(blocks.size(), probed.frames.size());

    std::vector<float> samples;
    std::int64_t total = 0;
    const std::int64_t first = blocks.front()->GetTimeStamp();
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const AVFrame& frame = *blocks[i]->GetAVFrame();
        EXPECT_EQ(frame.nb_samples, probed.frames[i].samples) << i;
        const std::int64_t probedTime = Microseconds(probed.frames[i].ptsTime - probed.startTime);
        EXPECT_NEAR(blocks[i]->GetTimeStamp(), probedTime, 1) << i;
        EXPECT_NEAR(blocks[i]->GetTimeStamp(), first + av_rescale(total, 1000000, frame.sample_rate), 1) << i;
        total += frame.nb_samples;
        QuodrinTest::AppendInterleaved(frame, samples);
    }
    EXPECT_EQ(total, probed.TotalSamples());
    const std::vector<float> expected = QuodrinTest::FFmpegDecodeFloat(path);
    ASSERT_EQ(samples.size(), expected.size());
    EXPECT_EQ(std::memcmp(samples.data(), expected.data(), samples.size() * sizeof(float)), 0);
}

INSTANTIATE_TEST_SUITE_P(Audio, CleanFixture,
                         ::testing::Values("aac_lc_mono_48000.aac", "aac_lc_mono_48000.m4a", "aac_lc_stereo_44100.aac",
                                           "aac_lc_stereo_44100.m4a", "mp3_stereo_44100.mp3",
                                           "flac_mono_8000.flac"),
                         [](const auto& param) {
                             std::string name = param.param;
                             for (char& c : name) {
                                 c = std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
                             }
                             return name;
                         });

} // namespace
