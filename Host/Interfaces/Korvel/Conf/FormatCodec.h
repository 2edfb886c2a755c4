/*
 * Describes video, audio and subtitle streams as abstract, reference-counted interfaces.
 * FormatCodecFromCodecParameters builds such a description from FFmpeg's parameters and
 * FormatCodecToCodecParameters writes one back. State common to the media kinds sits in
 * IFormatCodec, and the derived interfaces add what is particular to theirs. A holder of a pointer
 * to const reads through the getters; to change something it clones the description and sets
 * fields on the copy.
 */
#pragma once

#include <Korvel/Conf/ColorSpace.h>
#include <Korvel/Conf/FrameInfo.h>
#include <Korvel/Conf/PixFmt.h>
#include <Korvel/Conf/SampleInfo.h>
#include <Korvel/Core/Property.h>
#include <Korvel/Core/RefCountable.h>
#include <Korvel/Proc/IBlob.h>

#include <boost/intrusive_ptr.hpp>
#include <boost/rational.hpp>

#include <cstdint>
#include <string>

namespace Korvel::Conf {

// Format descriptions of the streams. Getters are const so that inputs can be shared as
// pointers to const; the decoders write into clones.
class KORVEL_API IFormat : public virtual IRefCountable {
public:
    // Returned by reference, so keep a reference to the format for as long as the tree is in use.
    virtual const Core::Property& GetProperty() const = 0;
};

class KORVEL_API IFormatCodec : public IFormat {
public:
    inline static const std::string CODEC_ID_NONE = "none";

    virtual bool ExistsCodecID() const = 0;
    virtual std::string GetCodecID() const = 0;
    virtual void SetCodecID(const std::string& codecId) = 0;
    // Wider than FFmpeg's unsigned 32-bit codec_tag, so a tag such as 0xFFFFFFFF stays positive
    // here.
    virtual std::int64_t GetCodecTag() const = 0;
    virtual void SetCodecTag(std::int64_t tag) = 0;
    // Null when the stream has no codec configuration bytes.
    virtual boost::intrusive_ptr<Proc::IBlob> GetExtradata() const = 0;
    virtual void SetExtradata(const boost::intrusive_ptr<Proc::IBlob>& extradata) = 0;
    virtual std::int64_t GetBitRate() const = 0;
    virtual void SetBitRate(std::int64_t bitRate) = 0;
    virtual bool GetLosslessFlag() const = 0;
    virtual void SetLosslessFlag(bool lossless) = 0;
    virtual void SetProperty(const Core::Property& property) = 0;
    // intrusive_ptr return types can't be covariant, so this yields the codec base; the typed
    // Clone methods below spare callers the cast.
    virtual boost::intrusive_ptr<IFormatCodec> CloneFormat() const = 0;
};

class KORVEL_API IFormatCodecVideo : public IFormatCodec {
public:
    inline static const std::string CODEC_ID_H265 = "hevc";
    inline static const std::string TAG_DPI_X = "DpiX";
    inline static const std::string TAG_DPI_Y = "DpiY";

    virtual unsigned GetWidth() const = 0;
    virtual unsigned GetHeight() const = 0;
    virtual void SetSize(unsigned width, unsigned height) = 0;
    // Carries a width and height of its own beside GetWidth and GetHeight, with a separate setter,
    // so consider both when changing the size.
    virtual FrameInfo GetFrameInfo() const = 0;
    virtual void SetFrameInfo(const FrameInfo& info) = 0;
    // 0/1 when FFmpeg gave no valid rate: test for zero before inverting it, as boost::rational
    // throws on a zero denominator.
    virtual boost::rational<std::int64_t> GetFrameRate() const = 0;
    virtual void SetFrameRate(const boost::rational<std::int64_t>& rate) = 0;
    virtual PixFmt GetPixelFormat() const = 0;
    virtual void SetPixelFormat(PixFmt format) = 0;
    virtual int GetColorDepth() const = 0;
    virtual void SetColorDepth(int depth) = 0;
    virtual bool GetAlphaFlag() const = 0;
    virtual void SetAlphaFlag(bool alpha) = 0;
    // Members may be 2 (unspecified); ValidateColorSpace fills those in.
    virtual ColorSpace GetColorSpace() const = 0;
    virtual void SetColorSpace(const ColorSpace& colorSpace) = 0;
    // Still-image decoding sends one packet only, so setting this on a motion stream would cut it
    // short.
    virtual bool GetImageFlag() const = 0;
    virtual void SetImageFlag(bool image) = 0;
    // Holds no field order: a bottom-field-first stream converted back to FFmpeg parameters comes
    // out as AV_FIELD_TT.
    virtual bool GetInterlaceFlag() const = 0;
    virtual void SetInterlaceFlag(bool interlaced) = 0;
    // Ask this before GetProfile, as the interface names no profile number that means absent.
    virtual bool ExistsProfile() const = 0;
    virtual int GetProfile() const = 0;
    virtual void SetProfile(int profile) = 0;
    virtual bool IsGrid() const = 0;
    virtual void SetGrid(bool grid) = 0;

    boost::intrusive_ptr<IFormatCodecVideo> Clone() const;
};

class KORVEL_API IFormatCodecAudio : public IFormatCodec {
public:
    inline static const std::string CODEC_ID_AAC = "aac";
    inline static const std::string CODEC_ID_MP3 = "mp3";

    virtual SampleInfo GetSampleInfo() const = 0;
    virtual void SetSampleInfo(const SampleInfo& info) = 0;
    // Samples per codec frame; 0 when unknown.
    virtual std::int32_t GetFrameSize() const = 0;
    virtual void SetFrameSize(std::int32_t samples) = 0;

    boost::intrusive_ptr<IFormatCodecAudio> Clone() const;
};

class KORVEL_API IFormatCodecSubtitle : public IFormatCodec {
public:
    // Its text is FFmpeg's option key for the subtitle charset.
    inline static const std::string TAG_CHARSET_ENCODING = "sub_charenc";
    inline static const std::string NATIVE_CHARSET_ENCODING = "UTF-8";

    // Empty when the charset is not known.
    virtual std::string GetCharsetEncoding() const = 0;
    virtual void SetCharsetEncoding(const std::string& charset) = 0;
    virtual boost::rational<std::int64_t> GetStreamTimebase() const = 0;
    virtual void SetStreamTimebase(const boost::rational<std::int64_t>& timebase) = 0;
    // Presence is asked per dimension although SetDVBSize sets both, so check each before reading
    // it.
    virtual bool ExistsDVBWidth() const = 0;
    virtual bool ExistsDVBHeight() const = 0;
    virtual std::uint32_t GetDVBWidth() const = 0;
    virtual std::uint32_t GetDVBHeight() const = 0;
    virtual void SetDVBSize(std::uint32_t width, std::uint32_t height) = 0;

    boost::intrusive_ptr<IFormatCodecSubtitle> Clone() const;
};

} // namespace Korvel::Conf
