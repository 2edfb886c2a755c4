#pragma once

#include <Proc/Wrappers/SafeTypes.h>

#include <Korvel/Exceptions/ProcExceptions.h>
#include <Korvel/Exceptions/Raise.h>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

// The scaler and pixel-format converter over libswscale, with the parameters it was built from.
namespace Korvel::Proc {

inline constexpr const char* kSafeSwsContextSource = "Proc/Wrappers/SafeSwsContext";

inline const AVFrame& GetAVFrameRef(const AVFrame* frame)
{
    if (frame == nullptr) {
        RaiseException<ProcException>(KORVEL_SOURCE_LOCATION(kSafeSwsContextSource), "AVFrame pointer is null");
    }
    return *frame;
}

// The range libswscale assumes for a format when it is told none: full for RGB, palette, grey and
// the yuvj formats, limited for other YUV.
inline AVColorRange DefaultColorRange(AVPixelFormat format)
{
    const AVPixFmtDescriptor* description = av_pix_fmt_desc_get(format);
    if (description == nullptr) {
        return AVCOL_RANGE_UNSPECIFIED;
    }
    const bool rgbOrPalette = (description->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) != 0;
    const bool grey = !rgbOrPalette && description->nb_components <= 2;
    const bool jpeg = format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_YUVJ422P ||
                      format == AV_PIX_FMT_YUVJ444P || format == AV_PIX_FMT_YUVJ440P || format == AV_PIX_FMT_YUVJ411P;
    return rgbOrPalette || grey || jpeg ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
}

// A frame's own range when it names one, else the format's default.
inline AVColorRange SourceColorRange(AVPixelFormat format, AVColorRange range)
{
    return range == AVCOL_RANGE_MPEG || range == AVCOL_RANGE_JPEG ? range : DefaultColorRange(format);
}

// What a conversion into the format produces: YUV and grey keep the source's range, RGB is full.
inline AVColorRange ConvertedColorRange(AVColorRange sourceRange, AVPixelFormat destination)
{
    const AVPixFmtDescriptor* description = av_pix_fmt_desc_get(destination);
    if (description != nullptr && (description->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) != 0) {
        return AVCOL_RANGE_JPEG;
    }
    return sourceRange;
}

// One side of a conversion. The format is always FFmpeg's: host formats are converted before
// they get here. An unspecified range stands for the format's default.
struct SwsFrameParams {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t format = AV_PIX_FMT_NONE;
    std::int32_t colorMatrix = AVCOL_SPC_UNSPECIFIED;
    std::int32_t colorRange = AVCOL_RANGE_UNSPECIFIED;
    std::uint64_t word = 0;

    SwsFrameParams() = default;
    SwsFrameParams(std::int32_t width_, std::int32_t height_, AVPixelFormat format_, AVColorSpace colorMatrix_,
                   std::uint64_t word_)
        : width(width_), height(height_), format(format_), colorMatrix(colorMatrix_), word(word_)
    {
    }
    SwsFrameParams(std::int32_t width_, std::int32_t height_, AVPixelFormat format_, AVColorSpace colorMatrix_,
                   AVColorRange colorRange_, std::uint64_t word_)
        : width(width_), height(height_), format(format_), colorMatrix(colorMatrix_), colorRange(colorRange_),
          word(word_)
    {
    }
    SwsFrameParams(const AVFrame& frame, std::uint64_t word_)
        : SwsFrameParams(frame.width, frame.height, static_cast<AVPixelFormat>(frame.format), frame.colorspace,
                         frame.color_range, word_)
    {
    }
    explicit SwsFrameParams(const SafeFrame& frame) : SwsFrameParams(GetAVFrameRef(frame.Get()), 0) {}

    bool operator==(const SwsFrameParams&) const = default;
};

struct SwsCtxParams {
    SwsFrameParams source;
    SwsFrameParams destination;
    std::int32_t flags = 0;
    std::optional<std::pair<double, double>> extra;

    // Equal sizes need no interpolation: the flags become SWS_POINT.
    SwsCtxParams(const SwsFrameParams& source_, const SwsFrameParams& destination_, std::int32_t flags_,
                 std::optional<std::pair<double, double>> extra_)
        : source(source_), destination(destination_),
          flags(source_.width == destination_.width && source_.height == destination_.height ? SWS_POINT : flags_)
    {
        if (extra_) {
            extra.emplace(*extra_);
        }
    }
    // Copies read the extra parameters only when they are there: the default copy of an empty
    // optional reads its unset storage, which GCC reports at -O2.
    SwsCtxParams(const SwsCtxParams& other)
        : source(other.source), destination(other.destination), flags(other.flags)
    {
        if (other.extra) {
            extra.emplace(*other.extra);
        }
    }
    SwsCtxParams& operator=(const SwsCtxParams& other)
    {
        source = other.source;
        destination = other.destination;
        flags = other.flags;
        extra.reset();
        if (other.extra) {
            extra.emplace(*other.extra);
        }
        return *this;
    }

    // A NaN among the extra parameters is never equal.
    bool operator==(const SwsCtxParams&) const = default;
};

struct SwsSource {
    std::array<const std::uint8_t*, 4> data{};
    std::array<int, 4> linesize{};

    explicit SwsSource(const AVFrame& frame)
    {
        for (std::size_t i = 0; i < data.size(); ++i) {
            data[i] = frame.data[i];
            linesize[i] = frame.linesize[i];
        }
    }
};

struct SwsDestination {
    std::array<std::uint8_t*, 4> data{};
    std::array<int, 4> linesize{};

    explicit SwsDestination(const AVFrame& frame)
    {
        for (std::size_t i = 0; i < data.size(); ++i) {
            data[i] = frame.data[i];
            linesize[i] = frame.linesize[i];
        }
    }
};

class SafeSwsContext {
public:
    SafeSwsContext() noexcept = default;
    // Holds no scaler when libswscale can't convert between the two sides.
    explicit SafeSwsContext(const SwsCtxParams& params) : m_params(params)
    {
        const SwsFrameParams& src = params.source;
        const SwsFrameParams& dst = params.destination;
        if (src.width <= 0 || src.height <= 0 || dst.width <= 0 || dst.height <= 0 ||
            sws_isSupportedInput(static_cast<AVPixelFormat>(src.format)) == 0 ||
            sws_isSupportedOutput(static_cast<AVPixelFormat>(dst.format)) == 0) {
            return;
        }
        // The ranges go in before the scaler is initialised: libswscale picks its conversion
        // routines by them.
        SwsContext* context = sws_alloc_context();
        if (context == nullptr) {
            return;
        }
        const int sourceFull = IsFull(src) ? 1 : 0;
        const int destinationFull = IsFull(dst) ? 1 : 0;
        bool configured = av_opt_set_int(context, "srcw", src.width, 0) >= 0 &&
                          av_opt_set_int(context, "srch", src.height, 0) >= 0 &&
                          av_opt_set_int(context, "src_format", src.format, 0) >= 0 &&
                          av_opt_set_int(context, "dstw", dst.width, 0) >= 0 &&
                          av_opt_set_int(context, "dsth", dst.height, 0) >= 0 &&
                          av_opt_set_int(context, "dst_format", dst.format, 0) >= 0 &&
                          av_opt_set_int(context, "sws_flags", params.flags, 0) >= 0 &&
                          av_opt_set_int(context, "src_range", sourceFull, 0) >= 0 &&
                          av_opt_set_int(context, "dst_range", destinationFull, 0) >= 0;
        if (configured && params.extra) {
            configured = av_opt_set_double(context, "param0", params.extra->first, 0) >= 0 &&
                         av_opt_set_double(context, "param1", params.extra->second, 0) >= 0;
        }
        if (!configured || sws_init_context(context, nullptr, nullptr) < 0) {
            sws_freeContext(context);
            return;
        }
        m_context = context;
        ApplyColorMatrices(sourceFull, destinationFull);
    }
    SafeSwsContext(const SafeSwsContext&) = delete;
    SafeSwsContext& operator=(const SafeSwsContext&) = delete;
    ~SafeSwsContext() { Reset(); }

    void Swap(SafeSwsContext& other) noexcept
    {
        std::swap(m_context, other.m_context);
        std::swap(m_params, other.m_params);
    }

    void Reset() noexcept
    {
        sws_freeContext(m_context);
        m_context = nullptr;
        m_params.reset();
    }

    bool HasScaler() const noexcept { return m_context != nullptr; }
    // The parameters of the scaler held; empty when there is none.
    const std::optional<SwsCtxParams>& GetParams() const noexcept { return m_params; }
    bool IsBuiltFor(const SwsCtxParams& params) const { return m_context != nullptr && m_params == params; }

    // The height of the slice written, or a negative FFmpeg error code.
    int Scale(const SwsSource& source, int firstRow, int rowCount, const SwsDestination& destination) const
    {
        if (m_context == nullptr) {
            return AVERROR(EINVAL);
        }
        return sws_scale(m_context, source.data.data(), source.linesize.data(), firstRow, rowCount,
                         destination.data.data(), destination.linesize.data());
    }

    // The scaler itself, to tell one built scaler from another.
    const SwsContext* Get() const noexcept { return m_context; }

private:
    static bool IsFull(const SwsFrameParams& side)
    {
        const auto format = static_cast<AVPixelFormat>(side.format);
        return SourceColorRange(format, static_cast<AVColorRange>(side.colorRange)) == AVCOL_RANGE_JPEG;
    }

    // The source's matrix is used on both sides, unless the destination names its own.
    void ApplyColorMatrices(int sourceFull, int destinationFull)
    {
        const std::int32_t source = m_params->source.colorMatrix;
        const std::int32_t destination = m_params->destination.colorMatrix;
        if (source == AVCOL_SPC_UNSPECIFIED && destination == AVCOL_SPC_UNSPECIFIED) {
            return;
        }
        const int sourceMatrix = source == AVCOL_SPC_UNSPECIFIED ? destination : source;
        const int destinationMatrix = destination == AVCOL_SPC_UNSPECIFIED ? source : destination;
        sws_setColorspaceDetails(m_context, sws_getCoefficients(sourceMatrix), sourceFull,
                                 sws_getCoefficients(destinationMatrix), destinationFull, 0, 1 << 16, 1 << 16);
    }

    SwsContext* m_context = nullptr;
    std::optional<SwsCtxParams> m_params;
};

} // namespace Korvel::Proc
