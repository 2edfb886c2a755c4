/*
 * Deinterlaces video with an FFmpeg graph of buffer source, yadif and buffer sink. Process builds
 * the graph for the first frame, and again when the shape of the input changes, then pushes one
 * picture and tries to pull one. yadif needs the following frame before it can finish one, so
 * output runs a frame behind and the first call after a build gives none. The times of the inputs
 * wait in m_times until their pictures come out. ResetEffect discards the graph together with the
 * frames inside it.
 */
#include "Media/FFmpegOwners.h"

#include <Korvel/Conf/FrameInfo.h>
#include <Korvel/Core/RefCountedObject.h>
#include <Korvel/Exceptions/ProcExceptions.h>
#include <Korvel/Exceptions/Raise.h>
#include <Korvel/Media/DataFactories.h>
#include <Korvel/Proc/VideoEffectsStandIn.h>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <fmt/format.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>

namespace Korvel::Proc::StandIns {
namespace {

constexpr const char* kSourceFile = "Proc/Deinterlacer";

// Freeing a graph also frees its filter contexts, which is why the source and the sink are kept as
// plain pointers.
struct GraphDeleter {
    void operator()(AVFilterGraph* graph) const noexcept { avfilter_graph_free(&graph); }
};
using GraphPtr = std::unique_ptr<AVFilterGraph, GraphDeleter>;

[[noreturn]] void RaiseFilterError(const std::string& what, int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    // Writes a generic text even for a code it does not know, so the message is never empty.
    av_strerror(code, text, sizeof(text));
    RaiseException<FilterException>(KORVEL_SOURCE_LOCATION(kSourceFile), fmt::format("Deinterlacer: {}: {}", what, text));
}

// What the filter graph is configured for; another shape needs another graph.
struct InputShape {
    int width = 0;
    int height = 0;
    // No valid pixel format is negative, so a default shape does not match a real picture.
    int format = -1;
    AVRational pixelAspect{0, 1};
    AVColorSpace colorSpace = AVCOL_SPC_UNSPECIFIED;
    AVColorRange colorRange = AVCOL_RANGE_UNSPECIFIED;

    static InputShape Of(const AVFrame& frame)
    {
        return {frame.width, frame.height, frame.format, frame.sample_aspect_ratio, frame.colorspace, frame.color_range};
    }
    bool operator==(const InputShape& other) const
    {
        // The aspect is compared by value, so 2:2 and 1:1 do not force a new graph.
        return width == other.width && height == other.height && format == other.format &&
               av_cmp_q(pixelAspect, other.pixelAspect) == 0 && colorSpace == other.colorSpace &&
               colorRange == other.colorRange;
    }
};

class Deinterlacer : public IOneInputEffectVideo {
public:
    void ResetEffect() override
    {
        m_graph.reset();
        m_source = nullptr;
        m_sink = nullptr;
        // Each entry belongs to a frame inside the graph; left behind, it would be given to a
        // later picture.
        m_times.clear();
    }

    void Process(boost::intrusive_ptr<IDataVideo>& data) override
    {
        if (!data) {
            return;
        }
        const AVFrame* picture = data->GetAVFrame();
        if (picture == nullptr || picture->data[0] == nullptr) {
            RaiseException<FilterException>(KORVEL_SOURCE_LOCATION(kSourceFile), "Deinterlacer: frame without picture");
        }
        const InputShape shape = InputShape::Of(*picture);
        if (!m_graph || !(shape == m_shape)) {
            // Frames held by a graph of the previous shape are lost with it.
            ResetEffect();
            Build(shape);
        }
        // The clone shares the picture buffers but has its own fields, so setting pts leaves the
        // caller's frame unchanged.
        Media::FramePtr input(av_frame_clone(picture));
        if (!input) {
            RaiseMemoryException(KORVEL_SOURCE_LOCATION(kSourceFile), "Unable to reference frame", sizeof(AVFrame));
        }
        // The graph sees a plain frame counter, so missing or jumping stream times cannot disturb
        // it. The counter runs on across rebuilds.
        input->pts = m_nextPts++;
        // With no flags set, the source takes over the reference and leaves input as an empty
        // frame.
        if (const int result = av_buffersrc_add_frame_flags(m_source, input.get(), 0); result < 0) {
            RaiseFilterError("cannot take the frame", result);
        }
        // Stored only once the source has accepted the frame, so a failed push leaves no entry
        // without a picture.
        m_times.emplace_back(data->GetTimeStamp(), data->GetDuration());

        Media::FramePtr output(av_frame_alloc());
        if (!output) {
            RaiseMemoryException(KORVEL_SOURCE_LOCATION(kSourceFile), "Unable to allocate memory for AVFrame struct",
                                 sizeof(AVFrame));
        }
        const int result = av_buffersink_get_frame(m_sink, output.get());
        if (result == AVERROR(EAGAIN)) {
            // The picture stays in the graph and the caller gets null, which means no output yet
            // and not an error.
            data.reset();
            return;
        }
        if (result < 0) {
            RaiseFilterError("cannot give a frame", result);
        }
        // The picture is progressive now; leftover flags would make later steps treat it as
        // interlaced.
        output->flags &= ~(AV_FRAME_FLAG_INTERLACED | AV_FRAME_FLAG_TOP_FIELD_FIRST);
        // There is one output per input, in the same order, so the oldest times belong to this
        // picture. With inputs at 0 and 40000, the first call gives null and the second gives the
        // first picture, stamped 0.
        const auto [timeStamp, duration] = m_times.front();
        m_times.pop_front();
        // A numerator of 0 means an unknown aspect, which is taken as square pixels.
        const AVRational aspect = output->sample_aspect_ratio.num > 0 ? output->sample_aspect_ratio : AVRational{1, 1};
        data = Media::DataVideoFF::Create(*output, Conf::FrameInfo{output->width, output->height, {aspect.num, aspect.den}});
        data->SetTimeStamp(timeStamp);
        data->SetDuration(duration);
    }

private:
    void Build(const InputShape& shape)
    {
        // Owned locally until the graph is fully configured, so an error raised on the way frees
        // it and leaves the members unset.
        GraphPtr graph(avfilter_graph_alloc());
        if (!graph) {
            RaiseMemoryException(KORVEL_SOURCE_LOCATION(kSourceFile), "Unable to allocate filter graph",
                                 sizeof(AVFilterGraph));
        }
        graph->nb_threads = 1;
        // Only allocates the filter; its parameters have to be set before avfilter_init_str
        // initialises it.
        AVFilterContext* source = avfilter_graph_alloc_filter(graph.get(), avfilter_get_by_name("buffer"), "in");
        if (source == nullptr) {
            RaiseFilterError("no buffer source", AVERROR(ENOMEM));
        }
        AVBufferSrcParameters* parameters = av_buffersrc_parameters_alloc();
        if (parameters == nullptr) {
            RaiseFilterError("no buffer source parameters", AVERROR(ENOMEM));
        }
        parameters->format = shape.format;
        parameters->width = shape.width;
        parameters->height = shape.height;
        // A nominal value, since pts only counts frames and the real times travel outside the
        // graph.
        parameters->time_base = AVRational{1, 25};
        parameters->sample_aspect_ratio = shape.pixelAspect.num > 0 ? shape.pixelAspect : AVRational{1, 1};
        parameters->color_space = shape.colorSpace;
        parameters->color_range = shape.colorRange;
        int result = av_buffersrc_parameters_set(source, parameters);
        // The source has copied what it needs. Freeing before the check keeps the error path from
        // leaking the block.
        av_free(parameters);
        if (result < 0 || (result = avfilter_init_str(source, nullptr)) < 0) {
            RaiseFilterError(fmt::format("cannot describe a {}x{} frame of format {}", shape.width, shape.height,
                                         shape.format),
                             result);
        }
        AVFilterContext* yadif = nullptr;
        // send_frame gives one output per input, which the pairing with m_times depends on.
        // parity=auto takes the field order from the frame, and deint=all also filters frames that
        // are not marked as interlaced.
        result = avfilter_graph_create_filter(&yadif, avfilter_get_by_name("yadif"), "deinterlace",
                                              "mode=send_frame:parity=auto:deint=all", nullptr, graph.get());
        if (result < 0) {
            RaiseFilterError("no yadif", result);
        }
        AVFilterContext* sink = nullptr;
        result = avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr,
                                              graph.get());
        if (result < 0) {
            RaiseFilterError("no buffer sink", result);
        }
        if ((result = avfilter_link(source, 0, yadif, 0)) < 0 || (result = avfilter_link(yadif, 0, sink, 0)) < 0) {
            RaiseFilterError("cannot link the filters", result);
        }
        // Checks the links and negotiates formats, so a pixel format that yadif cannot handle may
        // show up only here.
        if ((result = avfilter_graph_config(graph.get(), nullptr)) < 0) {
            RaiseFilterError(fmt::format("cannot deinterlace a {}x{} frame of format {}", shape.width, shape.height,
                                         shape.format),
                             result);
        }
        m_graph = std::move(graph);
        m_source = source;
        m_sink = sink;
        m_shape = shape;
    }

    GraphPtr m_graph;
    // Owned by m_graph, as is m_sink; both are valid only while it is set.
    AVFilterContext* m_source = nullptr;
    AVFilterContext* m_sink = nullptr;
    InputShape m_shape;
    std::int64_t m_nextPts = 0;
    // Times of the inputs whose output has not come out yet, oldest first.
    std::deque<std::pair<std::int64_t, std::int64_t>> m_times;
};

} // namespace

boost::intrusive_ptr<IOneInputEffectVideo> CreateDeinterlacer()
{
    return new RefCounted<Deinterlacer>();
}

} // namespace Korvel::Proc::StandIns
