/*
 * Maps a codec ID to a factory for its decoder helper. H265 is the one codec with an entry; a null
 * format or another codec gives null, and callers then work without a helper.
 */
#include <Proc/Codecs/Quodrin/DecoderHelperVideo.h>
#include <Proc/Codecs/Quodrin/HEVCDecoderHelper.h>

#include <functional>
#include <string>
#include <unordered_map>

namespace Korvel::Proc::Codec {
namespace {

const std::unordered_map<std::string, std::function<DecoderHelperVideo*()>> DecoderHelperTable = {
    {Conf::IFormatCodecVideo::CODEC_ID_H265, [] { return new HEVCDecoderHelper(); }},
};

} // namespace

boost::intrusive_ptr<DecoderHelperVideo> CreateDecoderHelper(const boost::intrusive_ptr<const Conf::IFormatCodecVideo>& format)
{
    if (!format) {
        return nullptr;
    }
    const auto found = DecoderHelperTable.find(format->GetCodecID());
    if (found == DecoderHelperTable.end()) {
        return nullptr;
    }
    // The intrusive pointer takes the first reference to the new object.
    return boost::intrusive_ptr<DecoderHelperVideo>(found->second());
}

} // namespace Korvel::Proc::Codec
