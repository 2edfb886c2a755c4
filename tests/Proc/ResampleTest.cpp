/*
 * Checks the resampling effect that the default factory makes. A target description is set first,
 * then blocks go through Process, which replaces a block with its converted form or leaves it
 * alone if it already fits. The converter holds some samples back as its filter delay, so the
 * tests follow counts and time stamps across blocks, across a reset and across a change of input.
 * For the last, a direct libswresample conversion supplies the expected samples.
 */
#include <Korvel/Conf/FormatCodecFactory.h>
#include <Korvel/Media/DataFactories.h>
#include <Korvel/Proc/EffectFactoryStandIn.h>
#include <Korvel/Proc/ImplNames.h>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
#include <libswresample/swresample.h>
}

#include <cmath>
#include <cstring>
#include <vector>

namespace {

using namespace Korvel;
using namespace Korvel::Proc;

// A wrong type or no effect at all both end as a null pointer, because the dynamic cast passes
// null through; TheDefaultFactoryMakesOne catches either.
boost::intrusive_ptr<IResample> MakeResample()
{
    const auto effect = StandIns::EffectFactory::Create()->CreateAudioEffect(IResample::CLASS_ID, ImplNames::DEFAULT,
                                                                             nullptr);
    return boost::dynamic_pointer_cast<IResample>(effect);
}

// Describes the wanted output; the input format is not named here, as each block carries its own.
boost::intrusive_ptr<Conf::IFormatCodecAudio> Description(Conf::SampleFormats format, std::int32_t rate,
                                                          Conf::ChannelLayout layout)
{
    auto description = Conf::CreateFormatCodecAudio();
    description->SetSampleInfo(Conf::SampleInfo::Init(format, rate, layout));
    return description;
}

// A 16-bit stereo block of a 1 kHz square-ish ramp, stamped at time.
boost::intrusive_ptr<IDataAudio> S16Block(int samples, std::int64_t time, std::int32_t rate = 48000)
{
    auto block = Media::DataAudioFF::CreateBySampleCount(
        Conf::SampleInfo::Init(Conf::SampleFormats::S16, rate, AV_CH_LAYOUT_STEREO), samples);
    auto* data = reinterpret_cast<std::int16_t*>(block->GetAVFrame()->data[0]);
    // Stereo samples are interleaved in one plane, hence samples * 2 values. They rise from -14000
    // to 95 * 300 - 14000 = 14500, and 96 values are 48 sample pairs, so the ramp repeats every
    // millisecond at 48000 Hz.
    for (int i = 0; i < samples * 2; ++i) {
        data[i] = static_cast<std::int16_t>((i % 96) * 300 - 14000);
    }
    block->SetTimeStamp(time);
    return block;
}

TEST(Resample, TheDefaultFactoryMakesOne)
{
    ASSERT_NE(MakeResample(), nullptr);
}

// The same object must come back, not an equal copy, when the block matches the description or the
// description asks for nothing.
TEST(Resample, ABlockThatNeedsNothingPassesUnchanged)
{
    const auto resample = MakeResample();
    resample->SetFormatCodec(Description(Conf::SampleFormats::S16, 48000, AV_CH_LAYOUT_STEREO));
    auto block = S16Block(1024, 1000);
    const auto original = block;
    resample->Process(block);
    EXPECT_EQ(block, original);
    // An empty description converts nothing either.
    resample->SetFormatCodec(Conf::CreateFormatCodecAudio());
    resample->Process(block);
    EXPECT_EQ(block, original);
}

// Format, layout and rate change at once. Twenty blocks of 1024 are 20480 samples, which at 44100
// instead of 48000 Hz would make 18816; the total may differ by up to 64 for what the filter still
// holds.
TEST(Resample, ConvertsFormatLayoutAndRate)
{
    const auto resample = MakeResample();
    resample->SetFormatCodec(Description(Conf::SampleFormats::FLTP, 44100, AV_CH_LAYOUT_MONO));
    std::int64_t input = 0;
    std::int64_t output = 0;
    for (int i = 0; i < 20; ++i) {
        auto block = S16Block(1024, i * 21333);
        // Counted before Process, which is why the held time below goes back by 1024 to the start
        // of this block.
        input += 1024;
        resample->Process(block);
        const AVFrame& frame = *block->GetAVFrame();
        EXPECT_EQ(frame.format, AV_SAMPLE_FMT_FLTP);
        EXPECT_EQ(frame.sample_rate, 44100);
        EXPECT_EQ(frame.ch_layout.nb_channels, 1);
        EXPECT_EQ(block->GetSampleInfo(), Conf::SampleInfo::Init(Conf::SampleFormats::FLTP, 44100, AV_CH_LAYOUT_MONO));
        EXPECT_EQ(block->GetDuration(), av_rescale(frame.nb_samples, 1000000, 44100));
        // The output starts where its first sample was in the input: earlier by what was held.
        const std::int64_t held = av_rescale(input - 1024, 1000000, 48000) - av_rescale(output, 1000000, 44100);
        // The held time is the input before this block less the output made so far, both in
        // microseconds. For the first block both are 0, so its time stays; later ones move earlier
        // by the delay. Rounding in the block times and both conversions accounts for the 2 us
        // allowed.
        EXPECT_NEAR(block->GetTimeStamp(), i * 21333 - held, 2) << i;
        // Added after the check, since the held time must count the output of earlier blocks and
        // not of this one.
        output += frame.nb_samples;
    }
    // All but the filter's delay has come out, at the new rate.
    EXPECT_NEAR(static_cast<double>(output), static_cast<double>(input) * 44100 / 48000, 64);
}

// The first block of a fresh converter yields fewer samples than a later one because part of it
// stays in the filter. After the reset the same number must come out as at first, and the time
// must be 0 without a shift for old samples.
TEST(Resample, ResetDropsTheDelay)
{
    const auto resample = MakeResample();
    resample->SetFormatCodec(Description(Conf::SampleFormats::S16, 44100, AV_CH_LAYOUT_STEREO));
    auto first = S16Block(1024, 0);
    resample->Process(first);
    const int fresh = first->GetAVFrame()->nb_samples;
    auto second = S16Block(1024, 21333);
    resample->Process(second);
    EXPECT_GT(second->GetAVFrame()->nb_samples, fresh) << "the delay of the first block comes out now";
    resample->ResetEffect();
    auto afterReset = S16Block(1024, 0);
    resample->Process(afterReset);
    EXPECT_EQ(afterReset->GetAVFrame()->nb_samples, fresh);
    EXPECT_EQ(afterReset->GetTimeStamp(), 0);
}

// A plain libswresample conversion of 16-bit stereo blocks to mono 32-bit floats at 44100 Hz,
// flushed at its end when asked.
std::vector<float> Converted(const std::vector<boost::intrusive_ptr<IDataAudio>>& blocks, bool flush)
{
    const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    const AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    SwrContext* context = nullptr;
    EXPECT_EQ(swr_alloc_set_opts2(&context, &mono, AV_SAMPLE_FMT_FLT, 44100, &stereo, AV_SAMPLE_FMT_S16,
                                  blocks.front()->GetSampleInfo().sampleRate, 0, nullptr),
              0);
    EXPECT_GE(swr_init(context), 0);
    std::vector<float> samples;
    // swr_get_out_samples gives an upper bound that includes samples held inside, so the buffer is
    // large enough; the return value of swr_convert tells how many were really written. It is
    // negative on error, and max keeps the copied range valid then.
    const auto take = [&](const std::uint8_t** in, int count) {
        std::vector<float> out(static_cast<std::size_t>(swr_get_out_samples(context, count)));
        // Packed mono has a single plane, so one pointer is enough for the output.
        auto* data = reinterpret_cast<std::uint8_t*>(out.data());
        const int made = swr_convert(context, &data, static_cast<int>(out.size()), in, count);
        samples.insert(samples.end(), out.begin(), out.begin() + std::max(made, 0));
    };
    for (const auto& block : blocks) {
        take(const_cast<const std::uint8_t**>(block->GetAVFrame()->extended_data), block->GetAVFrame()->nb_samples);
    }
    if (flush) {
        // Null input makes libswresample give out what it still holds.
        take(nullptr, 0);
    }
    swr_free(&context);
    return samples;
}

// Reads one plane of packed mono floats, so a block in any other format is reported by the check
// first.
void Append(const IDataAudio& block, std::vector<float>& samples)
{
    const AVFrame& frame = *block.GetAVFrame();
    EXPECT_EQ(frame.format, AV_SAMPLE_FMT_FLT);
    const auto* data = reinterpret_cast<const float*>(frame.extended_data[0]);
    samples.insert(samples.end(), data, data + frame.nb_samples);
}

std::vector<boost::intrusive_ptr<IDataAudio>> S16Blocks(int count, std::int32_t rate)
{
    std::vector<boost::intrusive_ptr<IDataAudio>> blocks;
    for (int i = 0; i < count; ++i) {
        // 1000 samples last 31250 us at 32000 Hz, so block 2 starts at 62500. The LL matters: for
        // block 9 the product is 9000000000, more than an int holds.
        blocks.push_back(S16Block(1000, i * 1000000LL * 1000 / rate, rate));
    }
    return blocks;
}

// What libswresample still holds when the input changes comes out in the next block: nothing is
// lost at a change, whether the new input needs another conversion or none.
TEST(Resample, AChangeOfInputKeepsWhatTheConversionHeld)
{
    // Two input rates force the converter to be set up anew halfway, while the target stays the
    // same.
    const auto first = S16Blocks(10, 48000);
    const auto second = S16Blocks(10, 32000);
    const auto resample = MakeResample();
    resample->SetFormatCodec(Description(Conf::SampleFormats::FLT, 44100, AV_CH_LAYOUT_MONO));
    std::vector<float> samples;
    for (const auto& blocks : {first, second}) {
        // The pointer is copied because Process replaces it; first and second must keep their
        // original blocks for the reference conversion below.
        for (auto block : blocks) {
            resample->Process(block);
            Append(*block, samples);
        }
    }
    // This block already has the target format and would pass untouched, except that the tail of
    // the 32000 Hz input has to go in front of it.
    auto passing = Media::DataAudioFF::CreateBySampleCount(
        Conf::SampleInfo::Init(Conf::SampleFormats::FLT, 44100, AV_CH_LAYOUT_MONO), 100);
    auto* data = reinterpret_cast<float*>(passing->GetAVFrame()->extended_data[0]);
    for (int i = 0; i < 100; ++i) {
        data[i] = 0.25F;
    }
    passing->SetTimeStamp(700000);
    resample->Process(passing);
    EXPECT_EQ(passing->GetSampleInfo(), Conf::SampleInfo::Init(Conf::SampleFormats::FLT, 44100, AV_CH_LAYOUT_MONO));
    Append(*passing, samples);

    // Each input rate gets its own context, flushed at its end, which is what the effect has to
    // match at both changes: first input, its tail, second input, its tail, then the 100 constant
    // samples.
    std::vector<float> expected = Converted(first, true);
    const std::vector<float> afterChange = Converted(second, true);
    expected.insert(expected.end(), afterChange.begin(), afterChange.end());
    expected.insert(expected.end(), 100, 0.25F);
    // The sizes are compared first and stop the test if they differ. The samples must then be
    // equal to the bit pattern's value, without tolerance, as both paths use the same conversion.
    ASSERT_EQ(samples.size(), expected.size());
    EXPECT_TRUE(samples == expected);
    // The block that passes starts where the held samples it carries were.
    EXPECT_EQ(passing->GetTimeStamp(),
              700000 - av_rescale(passing->GetAVFrame()->nb_samples - 100, 1000000, 44100));
}

} // namespace
