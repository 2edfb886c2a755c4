#pragma once

#include <Proc/Codecs/Quodrin/DecoderInternal.h>
#include <Proc/Wrappers/SafeTypes.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstdint>
#include <limits>
#include <string>

namespace Korvel::Proc::Codec {

// The subtitle engine: decodes each packet with FFmpeg into at most one subtitle and holds
// nothing back. Packet times are aligned to a coarse step of the stream's time base and cut so
// that subtitles do not overlap; PGS and DVB display times are capped; DVD palettes and DVB
// bitmaps are corrected.
class DecoderFFMPEGSubtitle : public DecoderInternal<IStreamSubtitle> {
public:
    explicit DecoderFFMPEGSubtitle(const boost::intrusive_ptr<const IEffectFactory>& effectFactory);
    ~DecoderFFMPEGSubtitle() override;

    // Passes the decoder's subtitle header as extradata, never replacing extradata already there.
    void UpdateFormatCodec(const boost::intrusive_ptr<Conf::IFormatCodecSubtitle>& format) override;
    // Forgets the last end: the next packet is not cut.
    void Reset(std::int64_t position) override;
    // Empties the decoder but keeps the last end.
    void Flush() override;
    // Rewrites the pts and duration of a cut packet's AVPacket in place.
    ItemPtr Decode(const boost::intrusive_ptr<IDataPacket>& packet) override;
    bool OpenInternal() override;

    // The alignment step in ticks: the largest power of ten not above a hundredth of the ticks
    // per second, 1 below 200 ticks per second.
    static std::int64_t GetTimestampRoundingStep(const AVRational& timeBase);
    // The value rounded to the nearest multiple of the step, halves upward (for non-negative
    // values); saturates instead of overflowing.
    static std::int64_t RoundToStep(std::int64_t value, std::int64_t step);

    // Scales the DVB bitmaps to the stream's DVB display size (see ScaleDVBSubtitle).
    void ResizeDVBSubtitle(AVSubtitle* subtitle);

protected:
    SafeDecoderContext m_context;
    SafeDictionary m_options;
    std::string m_codecId;
    std::string m_charset;
    std::uint32_t m_dvbWidth = 0;
    std::uint32_t m_dvbHeight = 0;
    // Aligned end of the last packet let through, in ticks of the stream's time base; for a
    // packet of unknown length its aligned start, and for a subtitle without rectangles the
    // start it was decoded from.
    std::int64_t m_lastEndTime = std::numeric_limits<std::int64_t>::min();
    // The DVB stream's last display definition named a display other than 720 x 576: its
    // bitmaps are drawn for that display, not for the one the resize assumes.
    bool m_dvbDrawnForOtherDisplay = false;

private:
    // Aligns and cuts the packet's times; false when the packet lies wholly before the last end.
    // decodedFrom: the aligned start the packet is decoded from (the last end when it is cut);
    // left alone for a packet without a time stamp.
    bool AlignAndCut(AVPacket& packet, std::int64_t& decodedFrom);
};

} // namespace Korvel::Proc::Codec
