/*
 * Narrows lists of Korvel pixel formats to what swscale can read or write, and asks FFmpeg which
 * entry of a list suits a source format best. Both work on FFmpeg's enum and return Korvel's.
 */
#include <Korvel/FF/PixelFormatSelection.h>
#include <Korvel/FF/PixelFormats.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>

namespace Korvel::FF {

std::vector<PixFmt> FilterPixelFormatsForSwScaling(std::vector<PixFmt> list, bool asInput, bool asOutput)
{
    // A format without an FFmpeg counterpart is dropped even when neither direction is asked for.
    const auto unusable = [asInput, asOutput](PixFmt format) {
        const AVPixelFormat ffmpeg = PixelFormatToFFMPEG(format);
        return ffmpeg == AV_PIX_FMT_NONE || (asInput && sws_isSupportedInput(ffmpeg) == 0) ||
               (asOutput && sws_isSupportedOutput(ffmpeg) == 0);
    };
    list.erase(std::remove_if(list.begin(), list.end(), unusable), list.end());
    return list;
}

PixFmt FindBestPixelFormatOfList(const std::vector<PixFmt>& list, AVPixelFormat source, bool hasAlpha, int* loss)
{
    std::vector<AVPixelFormat> candidates;
    // One extra place for the terminator added below.
    candidates.reserve(list.size() + 1);
    for (const PixFmt format : list) {
        const AVPixelFormat ffmpeg = PixelFormatToFFMPEG(format);
        if (ffmpeg != AV_PIX_FMT_NONE) {
            candidates.push_back(ffmpeg);
        }
    }
    // The loss is reported as 0 here too, so a caller has to test for Unsupported and not judge by
    // the loss.
    if (candidates.empty() || av_pix_fmt_desc_get(source) == nullptr) {
        if (loss != nullptr) {
            *loss = 0;
        }
        return PixFmt::Unsupported;
    }
    // FFmpeg reads the list up to AV_PIX_FMT_NONE, not by a length.
    candidates.push_back(AV_PIX_FMT_NONE);
    int chosenLoss = 0;
    const AVPixelFormat best =
        avcodec_find_best_pix_fmt_of_list(candidates.data(), source, hasAlpha ? 1 : 0, &chosenLoss);
    if (loss != nullptr) {
        *loss = chosenLoss;
    }
    const PixFmt host = PixelFormatKorvelFromFFMPEGSafe(best);
    return host == PixFmt::None ? PixFmt::Unsupported : host;
}

} // namespace Korvel::FF
