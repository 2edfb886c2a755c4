#include "Codecs/AudioTestSupport.h"
#include "Codecs/StreamFixtureSupport.h"

#include <Korvel/Media/DataFactories.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace Korvel;
using namespace Korvel::Proc;

// The H.264 fixture's avcC with its sequence parameter set claiming 513 x 272 macroblocks
// (8208 x 4352 pixels) instead of 20 x 15: the packets stay those of the 320 x 240 file.
const std::vector<std::uint8_t> kAvcCPastTheLimit = {
    0x01, 0x64, 0x00, 0x0d, 0xff, 0xe1, 0x00, 0x1c, 0x67, 0x64, 0x00, 0x0d, 0xac, 0xd9, 0x40, 0x08, 0x04, 0x02,
    0x21, 0xb0, 0x11, 0x00, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00, 0x03, 0x00, 0x32, 0x0f, 0x14, 0x29, 0x96, 0x00,
    0x01, 0x00, 0x06, 0x68, 0xeb, 0xe1, 0x12, 0xc8, 0xb0, 0xfd, 0xf8, 0xf8, 0x00,
};

// A bitstream may claim pictures up to FFmpeg's own limit of about 16384 x 16384, each of which,
// on every frame thread and as every reference, takes hundreds of megabytes: pictures beyond 8K
// (8192 x 4352 coded) are not decoded.
TEST(HostilePictureSize, PicturesBeyond8KAreNotDecoded)
{
    const auto source =
        Media::FileRawStream::Open(QuodrinTest::DataPath("h264_bframes.mp4"), AVMEDIA_TYPE_VIDEO);
    const boost::intrusive_ptr<QuodrinTest::PacketFilterStream> claimed =
        new QuodrinTest::PacketFilterStream(source, [](auto packet) { return packet; });
    const auto format = source->GetFormatCodecBase()->CloneFormat();
    format->SetExtradata(Media::BlobFF::Create(kAvcCPastTheLimit.data(), kAvcCPastTheLimit.size()));
    claimed->format = format;
    const auto stream = QuodrinTest::OpenVideoStream(claimed);
    int frames = 0;
    for (int reads = 0; reads < 100; ++reads) {
        try {
            const auto frame = stream->Read();
            if (!frame) {
                break;
            }
            EXPECT_LE(static_cast<std::int64_t>(frame->GetAVFrame()->width) * frame->GetAVFrame()->height,
                      8192LL * 4352);
            ++frames;
        } catch (const Korvel::Exception&) {
        }
    }
    EXPECT_EQ(frames, 0);
}

// A still image is one picture without references: a photograph beyond 8K decodes as FFmpeg
// decodes it.
TEST(HostilePictureSize, StillImagesBeyond8KAreDecoded)
{
    const std::string path = QuodrinTest::DataPath("still_gray_6144.png");
    const std::vector<std::string> md5s = Codec::Testing::FrameMd5s(path);
    ASSERT_EQ(md5s.size(), 1u);
    const auto stream = QuodrinTest::OpenVideoStream(Media::FileRawStream::Open(path, AVMEDIA_TYPE_VIDEO));
    const auto frame = stream->Read();
    ASSERT_NE(frame, nullptr);
    const AVFrame& picture = *frame->GetAVFrame();
    EXPECT_EQ(picture.width, 6144);
    EXPECT_EQ(picture.height, 6144);
    EXPECT_EQ(Codec::Testing::PictureMd5(picture), md5s[0]);
}

} // namespace
