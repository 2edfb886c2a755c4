/*
 * Wraps video pictures held in FFmpeg AVFrames. One factory takes a new reference to an existing
 * frame, the other allocates planes for a blank one from a format, size and colour space. Either
 * way the object owns its AVFrame struct, while the pixel buffers behind it may be shared with
 * other frames through FFmpeg's reference counts.
 */
#include "Media/DataItem.h"
#include "Media/FFmpegOwners.h"

#include <Korvel/Exceptions/Raise.h>
#include <Korvel/FF/PixelFormats.h>
#include <Korvel/Media/DataFactories.h>

extern "C" {
#include <libavutil/frame.h>
}

namespace Korvel::Media {
namespace {

constexpr const char* kSourceFile = "Media/DataVideoFF";

// Returns an empty frame, never null: a failed allocation raises, so callers use the result
// unchecked.
FramePtr AllocateFrame()
{
    FramePtr frame(av_frame_alloc());
    if (!frame) {
        RaiseMemoryException(KORVEL_SOURCE_LOCATION(kSourceFile), "Unable to allocate memory for AVFrame struct",
                             sizeof(AVFrame));
    }
    return frame;
}

class DataVideo final : public DataItem<Proc::IDataVideo> {
public:
    DataVideo(FramePtr frame, const Conf::FrameInfo& info) : m_frame(std::move(frame)), m_info(info) {}

    std::uint32_t GetInterlaceMode() const override
    {
        // 0 is progressive, 1 interlaced with the top field first, 2 interlaced with the bottom
        // field first. The field order flag counts only when the interlaced flag is set.
        if ((m_frame->flags & AV_FRAME_FLAG_INTERLACED) == 0) {
            return 0;
        }
        return (m_frame->flags & AV_FRAME_FLAG_TOP_FIELD_FIRST) != 0 ? 1 : 2;
    }

    AVFrame* GetAVFrame() const override { return m_frame.get(); }

    // The deep flag is ignored: the clone gets its own AVFrame, but reference-counted pixel
    // buffers are shared, so a write to the planes through one shows in the other.
    boost::intrusive_ptr<Proc::IDataVideo> CloneData(bool /*deep*/) const override
    {
        FramePtr copy = AllocateFrame();
        if (av_frame_ref(copy.get(), m_frame.get()) < 0) {
            RaiseMemoryException(KORVEL_SOURCE_LOCATION(kSourceFile), "Unable to reference frame", sizeof(AVFrame));
        }
        boost::intrusive_ptr<Proc::IDataVideo> clone(new DataVideo(std::move(copy), m_info));
        // The constructor takes no times, so without these two calls the clone would have them
        // unset.
        clone->SetTimeStamp(GetTimeStamp());
        clone->SetDuration(GetDuration());
        return clone;
    }

private:
    FramePtr m_frame;
    Conf::FrameInfo m_info;
};

} // namespace

// The caller keeps its own frame and may unreference it afterwards. Time stamp and duration start
// unset, whatever the frame's pts says.
boost::intrusive_ptr<Proc::IDataVideo> DataVideoFF::Create(const AVFrame& frame, const Conf::FrameInfo& info)
{
    FramePtr copy = AllocateFrame();
    if (av_frame_ref(copy.get(), &frame) < 0) {
        RaiseMemoryException(KORVEL_SOURCE_LOCATION(kSourceFile), "Unable to reference frame", sizeof(AVFrame));
    }
    return new DataVideo(std::move(copy), info);
}

boost::intrusive_ptr<Proc::IDataVideo> DataVideoFF::Create(const Conf::ColorSpace& colorSpace, PixFmt format,
                                                           const Conf::FrameInfo& info)
{
    FramePtr frame = AllocateFrame();
    // Format, width and height must be set before av_frame_get_buffer, which works out the planes
    // and line sizes from them.
    frame->format = FF::PixelFormatToFFMPEG(format);
    frame->width = info.width;
    frame->height = info.height;
    frame->sample_aspect_ratio = AVRational{info.pixelAspect.numerator(), info.pixelAspect.denominator()};
    frame->color_primaries = static_cast<AVColorPrimaries>(colorSpace.primaries);
    frame->color_trc = static_cast<AVColorTransferCharacteristic>(colorSpace.transfer);
    frame->colorspace = static_cast<AVColorSpace>(colorSpace.matrix);
    // An unmapped pixel format is caught first and ends in the same exception as a failed
    // allocation. The size reported is the pixel count, 2073600 for 1920 by 1080.
    if (frame->format == AV_PIX_FMT_NONE || av_frame_get_buffer(frame.get(), 0) < 0) {
        RaiseMemoryException(KORVEL_SOURCE_LOCATION(kSourceFile), "Unable to allocate memory for frame planes",
                             static_cast<std::uint64_t>(info.width) * static_cast<std::uint64_t>(info.height));
    }
    return new DataVideo(std::move(frame), info);
}

} // namespace Korvel::Media
