/*
 * Presents an FFmpeg frame as a video data item that reports GPUSurface as its pixel format.
 * CreateOnCardVideoFrame takes a new reference to the surface and hands it to the item, which owns
 * it until destruction. CloneData goes through the same function, so a clone is another reference
 * and not a copy of the picture.
 */
#include "Media/DataItem.h"
#include "Media/FFmpegOwners.h"

#include <Korvel/Media/OnCardVideoFrame.h>

extern "C" {
#include <libavutil/frame.h>
}

namespace Korvel::Media::StandIns {
namespace {

class OnCardVideoFrame final : public DataItem<IOnCardVideoFrame> {
public:
    OnCardVideoFrame(FramePtr surface, boost::intrusive_ptr<const IRefCountable> keepAlive, std::string producer)
        : m_surface(std::move(surface)), m_keepAlive(std::move(keepAlive)), m_producer(std::move(producer))
    {
    }

    // Returns 0 for progressive, 1 for interlaced with the top field first and 2 for interlaced
    // with the bottom field first.
    std::uint32_t GetInterlaceMode() const override
    {
        if ((m_surface->flags & AV_FRAME_FLAG_INTERLACED) == 0) {
            return 0;
        }
        return (m_surface->flags & AV_FRAME_FLAG_TOP_FIELD_FIRST) != 0 ? 1 : 2;
    }

    AVFrame* GetAVFrame() const override { return m_surface.get(); }

    boost::intrusive_ptr<Proc::IDataVideo> CloneData(bool /*deep*/) const override
    {
        // Creation takes no times, so they are copied afterwards; a failed reference yields null.
        boost::intrusive_ptr<Proc::IDataVideo> clone = CreateOnCardVideoFrame(*m_surface, m_keepAlive, m_producer);
        if (clone) {
            clone->SetTimeStamp(GetTimeStamp());
            clone->SetDuration(GetDuration());
        }
        return clone;
    }

    PixFmt GetPixelFormat() const override { return PixFmt::GPUSurface; }
    std::string GetProducer() const override { return m_producer; }

private:
    FramePtr m_surface;
    // Not used by the item itself, only held and passed on to clones.
    boost::intrusive_ptr<const IRefCountable> m_keepAlive;
    std::string m_producer;
};

} // namespace

boost::intrusive_ptr<Proc::IDataVideo> CreateOnCardVideoFrame(const AVFrame& surface,
                                                              const boost::intrusive_ptr<const IRefCountable>& keepAlive,
                                                              const std::string& producer)
{
    FramePtr reference(av_frame_alloc());
    if (!reference || av_frame_ref(reference.get(), &surface) < 0) {
        return nullptr;
    }
    return new OnCardVideoFrame(std::move(reference), keepAlive, producer);
}

} // namespace Korvel::Media::StandIns
