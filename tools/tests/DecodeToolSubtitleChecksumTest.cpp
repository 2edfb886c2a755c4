// The tool's subtitle checksums against a direct libavcodec decode of the same packets, for the
// fixtures whose subtitles the engine hands on as the decoder made them (text, PGS, HD DVB).

#include "ToolRunner.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/md5.h>
}

#include <array>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace QuodrinToolTest;

// MD5 of zero bytes (RFC 1321, appendix A.5).
constexpr const char* kMd5OfNothing = "d41d8cd98f00b204e9800998ecf8427e";

struct DirectSubtitle {
    unsigned rects = 0;
    std::string md5;
};

// The checksum the tool documents: per rectangle its bitmap rows (width bytes each), its palette
// (four bytes per colour), its text and its ASS line.
std::string Md5Of(const AVSubtitle& subtitle)
{
    const std::unique_ptr<AVMD5, void (*)(void*)> md5(av_md5_alloc(), av_free);
    av_md5_init(md5.get());
    for (unsigned index = 0; index < subtitle.num_rects; ++index) {
        const AVSubtitleRect& rect = *subtitle.rects[index];
        for (int row = 0; rect.data[0] != nullptr && row < rect.h; ++row) {
            av_md5_update(md5.get(), rect.data[0] + static_cast<std::ptrdiff_t>(row) * rect.linesize[0],
                          static_cast<std::size_t>(rect.w));
        }
        if (rect.data[1] != nullptr) {
            av_md5_update(md5.get(), rect.data[1], static_cast<std::size_t>(rect.nb_colors) * 4);
        }
        for (const char* text : {static_cast<const char*>(rect.text), static_cast<const char*>(rect.ass)}) {
            if (text != nullptr) {
                av_md5_update(md5.get(), reinterpret_cast<const std::uint8_t*>(text), std::strlen(text));
            }
        }
    }
    std::array<std::uint8_t, 16> digest{};
    av_md5_final(md5.get(), digest.data());
    std::string hex;
    for (const std::uint8_t byte : digest) {
        constexpr const char* kDigits = "0123456789abcdef";
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 15];
    }
    return hex;
}

// Every subtitle FFmpeg's decoder makes of the file's first subtitle stream, packet by packet.
std::vector<DirectSubtitle> DecodeDirectly(const std::string& path)
{
    AVFormatContext* opened = nullptr;
    if (avformat_open_input(&opened, path.c_str(), nullptr, nullptr) < 0) {
        ADD_FAILURE() << "can't open " << path;
        return {};
    }
    const std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> format(
        opened, [](AVFormatContext* context) { avformat_close_input(&context); });
    EXPECT_GE(avformat_find_stream_info(format.get(), nullptr), 0);
    const int streamIndex = av_find_best_stream(format.get(), AVMEDIA_TYPE_SUBTITLE, -1, -1, nullptr, 0);
    if (streamIndex < 0) {
        ADD_FAILURE() << "no subtitle stream in " << path;
        return {};
    }
    const AVStream* stream = format->streams[streamIndex];
    const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
    const std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> context(
        avcodec_alloc_context3(decoder), [](AVCodecContext* codec) { avcodec_free_context(&codec); });
    if (decoder == nullptr || !context || avcodec_parameters_to_context(context.get(), stream->codecpar) < 0) {
        ADD_FAILURE() << "no decoder for " << path;
        return {};
    }
    context->pkt_timebase = stream->time_base;
    if (avcodec_open2(context.get(), decoder, nullptr) < 0) {
        ADD_FAILURE() << "can't open the decoder of " << path;
        return {};
    }
    std::vector<DirectSubtitle> subtitles;
    const std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(),
                                                                 [](AVPacket* gone) { av_packet_free(&gone); });
    while (av_read_frame(format.get(), packet.get()) >= 0) {
        if (packet->stream_index == streamIndex) {
            AVSubtitle subtitle{};
            int got = 0;
            if (avcodec_decode_subtitle2(context.get(), &subtitle, &got, packet.get()) >= 0 && got != 0) {
                subtitles.push_back({subtitle.num_rects, Md5Of(subtitle)});
                avsubtitle_free(&subtitle);
            }
        }
        av_packet_unref(packet.get());
    }
    return subtitles;
}

struct ChecksumCase {
    const char* fixture;
    // Packets that the one before covers entirely, which the engine drops.
    std::size_t covered;
};

void PrintTo(const ChecksumCase& checksumCase, std::ostream* out)
{
    *out << checksumCase.fixture;
}

class SubtitleChecksums : public testing::TestWithParam<ChecksumCase> {};

// The tool's items are the direct decode's in order, less the covered packets.
TEST_P(SubtitleChecksums, EqualADirectDecodesAndEmptyItemsHashNothing)
{
    const std::string path = Fixture(GetParam().fixture);
    const std::vector<DirectSubtitle> expected = DecodeDirectly(path);
    ASSERT_FALSE(expected.empty());

    const ToolRun run = RunTool("--stream subtitle " + path);
    ASSERT_EQ(run.exitCode, 0) << (run.err.empty() ? "" : run.err.front());
    const std::vector<ItemLine> items = ItemLines(run.out);
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items.size() + GetParam().covered, expected.size());
    std::size_t next = 0;
    for (std::size_t index = 0; index < items.size(); ++index) {
        SCOPED_TRACE("subtitle " + std::to_string(index));
        const std::string& md5 = items[index].fields.at("md5");
        if (items[index].Int("rects") == 0) {
            EXPECT_EQ(md5, kMd5OfNothing);
        }
        while (next < expected.size() && expected[next].md5 != md5) {
            ++next;
        }
        ASSERT_LT(next, expected.size()) << "no subtitle of the direct decode has the checksum " << md5;
        EXPECT_EQ(items[index].Int("rects"), expected[next].rects);
        ++next;
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, SubtitleChecksums,
                         // ffprobe: the last event of sub_ass.mkv, 3.0 s for 0.75 s, lies within
                         // the one before, 2.0 s for 2.0 s.
                         testing::Values(ChecksumCase{"sub_subrip.mkv", 0}, ChecksumCase{"sub_ass.mkv", 1},
                                         ChecksumCase{"sub_pgs.mkv", 0}, ChecksumCase{"sub_dvbsub_hd.ts", 0}),
                         [](const auto& testInfo) {
                             std::string name = testInfo.param.fixture;
                             for (char& character : name) {
                                 character = character == '.' ? '_' : character;
                             }
                             return name;
                         });

} // namespace
