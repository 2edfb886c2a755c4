/*
 * Translates between FFmpeg codec IDs and text IDs, using tables built from FFmpeg's own
 * descriptor list. The tables are function-local statics, filled on first use and constant
 * afterwards, so they are read without a lock. A small mutex-guarded map of overrides lies over
 * the ID-to-text direction and is changed at run time through SetCodecTextID.
 */
#include <Korvel/Conf/FormatCodec.h>
#include <Korvel/FF/CodecTablesStandIn.h>

extern "C" {
#include <libavcodec/codec_desc.h>
}

#include <mutex>
#include <unordered_map>

namespace Korvel {
namespace {

using CodecsMap = std::map<AVCodecID, std::string>;

// AVMEDIA_TYPE_UNKNOWN works as a wildcard here and takes in descriptors of every media type.
CodecsMap MakeCodecsMap(AVMediaType type)
{
    CodecsMap codecs;
    for (const AVCodecDescriptor* descriptor = avcodec_descriptor_next(nullptr); descriptor != nullptr;
         descriptor = avcodec_descriptor_next(descriptor)) {
        if (type == AVMEDIA_TYPE_UNKNOWN || descriptor->type == type) {
            codecs.emplace(descriptor->id, descriptor->name);
        }
    }
    return codecs;
}

const CodecsMap& GetAllCodecsMap()
{
    static const CodecsMap codecs = MakeCodecsMap(AVMEDIA_TYPE_UNKNOWN);
    return codecs;
}

const std::unordered_map<std::string, AVCodecID>& GetTextIDMap()
{
    static const std::unordered_map<std::string, AVCodecID> ids = [] {
        std::unordered_map<std::string, AVCodecID> result;
        for (const auto& [id, name] : GetAllCodecsMap()) {
            // emplace keeps the first entry for a name, and the source map is ordered by ID, so a
            // name shared by two codecs would resolve to the lower ID.
            result.emplace(name, id);
        }
        return result;
    }();
    return ids;
}

std::mutex g_textOverridesMutex;
// Node-based, so that a text handed out stays where it is until its override goes.
std::map<AVCodecID, std::string> g_textOverrides;

} // namespace

const std::map<AVCodecID, std::string>& GetFFVideoCodecsMap()
{
    static const CodecsMap codecs = MakeCodecsMap(AVMEDIA_TYPE_VIDEO);
    return codecs;
}

const std::map<AVCodecID, std::string>& GetFFAudioCodecsMap()
{
    static const CodecsMap codecs = MakeCodecsMap(AVMEDIA_TYPE_AUDIO);
    return codecs;
}

const std::map<AVCodecID, std::string>& GetFFSubtitleCodecsMap()
{
    static const CodecsMap codecs = MakeCodecsMap(AVMEDIA_TYPE_SUBTITLE);
    return codecs;
}

// An override wins over FFmpeg's name, and an ID found in neither gives CODEC_ID_NONE. The
// reference to an override is used after the lock is gone, so a caller must not hold it across a
// SetCodecTextID call for the same codec.
const std::string& CodecIDToTextID(AVCodecID codecId)
{
    {
        const std::lock_guard lock(g_textOverridesMutex);
        if (const auto overridden = g_textOverrides.find(codecId); overridden != g_textOverrides.end()) {
            return overridden->second;
        }
    }
    const CodecsMap& codecs = GetAllCodecsMap();
    const auto found = codecs.find(codecId);
    return found != codecs.end() ? found->second : Conf::IFormatCodec::CODEC_ID_NONE;
}

// Looks only at FFmpeg's names, not at the overrides; unknown text gives AV_CODEC_ID_NONE.
AVCodecID CodecIDFromTextID(const std::string& textId)
{
    const auto& ids = GetTextIDMap();
    const auto found = ids.find(textId);
    return found != ids.end() ? found->second : AV_CODEC_ID_NONE;
}

namespace FF::StandIns {

// An empty optional removes the override, which brings FFmpeg's own name back.
void SetCodecTextID(AVCodecID codecId, std::optional<std::string> textId)
{
    const std::lock_guard lock(g_textOverridesMutex);
    if (textId) {
        g_textOverrides.insert_or_assign(codecId, std::move(*textId));
    } else {
        g_textOverrides.erase(codecId);
    }
}

} // namespace FF::StandIns

} // namespace Korvel
