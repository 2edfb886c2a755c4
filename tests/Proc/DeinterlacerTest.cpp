/*
 * Checks the deinterlacer effect on generated pictures. Process takes a frame by reference and
 * replaces it with the deinterlaced previous input, or with null while there is none, so output
 * runs one picture behind. Reset, a new picture size, unusable frames and creation through the
 * effect factory are covered too. Combing is measured as the largest brightness step between
 * neighbouring lines, before and after.
 */
#include <Korvel/Conf/ColorSpace.h>
#include <Korvel/Conf/FrameInfo.h>
#include <Korvel/Core/RefCountedObject.h>
#include <Korvel/Exceptions/ProcExceptions.h>
#include <Korvel/Media/DataFactories.h>
#include <Korvel/Proc/EffectFactoryStandIn.h>
#include <Korvel/Proc/ImplNames.h>
#include <Korvel/Proc/Settings.h>
#include <Korvel/Proc/VideoEffectsStandIn.h>

extern "C" {
#include <libavutil/frame.h>
}

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

using namespace Korvel;
using namespace Korvel::Proc;

// Both sizes are even, as the half-size chroma planes of YUV420P need.
constexpr int kWidth = 64;
constexpr int kHeight = 32;

// Interlaced pictures, top field first, with motion in the bottom field: even lines dark, odd
// lines bright in every other picture (odd multiples of 40 ms), so those pictures are combed. A
// motion-adaptive deinterlacer weaves a static comb unchanged, and at the start of a stream it
// has no earlier picture to see motion against; the first picture is therefore not combed.
boost::intrusive_ptr<IDataVideo> CombedFrame(std::int64_t timeStamp, int width = kWidth, int height = kHeight)
{
    // At 40000 the quotient is 1, so odd lines get 200 against 40 on the even ones; at 80000 it is
    // 2 and the whole picture is 40.
    const int bottom = (timeStamp / 40000) % 2 == 1 ? 200 : 40;
    auto frame = Media::DataVideoFF::Create(Conf::ColorSpace{1, 1, 1}, PixFmt::YUV420P,
                                            Conf::FrameInfo{width, height, {1, 1}});
    AVFrame* picture = frame->GetAVFrame();
    for (int y = 0; y < height; ++y) {
        // Rows are addressed through linesize because FFmpeg may pad them beyond the visible
        // width.
        std::memset(picture->data[0] + y * picture->linesize[0], y % 2 == 0 ? 40 : bottom, width);
    }
    // Chroma is set to the neutral 128, so the pictures are grey and differ in luma alone.
    for (int plane = 1; plane < 3; ++plane) {
        for (int y = 0; y < height / 2; ++y) {
            std::memset(picture->data[plane] + y * picture->linesize[plane], 128, width / 2);
        }
    }
    // The samples alone do not tell that a picture is interlaced; these flags say so and give the
    // field order. The input's interlace mode of 1 checked below rests on them.
    picture->flags |= AV_FRAME_FLAG_INTERLACED | AV_FRAME_FLAG_TOP_FIELD_FIRST;
    frame->SetTimeStamp(timeStamp);
    frame->SetDuration(40000);
    return frame;
}

// The largest luma step between neighbouring lines, down the middle column.
int LargestLineStep(const IDataVideo& frame)
{
    const AVFrame* picture = frame.GetAVFrame();
    int largest = 0;
    for (int y = 1; y < picture->height; ++y) {
        const int above = picture->data[0][(y - 1) * picture->linesize[0] + picture->width / 2];
        const int here = picture->data[0][y * picture->linesize[0] + picture->width / 2];
        largest = std::max(largest, std::abs(here - above));
    }
    return largest;
}

// Every input after the first must bring out exactly one picture, with the time and duration of
// the input before it and the same size, marked progressive.
TEST(Deinterlacer, HoldsTheFirstInputThenAnswersEachInputWithThePreviousOne)
{
    const auto deinterlacer = StandIns::CreateDeinterlacer();
    boost::intrusive_ptr<IDataVideo> frame = CombedFrame(0);
    deinterlacer->Process(frame);
    EXPECT_EQ(frame, nullptr) << "the first input is held back";

    for (const std::int64_t timeStamp : {40000, 80000, 120000, 160000, 200000, 240000}) {
        // Process replaces the pointer it is given, so the input is kept in a second one to check
        // afterwards that it was not changed.
        const auto input = CombedFrame(timeStamp);
        // Guards the test itself: combed pictures must show a step of 200 - 40 = 160, or the check
        // on the output would prove nothing.
        ASSERT_EQ(LargestLineStep(*input), timeStamp % 80000 == 40000 ? 160 : 0);
        frame = input;
        deinterlacer->Process(frame);
        ASSERT_NE(frame, nullptr) << timeStamp;
        EXPECT_NE(frame, input);
        EXPECT_EQ(frame->GetTimeStamp(), timeStamp - 40000) << "the previous input's time";
        EXPECT_EQ(frame->GetDuration(), 40000);
        EXPECT_EQ(frame->GetInterlaceMode(), 0u) << "marked progressive";
        EXPECT_EQ(frame->GetAVFrame()->width, kWidth);
        EXPECT_EQ(frame->GetAVFrame()->height, kHeight);
        // A woven picture would keep the full step of 160, so a limit of 40 tells it apart while
        // leaving room for small differences from interpolation.
        EXPECT_LT(LargestLineStep(*frame), 40) << "the comb is gone at " << timeStamp;
        EXPECT_EQ(input->GetInterlaceMode(), 1u) << "the input is left as it was";
    }
}

// The picture at 40000 is still held when the reset comes. Had it survived, the input at 1000000
// would bring it out instead of null.
TEST(Deinterlacer, ResetEffectForgetsTheHeldInput)
{
    const auto deinterlacer = StandIns::CreateDeinterlacer();
    boost::intrusive_ptr<IDataVideo> frame = CombedFrame(0);
    deinterlacer->Process(frame);
    frame = CombedFrame(40000);
    deinterlacer->Process(frame);
    ASSERT_NE(frame, nullptr);

    deinterlacer->ResetEffect();
    frame = CombedFrame(1000000);
    deinterlacer->Process(frame);
    EXPECT_EQ(frame, nullptr) << "held again after the reset";
    frame = CombedFrame(1040000);
    deinterlacer->Process(frame);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->GetTimeStamp(), 1000000) << "nothing from before the reset comes out";
}

// The held 64x32 picture is dropped when the size changes, not returned. The first picture of the
// new size is held in turn and comes out with the next, so 40000 appears once 80000 goes in.
TEST(Deinterlacer, NewPictureSizeStartsAgain)
{
    const auto deinterlacer = StandIns::CreateDeinterlacer();
    boost::intrusive_ptr<IDataVideo> frame = CombedFrame(0);
    deinterlacer->Process(frame);
    frame = CombedFrame(40000, 32, 16);
    deinterlacer->Process(frame);
    EXPECT_EQ(frame, nullptr);
    frame = CombedFrame(80000, 32, 16);
    deinterlacer->Process(frame);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->GetTimeStamp(), 40000);
    EXPECT_EQ(frame->GetAVFrame()->width, 32);
}

// Two kinds of frame must throw: one without an AVFrame and one of 2x2. Afterwards the same effect
// has to accept a normal picture, so a failure must not leave it broken.
TEST(Deinterlacer, FramesItCannotTakeRaiseFilterException)
{
    // Claims to be interlaced, so that it cannot pass merely as a progressive frame, but has no
    // picture to filter.
    struct NoPicture final : RefCountedObject<IDataVideo> {
        std::int64_t GetTimeStamp() const override { return 0; }
        void SetTimeStamp(std::int64_t) override {}
        std::int64_t GetDuration() const override { return 0; }
        void SetDuration(std::int64_t) override {}
        std::uint32_t GetInterlaceMode() const override { return 1; }
        AVFrame* GetAVFrame() const override { return nullptr; }
        boost::intrusive_ptr<IDataVideo> CloneData(bool) const override { return nullptr; }
    };
    const auto deinterlacer = StandIns::CreateDeinterlacer();
    boost::intrusive_ptr<IDataVideo> frame = new NoPicture();
    EXPECT_THROW(deinterlacer->Process(frame), FilterException);
    frame = CombedFrame(0, 2, 2);
    EXPECT_THROW(deinterlacer->Process(frame), FilterException) << "too small to deinterlace";
    frame = CombedFrame(0);
    deinterlacer->Process(frame);
    EXPECT_EQ(frame, nullptr) << "still usable";
    // A null input is no error and does not flush: the picture held from the call before stays
    // inside.
    boost::intrusive_ptr<IDataVideo> none;
    deinterlacer->Process(none);
    EXPECT_EQ(none, nullptr);
}

TEST(Deinterlacer, DefaultFactoryMakesTheVideoEffects)
{
    const auto factory = StandIns::EffectFactory::Create();
    // The settings' class identifier selects the effect, and null is passed for the last argument.
    const auto deinterlacer = factory->CreateVideoEffect(SettingsDeinterlace::CLASS_ID, ImplNames::DEFAULT, nullptr);
    ASSERT_NE(deinterlacer, nullptr);
    boost::intrusive_ptr<IDataVideo> frame = CombedFrame(0);
    deinterlacer->Process(frame);
    EXPECT_EQ(frame, nullptr) << "a real deinterlacer, which holds its first input";
    const auto uploader = factory->CreateVideoEffect(SettingsFrameUploader::CLASS_ID, ImplNames::DEFAULT, nullptr);
    // The cast proves that the factory's object offers the uploader interface, not just some video
    // effect.
    EXPECT_NE(boost::dynamic_pointer_cast<IFrameUploaderVideo>(uploader), nullptr);
}

} // namespace
