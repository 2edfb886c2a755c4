/*
 * Holds the format descriptions of video, audio and subtitle streams as plain value stores behind
 * reference-counted interfaces. A shared template keeps the properties common to the three kinds,
 * and each final class adds its own. The setters store what they are given without checking it.
 * Callers obtain objects from the Create functions and duplicate them with Clone, which goes
 * through the virtual CloneFormat to reach the concrete class. Nothing here locks, so threads that
 * share a format must synchronize changes themselves.
 */
#include <Korvel/Conf/FormatCodecFactory.h>
#include <Korvel/Core/RefCountedObject.h>

#include <optional>

namespace Korvel::Conf {
namespace {

// Implements the accessors that the three interfaces have in common. Deriving from the Interface
// parameter lets one body override the virtual methods of each of them without multiple
// inheritance.
template <class Interface>
class FormatCodecBase : public RefCountedObject<Interface> {
public:
    const Core::Property& GetProperty() const override { return m_property; }
    void SetProperty(const Core::Property& property) override { m_property = property; }

    // There is no separate flag: the CODEC_ID_NONE value itself means absent, so storing it with
    // SetCodecID clears the codec again.
    bool ExistsCodecID() const override { return m_codecId != IFormatCodec::CODEC_ID_NONE; }
    std::string GetCodecID() const override { return m_codecId; }
    void SetCodecID(const std::string& codecId) override { m_codecId = codecId; }
    std::int64_t GetCodecTag() const override { return m_codecTag; }
    void SetCodecTag(std::int64_t tag) override { m_codecTag = tag; }
    boost::intrusive_ptr<Proc::IBlob> GetExtradata() const override { return m_extradata; }
    // Stores the pointer, not a copy of the bytes, so a later change to the blob shows through
    // this format too.
    void SetExtradata(const boost::intrusive_ptr<Proc::IBlob>& extradata) override { m_extradata = extradata; }
    std::int64_t GetBitRate() const override { return m_bitRate; }
    void SetBitRate(std::int64_t bitRate) override { m_bitRate = bitRate; }
    bool GetLosslessFlag() const override { return m_lossless; }
    void SetLosslessFlag(bool lossless) override { m_lossless = lossless; }

private:
    Core::Property m_property;
    std::string m_codecId = IFormatCodec::CODEC_ID_NONE;
    std::int64_t m_codecTag = 0;
    boost::intrusive_ptr<Proc::IBlob> m_extradata;
    std::int64_t m_bitRate = 0;
    bool m_lossless = false;
};

class FormatCodecVideo final : public FormatCodecBase<IFormatCodecVideo> {
public:
    // The copy constructor takes over every field, so a field added later is cloned without extra
    // code. The extradata is copied as a pointer: clone and original share one blob until either
    // is given another.
    boost::intrusive_ptr<IFormatCodec> CloneFormat() const override { return new FormatCodecVideo(*this); }

    unsigned GetWidth() const override { return static_cast<unsigned>(m_frameInfo.width); }
    unsigned GetHeight() const override { return static_cast<unsigned>(m_frameInfo.height); }
    // The size has no fields of its own but lives in m_frameInfo. SetSize changes only width and
    // height there and leaves the rest of the frame info alone.
    void SetSize(unsigned width, unsigned height) override
    {
        m_frameInfo.width = static_cast<std::int32_t>(width);
        m_frameInfo.height = static_cast<std::int32_t>(height);
    }
    FrameInfo GetFrameInfo() const override { return m_frameInfo; }
    // Replaces the whole structure, including a size set earlier through SetSize; call SetSize
    // afterwards if that size must win.
    void SetFrameInfo(const FrameInfo& info) override { m_frameInfo = info; }
    boost::rational<std::int64_t> GetFrameRate() const override { return m_frameRate; }
    void SetFrameRate(const boost::rational<std::int64_t>& rate) override { m_frameRate = rate; }
    PixFmt GetPixelFormat() const override { return m_pixelFormat; }
    void SetPixelFormat(PixFmt format) override { m_pixelFormat = format; }
    int GetColorDepth() const override { return m_colorDepth; }
    void SetColorDepth(int depth) override { m_colorDepth = depth; }
    bool GetAlphaFlag() const override { return m_alpha; }
    void SetAlphaFlag(bool alpha) override { m_alpha = alpha; }
    ColorSpace GetColorSpace() const override { return m_colorSpace; }
    void SetColorSpace(const ColorSpace& colorSpace) override { m_colorSpace = colorSpace; }
    bool GetImageFlag() const override { return m_image; }
    void SetImageFlag(bool image) override { m_image = image; }
    bool GetInterlaceFlag() const override { return m_interlaced; }
    void SetInterlaceFlag(bool interlaced) override { m_interlaced = interlaced; }
    bool ExistsProfile() const override { return m_profile.has_value(); }
    // Returns -99 while no profile is set. ExistsProfile tells that case apart from a stored -99,
    // because it looks at the optional and not at the number.
    int GetProfile() const override { return m_profile.value_or(-99); }
    void SetProfile(int profile) override { m_profile = profile; }
    bool IsGrid() const override { return m_grid; }
    void SetGrid(bool grid) override { m_grid = grid; }

private:
    FrameInfo m_frameInfo;
    // Zero with a denominator of one is a valid rational. Code that inverts the rate to get a
    // frame duration must test for zero first, since boost::rational throws on a zero denominator.
    boost::rational<std::int64_t> m_frameRate{0, 1};
    PixFmt m_pixelFormat = PixFmt::None;
    int m_colorDepth = 0;
    bool m_alpha = false;
    ColorSpace m_colorSpace;
    bool m_image = false;
    bool m_interlaced = false;
    std::optional<int> m_profile;
    bool m_grid = false;
};

class FormatCodecAudio final : public FormatCodecBase<IFormatCodecAudio> {
public:
    boost::intrusive_ptr<IFormatCodec> CloneFormat() const override { return new FormatCodecAudio(*this); }

    SampleInfo GetSampleInfo() const override { return m_sampleInfo; }
    void SetSampleInfo(const SampleInfo& info) override { m_sampleInfo = info; }
    std::int32_t GetFrameSize() const override { return m_frameSize; }
    void SetFrameSize(std::int32_t samples) override { m_frameSize = samples; }

private:
    SampleInfo m_sampleInfo;
    std::int32_t m_frameSize = 0;
};

class FormatCodecSubtitle final : public FormatCodecBase<IFormatCodecSubtitle> {
public:
    boost::intrusive_ptr<IFormatCodec> CloneFormat() const override { return new FormatCodecSubtitle(*this); }

    std::string GetCharsetEncoding() const override { return m_charset; }
    void SetCharsetEncoding(const std::string& charset) override { m_charset = charset; }
    boost::rational<std::int64_t> GetStreamTimebase() const override { return m_timebase; }
    void SetStreamTimebase(const boost::rational<std::int64_t>& timebase) override { m_timebase = timebase; }
    bool ExistsDVBWidth() const override { return m_dvbWidth.has_value(); }
    bool ExistsDVBHeight() const override { return m_dvbHeight.has_value(); }
    // A missing width reads as 0, the same as a stored 0, so ask ExistsDVBWidth when the
    // difference matters.
    std::uint32_t GetDVBWidth() const override { return m_dvbWidth.value_or(0); }
    std::uint32_t GetDVBHeight() const override { return m_dvbHeight.value_or(0); }
    // The only setter for these two fields, so width and height are either both present or both
    // absent. Setting 0x0 still counts as present.
    void SetDVBSize(std::uint32_t width, std::uint32_t height) override
    {
        m_dvbWidth = width;
        m_dvbHeight = height;
    }

private:
    std::string m_charset;
    // One thousandth by default: with a timebase in seconds, 2500 ticks make 2.5 seconds.
    boost::rational<std::int64_t> m_timebase{1, 1000};
    std::optional<std::uint32_t> m_dvbWidth;
    std::optional<std::uint32_t> m_dvbHeight;
};

} // namespace

boost::intrusive_ptr<IFormatCodecVideo> IFormatCodecVideo::Clone() const
{
    // The cast is not checked at run time. It holds because FormatCodecVideo::CloneFormat returns
    // a FormatCodecVideo; another implementation of the interface must likewise return its own
    // kind.
    return boost::static_pointer_cast<IFormatCodecVideo>(CloneFormat());
}

boost::intrusive_ptr<IFormatCodecAudio> IFormatCodecAudio::Clone() const
{
    return boost::static_pointer_cast<IFormatCodecAudio>(CloneFormat());
}

boost::intrusive_ptr<IFormatCodecSubtitle> IFormatCodecSubtitle::Clone() const
{
    return boost::static_pointer_cast<IFormatCodecSubtitle>(CloneFormat());
}

// The concrete classes are local to this source file, so these functions are how other code gets a
// new, empty format.
boost::intrusive_ptr<IFormatCodecVideo> CreateFormatCodecVideo()
{
    return new FormatCodecVideo();
}

boost::intrusive_ptr<IFormatCodecAudio> CreateFormatCodecAudio()
{
    return new FormatCodecAudio();
}

boost::intrusive_ptr<IFormatCodecSubtitle> CreateFormatCodecSubtitle()
{
    return new FormatCodecSubtitle();
}

} // namespace Korvel::Conf
