#pragma once

#include <Proc/Wrappers/SafeTypes.h>

#include <Korvel/Exceptions/ProcExceptions.h>
#include <Korvel/Exceptions/Raise.h>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/frame.h>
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

// One side of a conversion. The format is always FFmpeg's: host formats are converted before
// they get here.
struct SwsFrameParams {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t format = AV_PIX_FMT_NONE;
    std::int32_t colorMatrix = AVCOL_SPC_UNSPECIFIED;
    std::uint64_t word = 0;

    SwsFrameParams() = default;
    SwsFrameParams(std::int32_t width_, std::int32_t height_, AVPixelFormat format_, AVColorSpace colorMatrix_,
                   std::uint64_t word_)
        : width(width_), height(height_), format(format_), colorMatrix(colorMatrix_), word(word_)
    {
    }
    SwsFrameParams(const AVFrame& frame, std::uint64_t word_)
        : SwsFrameParams(frame.width, frame.height, static_cast<AVPixelFormat>(frame.format), frame.colorspace,
                         word_)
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
        std::array<double, 2> extra{};
        if (params.extra) {
            extra = {params.extra->first, params.extra->second};
        }
        m_context = sws_getContext(src.width, src.height, static_cast<AVPixelFormat>(src.format), dst.width,
                                   dst.height, static_cast<AVPixelFormat>(dst.format), params.flags, nullptr,
                                   nullptr, params.extra ? extra.data() : nullptr);
        if (m_context != nullptr) {
            ApplyColorMatrices();
        }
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

private:
    static bool IsFullRange(std::int32_t format)
    {
        const AVPixFmtDescriptor* description = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
        return description == nullptr || (description->flags & AV_PIX_FMT_FLAG_RGB) != 0 ||
               format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_YUVJ422P || format == AV_PIX_FMT_YUVJ444P ||
               format == AV_PIX_FMT_YUVJ440P || format == AV_PIX_FMT_YUVJ411P;
    }

    // The source's matrix is used on both sides, unless the destination names its own.
    void ApplyColorMatrices()
    {
        const std::int32_t source = m_params->source.colorMatrix;
        const std::int32_t destination = m_params->destination.colorMatrix;
        if (source == AVCOL_SPC_UNSPECIFIED && destination == AVCOL_SPC_UNSPECIFIED) {
            return;
        }
        const int sourceMatrix = source == AVCOL_SPC_UNSPECIFIED ? destination : source;
        const int destinationMatrix = destination == AVCOL_SPC_UNSPECIFIED ? source : destination;
        sws_setColorspaceDetails(m_context, sws_getCoefficients(sourceMatrix),
                                 IsFullRange(m_params->source.format) ? 1 : 0, sws_getCoefficients(destinationMatrix),
                                 IsFullRange(m_params->destination.format) ? 1 : 0, 0, 1 << 16, 1 << 16);
    }

    SwsContext* m_context = nullptr;
    std::optional<SwsCtxParams> m_params;
};

} // namespace Korvel::Proc
