#pragma once

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
}

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

// Pictures of one format and size from a pool of reference-counted buffers, as FFmpeg's own
// frame pools give them: a buffer goes back to the pool when the last frame that references it is
// freed, also after the pool itself is gone. Each picture is laid out as av_frame_get_buffer lays
// it out (the same line sizes and plane offsets), so what is written into it does not depend on
// where it came from.
namespace Korvel::Proc {

class FramePool {
public:
    // Gives the frame, whose format, width and height are set and which holds no picture yet, a
    // writable picture; false when one can't be had (the frame is left without a picture).
    bool GetBuffer(AVFrame& frame)
    {
        if (!m_pool || frame.format != m_format || frame.width != m_width || frame.height != m_height) {
            if (!Rebuild(frame)) {
                return false;
            }
        }
        AVBufferRef* buffer = av_buffer_pool_get(m_pool.get());
        if (buffer == nullptr) {
            return false;
        }
        frame.buf[0] = buffer;
        for (std::size_t plane = 0; plane < m_offsets.size(); ++plane) {
            frame.data[plane] = m_linesizes[plane] != 0 ? buffer->data + m_offsets[plane] : nullptr;
            frame.linesize[plane] = m_linesizes[plane];
        }
        frame.extended_data = frame.data;
        return true;
    }

private:
    struct PoolDeleter {
        void operator()(AVBufferPool* pool) const noexcept { av_buffer_pool_uninit(&pool); }
    };

    // Takes the layout from one picture that av_frame_get_buffer makes. Its planes start at
    // offsets aligned from the start of an av_malloc'ed buffer, and pool buffers are av_malloc'ed
    // too, so the same offsets hold in every pool buffer.
    bool Rebuild(const AVFrame& shape)
    {
        m_pool.reset();
        AVFrame* probe = av_frame_alloc();
        if (probe == nullptr) {
            return false;
        }
        probe->format = shape.format;
        probe->width = shape.width;
        probe->height = shape.height;
        bool laidOut = av_frame_get_buffer(probe, 0) >= 0 && probe->buf[0] != nullptr && probe->buf[1] == nullptr;
        if (laidOut) {
            const std::uint8_t* start = probe->buf[0]->data;
            for (std::size_t plane = 0; plane < m_offsets.size(); ++plane) {
                m_linesizes[plane] = probe->data[plane] != nullptr ? probe->linesize[plane] : 0;
                m_offsets[plane] = probe->data[plane] != nullptr ? probe->data[plane] - start : 0;
            }
            m_pool.reset(av_buffer_pool_init(probe->buf[0]->size, nullptr));
            laidOut = m_pool != nullptr;
        }
        av_frame_free(&probe);
        if (!laidOut) {
            m_pool.reset();
            return false;
        }
        m_format = shape.format;
        m_width = shape.width;
        m_height = shape.height;
        return true;
    }

    std::unique_ptr<AVBufferPool, PoolDeleter> m_pool;
    int m_format = -1;
    int m_width = 0;
    int m_height = 0;
    std::array<int, 4> m_linesizes{};
    std::array<std::ptrdiff_t, 4> m_offsets{};
};

} // namespace Korvel::Proc
