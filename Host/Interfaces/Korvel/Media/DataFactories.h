#pragma once

#include <Korvel/Conf/ColorSpace.h>
#include <Korvel/Conf/FrameInfo.h>
#include <Korvel/Conf/PixFmt.h>
#include <Korvel/Conf/SampleInfo.h>
#include <Korvel/MediaType.h>
#include <Korvel/Proc/IData.h>

#include <boost/intrusive_ptr.hpp>

#include <cstddef>
#include <cstdint>

namespace Korvel::Media {

// Factories of the media-data library. Each returns a new object and never null; failures
// raise Core::MemoryException.
struct KORVEL_API DataVideoFF {
    // A frame over the picture, holding its own references to the picture's buffers.
    static boost::intrusive_ptr<Proc::IDataVideo> Create(const AVFrame& frame, const Conf::FrameInfo& info);
    // An empty frame with writable planes of that format and size.
    static boost::intrusive_ptr<Proc::IDataVideo> Create(const Conf::ColorSpace& colorSpace, PixFmt format,
                                                         const Conf::FrameInfo& info);
};

struct KORVEL_API DataAudioFF {
    // A block of count samples with its own buffer; its duration follows from count and rate.
    static boost::intrusive_ptr<Proc::IDataAudio> CreateBySampleCount(const Conf::SampleInfo& info, int count);
};

struct KORVEL_API DataSubtitleFF {
    // Takes over what the subtitle points to (rectangles, bitmaps, texts); the caller must not
    // free it afterwards. Start time from pts, duration from the display times.
    static boost::intrusive_ptr<Proc::IDataSubtitle> Create(const AVSubtitle& subtitle);
};

struct KORVEL_API DataPacketFF {
    // Takes over the packet, also when it fails.
    static boost::intrusive_ptr<Proc::IDataPacket> Create(AVPacket* packet, MediaType type,
                                                          std::int64_t timeStamp, std::int64_t decodeTimeStamp,
                                                          std::int64_t duration, std::uint32_t flags = 0);
};

struct KORVEL_API BlobFF {
    static boost::intrusive_ptr<Proc::IBlob> Create(const std::uint8_t* data, std::size_t size);
};

} // namespace Korvel::Media
