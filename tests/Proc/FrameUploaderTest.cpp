#include <Korvel/Conf/FormatCodecFactory.h>
#include <Korvel/Proc/VideoEffectsStandIn.h>

#include <gtest/gtest.h>

namespace {

using namespace Korvel;
using namespace Korvel::Proc;

class FakeFrame final : public RefCountedObject<IDataVideo> {
public:
    std::int64_t GetTimeStamp() const override { return 7; }
    void SetTimeStamp(std::int64_t) override {}
    std::int64_t GetDuration() const override { return 40000; }
    void SetDuration(std::int64_t) override {}
    std::uint32_t GetInterlaceMode() const override { return 0; }
    AVFrame* GetAVFrame() const override { return nullptr; }
    boost::intrusive_ptr<IDataVideo> CloneData(bool) const override { return nullptr; }
};

TEST(FrameUploaderStandIn, PassesFramesOnAndOffersWhatTestsSet)
{
    const auto uploader = StandIns::FrameUploaderStandIn::Create();
    EXPECT_TRUE(uploader->GetCandidatePixelFormats().empty());
    uploader->SetCandidatePixelFormats({PixFmt::NV12, PixFmt::P010});
    EXPECT_EQ(uploader->GetCandidatePixelFormats(), (std::vector<PixFmt>{PixFmt::NV12, PixFmt::P010}));

    boost::intrusive_ptr<IDataVideo> frame = new FakeFrame();
    // A second reference to the frame, so that the pointer left by Process can be compared with
    // the one that went in.
    const auto before = frame;
    uploader->Process(frame);
    EXPECT_EQ(frame, before);
    EXPECT_EQ(uploader->GetProcessedCount(), 1);

    // The same format object goes through twice: first unchanged, since no adjustment is set, then
    // with the pixel format the callback writes into it.
    boost::intrusive_ptr<Conf::IFormatCodecVideo> format = Conf::CreateFormatCodecVideo();
    uploader->AdjustFormatCodec(format);
    EXPECT_EQ(format->GetPixelFormat(), Conf::CreateFormatCodecVideo()->GetPixelFormat()) << "no adjustment set";
    uploader->SetFormatAdjustment([](boost::intrusive_ptr<Conf::IFormatCodecVideo>& output) {
        output->SetPixelFormat(PixFmt::GPUSurface);
    });
    uploader->AdjustFormatCodec(format);
    EXPECT_EQ(format->GetPixelFormat(), PixFmt::GPUSurface);
}

} // namespace
