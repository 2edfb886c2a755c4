/*
 * Picks an FFmpeg decoder for a codec and a named implementation. The FFMPEG, DIRECTX and NVDEC
 * names share one search for a software decoder, which HideDecoder can switch off per codec, while
 * FFMPEG_FDK hands out whatever SetFDKDecoder stored. Both settings are process-wide and may
 * change while other threads look decoders up, hence the atomic and the mutex.
 */
#include <Korvel/FF/CodecTables.h>
#include <Korvel/FF/FindDecoderStandIn.h>
#include <Korvel/Proc/ImplNames.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>

namespace Korvel::Proc {

namespace {

std::atomic<const AVCodec*> g_fdkDecoder{nullptr};

std::mutex g_hiddenMutex;
std::set<AVCodecID> g_hidden;

bool IsHidden(AVCodecID codecId)
{
    const std::lock_guard lock(g_hiddenMutex);
    return g_hidden.contains(codecId);
}

// Native decoders that decode only through a hardware accelerator; our build compiles in none.
bool DecodesOnlyWithHardware(const AVCodec& codec)
{
    return (codec.capabilities & AV_CODEC_CAP_HARDWARE) != 0 || std::strcmp(codec.name, "av1") == 0;
}

// Returns the first non-experimental match in FFmpeg's registration order. An experimental decoder
// is remembered and used only if the whole list holds nothing better.
const AVCodec* FindSoftwareDecoder(AVCodecID codecId)
{
    const AVCodec* fallback = nullptr;
    // av_codec_iterate keeps its position in here and needs it to start as null.
    void* iterator = nullptr;
    while (const AVCodec* codec = av_codec_iterate(&iterator)) {
        if (codec->id != codecId || av_codec_is_decoder(codec) == 0 || DecodesOnlyWithHardware(*codec)) {
            continue;
        }
        if ((codec->capabilities & AV_CODEC_CAP_EXPERIMENTAL) == 0) {
            return codec;
        }
        if (fallback == nullptr) {
            fallback = codec;
        }
    }
    return fallback;
}

} // namespace

const AVCodec* FindDecoder(AVCodecID codecId, const std::string& implName)
{
    if (codecId == AV_CODEC_ID_NONE) {
        return nullptr;
    }
    if (implName == ImplNames::FFMPEG || implName == ImplNames::DIRECTX || implName == ImplNames::NVDEC) {
        return IsHidden(codecId) ? nullptr : FindSoftwareDecoder(codecId);
    }
    // Null until SetFDKDecoder has been called; hiding AAC does not affect this path.
    if (implName == ImplNames::FFMPEG_FDK && codecId == AV_CODEC_ID_AAC) {
        return g_fdkDecoder.load();
    }
    return nullptr;
}

// Unknown text becomes AV_CODEC_ID_NONE, which the other overload answers with null.
const AVCodec* FindDecoder(const std::string& codecTextId, const std::string& implName)
{
    return FindDecoder(CodecIDFromTextID(codecTextId), implName);
}

namespace StandIns {

void SetFDKDecoder(const AVCodec* codec) { g_fdkDecoder.store(codec); }

void HideDecoder(AVCodecID codecId, bool hidden)
{
    const std::lock_guard lock(g_hiddenMutex);
    if (hidden) {
        g_hidden.insert(codecId);
    } else {
        g_hidden.erase(codecId);
    }
}

} // namespace StandIns

} // namespace Korvel::Proc
