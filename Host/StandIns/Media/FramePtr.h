/*
 * Gives an AVFrame one owner that drops its buffer references and frees it on destruction.
 */
#pragma once

extern "C" {
#include <libavutil/frame.h>
}

#include <memory>

namespace Korvel::Media {

struct FrameDeleter {
    void operator()(AVFrame* frame) const noexcept { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

} // namespace Korvel::Media
