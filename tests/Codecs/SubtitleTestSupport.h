/*
 * Supplies what subtitle decoder tests need around the engine: a subclass that opens up its
 * inherited state, builders for a format and for packets, and a reader for ffprobe output. A test
 * can build a format and packets here and hold the decoder's results against ffprobe's values for
 * the same file. BytesPacket stores its times unscaled, so they have to be in the time base given
 * to SubtitleFormat.
 */
#pragma once

#include "Support/ExternalTools.h"

#include <Proc/Codecs/Quodrin/DecoderFFSubtitle.h>

#include <Korvel/Conf/FormatCodecFactory.h>
#include <Korvel/Core/RefCountedObject.h>
#include <Korvel/Media/DataFactories.h>
#include <Korvel/Proc/ImplNames.h>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace QuodrinTest {

// The engine with its bookkeeping readable.
class InspectableSubtitleEngine final : public Korvel::Proc::Codec::DecoderFFMPEGSubtitle {
public:
    InspectableSubtitleEngine() : DecoderFFMPEGSubtitle(nullptr) {}
    std::int64_t LastEndTime() const { return m_lastEndTime; }
    std::uint32_t DVBWidth() const { return m_dvbWidth; }
    std::uint32_t DVBHeight() const { return m_dvbHeight; }
    // Dereferences the held pointer unchecked, so call this only while the engine has a codec
    // context.
    const AVCodecContext& Context() const { return *m_context.Get(); }
    AVDictionary* Options() const { return m_options.Get(); }
};

inline boost::intrusive_ptr<Korvel::Conf::IFormatCodecSubtitle> SubtitleFormat(const std::string& codecId,
                                                                               std::int64_t timeBaseDen = 1000)
{
    auto format = Korvel::Conf::CreateFormatCodecSubtitle();
    format->SetCodecID(codecId);
    // One tick is 1/timeBaseDen seconds: with the default 1000 a pts of 1500 means 1.5 s, with
    // 90000 the same moment is 135000.
    format->SetStreamTimebase({1, timeBaseDen});
    return format;
}

// A packet of the given bytes with pts and duration in the stream's time base; the packet
// object's own time stamp is objectTimeStamp, pts when not given.
inline boost::intrusive_ptr<Korvel::Proc::IDataPacket> BytesPacket(const std::string& bytes, std::int64_t pts,
                                                                   std::int64_t duration,
                                                                   std::optional<std::int64_t> objectTimeStamp = {})
{
    AVPacket* packet = av_packet_alloc();
    // av_new_packet allocates the payload plus FFmpeg's zeroed padding. When it fails, the empty
    // packet still has to be freed, and the caller gets null.
    if (av_new_packet(packet, static_cast<int>(bytes.size())) < 0) {
        av_packet_free(&packet);
        return nullptr;
    }
    std::memcpy(packet->data, bytes.data(), bytes.size());
    packet->pts = pts;
    packet->dts = pts;
    packet->duration = duration;
    packet->flags = AV_PKT_FLAG_KEY;
    // An explicit 0 counts as given; only an absent value falls back to pts.
    const std::int64_t timeStamp = objectTimeStamp.value_or(pts);
    return Korvel::Media::DataPacketFF::Create(packet, Korvel::MediaType::Subtitle, timeStamp, timeStamp, duration);
}

// --- ffprobe, the source of the expected values --------------------------------------------

using ProbeEntries = std::map<std::string, std::string>;

// ffprobe's compact lines (key=value|key=value...) for the first subtitle stream.
inline std::vector<ProbeEntries> ProbeSubtitles(const std::string& path, const std::string& what)
{
    // The single quotes keep a path with spaces in one shell argument, and p=0 drops the section
    // name, so that a line starts directly with its first key.
    const std::string output = RunCommand(std::string("'") + QUODRIN_FFPROBE +
                                          "' -v error -select_streams s:0 " + what + " -of compact=p=0 '" + path + "'");
    std::vector<ProbeEntries> lines;
    std::istringstream text(output);
    std::string line;
    while (std::getline(text, line)) {
        ProbeEntries entries;
        std::istringstream fields(line);
        std::string field;
        while (std::getline(fields, field, '|')) {
            // Splits at the first equals sign, so a=b=c gives key a with value b=c. Fields without
            // one are skipped, and a repeated key keeps its first value.
            if (const auto equals = field.find('='); equals != std::string::npos) {
                entries.emplace(field.substr(0, equals), field.substr(equals + 1));
            }
        }
        if (!entries.empty()) {
            lines.push_back(std::move(entries));
        }
    }
    return lines;
}

// The value as a number; nullopt for N/A or a missing key.
inline std::optional<std::int64_t> ProbeNumber(const ProbeEntries& entries, const std::string& key)
{
    const auto found = entries.find(key);
    if (found == entries.end() || found->second == "N/A") {
        return std::nullopt;
    }
    // stoll throws on text without leading digits and stops at the first other character, so 12.5
    // gives 12.
    return std::stoll(found->second);
}

} // namespace QuodrinTest
