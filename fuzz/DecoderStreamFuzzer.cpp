// Drives the plug-in's registered decoder streams over damaged packets: the packets of a real
// fixture, one per media kind, with their bytes, sizes, times and flags changed as the input
// says, read through reads, seeks, resets and stops that the input also chooses. Exceptions are
// the expected answer to bad input; crashes, sanitizer reports, leaks and hangs are the findings.
#include "FuzzInput.h"
#include "ScriptedRawStream.h"

#include <Proc/Codecs/Quodrin/Registrator.h>

#include <Korvel/Exceptions/Exception.h>
#include <Korvel/Media/DataFactories.h>
#include <Korvel/Media/FileRawStream.h>
#include <Korvel/Proc/DecoderRegistryStandIn.h>
#include <Korvel/Proc/EffectFactoryStandIn.h>
#include <Korvel/Proc/ImplNames.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace Korvel;
using namespace Korvel::Proc;
using QuodrinFuzz::FuzzInput;
using QuodrinFuzz::ScriptedRawStream;

// Bounds on one run: packets made, operations, items read and bytes in a packet. They keep the
// work per input small, so that an input that takes long points at a hang.
constexpr std::size_t kMaxPackets = 24;
constexpr std::size_t kMaxOperations = 48;
constexpr int kMaxReads = 96;
constexpr std::size_t kMaxPacketSize = 1 << 20;

// One demuxed packet, kept unchanged for all runs; MutatedPacket works on copies. The vector
// repeats the payload so that edits have plain bytes to start from, and the AVPacket supplies what
// av_packet_copy_props carries over.
struct FixturePacket {
    std::vector<std::uint8_t> bytes;
    std::int64_t timeStamp;
    std::int64_t decodeTimeStamp;
    std::int64_t duration;
    std::uint32_t flags;
    // pts, dts, duration in the stream's time base, flags, side data
    std::shared_ptr<const AVPacket> packet;
};

struct Fixture {
    MediaType mediaType;
    boost::intrusive_ptr<const Conf::IFormatCodec> format;
    boost::intrusive_ptr<IDecoderCreator> creator;
    std::int64_t endTime;
    std::vector<FixturePacket> packets;
};

// Demuxed once: the packets and format of each fixture, and the creator registered for its codec.
const std::vector<Fixture>& Fixtures()
{
    static const std::vector<Fixture> fixtures = [] {
        av_log_set_level(AV_LOG_QUIET);
        // Static, so that the registrations outlive this lambda along with the creators the
        // fixtures keep.
        static StandIns::DecoderRegistry registry;
        Registrator(&registry);
        const std::array<std::pair<const char*, AVMediaType>, 3> files{{
            {QUODRIN_TEST_DATA_DIR "/h264_bframes.mp4", AVMEDIA_TYPE_VIDEO},
            {QUODRIN_TEST_DATA_DIR "/aac_lc_stereo_44100.m4a", AVMEDIA_TYPE_AUDIO},
            {QUODRIN_TEST_DATA_DIR "/sub_dvbsub.mkv", AVMEDIA_TYPE_SUBTITLE},
        }};
        std::vector<Fixture> loaded;
        for (const auto& [path, type] : files) {
            const auto source = Media::FileRawStream::Open(path, type);
            Fixture fixture{source->GetMediaType(), source->GetFormatCodecBase(), nullptr, source->GetEndTime(), {}};
            fixture.creator = registry.FindCreator(fixture.format->GetCodecID(), ImplNames::FFMPEG);
            // A fixture without a creator is a broken set-up and not the input's doing, so the
            // process stops before fuzzing begins.
            if (!fixture.creator) {
                std::fprintf(stderr, "no creator for %s\n", path);
                std::abort();
            }
            while (const auto packet = source->ReadPacket()) {
                const AVPacket* av = packet->GetAVPacket();
                // The clone keeps its own reference to the data, so it stays valid after the
                // demuxer's packet is gone. The deleter gets a copy of the pointer, and
                // av_packet_free clears just that copy.
                FixturePacket copy{{av->data, av->data + av->size}, packet->GetTimeStamp(),
                                   packet->GetDecodeTimeStamp(), packet->GetDuration(), packet->GetFlags(),
                                   {av_packet_clone(av), [](AVPacket* owned) { av_packet_free(&owned); }}};
                fixture.packets.push_back(std::move(copy));
            }
            loaded.push_back(std::move(fixture));
        }
        return loaded;
    }();
    return fixtures;
}

// The packet's bytes: the fixture's with bytes flipped, cut short or lengthened, or bytes of the
// input itself.
std::vector<std::uint8_t> MutatedBytes(const FixturePacket& source, FuzzInput& input)
{
    // One byte selects the changes. Low three bits equal to 1 replace the packet and end here;
    // otherwise bits 0x08 to 0x40 each switch on one step, applied in the order below. Mode 0x18
    // flips bytes and then cuts, so a flip may be cut away again.
    const std::uint8_t mode = input.Byte();
    std::vector<std::uint8_t> bytes = source.bytes;
    if ((mode & 0x07) == 1) {
        std::size_t taken = 0;
        const std::uint8_t* own = input.Take(input.Word() % 4096, taken);
        bytes.assign(own, own + taken);
        return bytes;
    }
    if ((mode & 0x08) != 0 && !bytes.empty()) {
        for (int flips = 1 + input.Byte() % 8; flips > 0; --flips) {
            // The XOR value runs from 1 to 255, as 0 would leave the byte unchanged. Two flips can
            // still meet at one byte.
            bytes[input.Below(bytes.size())] ^= static_cast<std::uint8_t>(1 + input.Byte() % 255);
        }
    }
    if ((mode & 0x10) != 0) {
        // The added 1 lets the full length be drawn, and keeps the bound above 0 for an empty
        // packet.
        bytes.resize(input.Below(bytes.size() + 1));
    }
    if ((mode & 0x20) != 0) {
        std::size_t taken = 0;
        const std::uint8_t* own = input.Take(input.Byte(), taken);
        bytes.insert(bytes.end(), own, own + taken);
    }
    if ((mode & 0x40) != 0 && !bytes.empty()) {
        // A run of the same byte: start codes, escapes and all-ones fields.
        const std::size_t start = input.Below(bytes.size());
        // Clipped to the end of the packet: with 10 bytes, start 8 and a drawn length of 20, only
        // 2 bytes are set.
        const std::size_t length = std::min<std::size_t>(bytes.size() - start, 1 + input.Byte());
        std::memset(bytes.data() + start, input.Byte(), length);
    }
    if (bytes.size() > kMaxPacketSize) {
        bytes.resize(kMaxPacketSize);
    }
    return bytes;
}

// nextSource carries the place in the fixture from call to call. Packets follow in order unless
// bit 0x80 jumps; the order then goes on from the jump and wraps at the end. With 6 packets, a
// jump to 5 makes 0 the next.
boost::intrusive_ptr<IDataPacket> MutatedPacket(const Fixture& fixture, std::size_t& nextSource, FuzzInput& input)
{
    const std::uint8_t choice = input.Byte();
    const std::size_t index = (choice & 0x80) != 0 ? input.Below(fixture.packets.size()) : nextSource;
    nextSource = (index + 1) % fixture.packets.size();
    const FixturePacket& source = fixture.packets[index];

    const std::vector<std::uint8_t> bytes = (choice & 0x01) != 0 ? MutatedBytes(source, input) : source.bytes;
    AVPacket* packet = av_packet_alloc();
    // The order matters: av_new_packet sets the fields to defaults, so the properties are copied
    // after it. It also adds the zeroed padding that decoders may read past the data.
    if (packet == nullptr || av_new_packet(packet, static_cast<int>(bytes.size())) < 0 ||
        av_packet_copy_props(packet, source.packet.get()) < 0) {
        av_packet_free(&packet);
        std::abort();
    }
    if (!bytes.empty()) {
        std::memcpy(packet->data, bytes.data(), bytes.size());
    }
    packet->time_base = source.packet->time_base;

    std::int64_t timeStamp = source.timeStamp;
    std::int64_t decodeTimeStamp = source.decodeTimeStamp;
    std::int64_t duration = source.duration;
    std::uint32_t flags = source.flags;
    if ((choice & 0x02) != 0) {
        timeStamp = input.Time(timeStamp);
        decodeTimeStamp = input.Time(decodeTimeStamp);
        duration = input.Time(duration);
        // The packet's own times, in its time base, go astray with the others.
        packet->pts = input.Time(packet->pts);
        packet->dts = input.Time(packet->dts);
        packet->duration = input.Time(packet->duration);
    }
    if ((choice & 0x04) != 0) {
        // The mask limits the change to three flags of the AVPacket. The flags given to the
        // wrapper are drawn separately, so the two may contradict each other.
        packet->flags ^= input.Byte() & (AV_PKT_FLAG_KEY | AV_PKT_FLAG_CORRUPT | AV_PKT_FLAG_DISCARD);
        flags = input.Byte();
    }
    if ((choice & 0x08) != 0) {
        av_packet_free_side_data(packet);
    }
    return Media::DataPacketFF::Create(packet, fixture.mediaType, timeStamp, decodeTimeStamp, duration, flags);
}

// The format, at times with damaged extradata.
boost::intrusive_ptr<const Conf::IFormatCodec> MutatedFormat(const Fixture& fixture, FuzzInput& input)
{
    // Only a byte whose low two bits are 1 damages the format, one value in four; otherwise the
    // fixture's own object is used as it is.
    const std::uint8_t mode = input.Byte();
    if ((mode & 0x03) != 1) {
        return fixture.format;
    }
    // The fixture's format is shared with later runs, so the damage goes into a clone.
    const boost::intrusive_ptr<Conf::IFormatCodec> format = fixture.format->CloneFormat();
    const boost::intrusive_ptr<IBlob> extradata = format->GetExtradata();
    std::vector<std::uint8_t> bytes;
    if (extradata) {
        bytes.assign(extradata->GetData(), extradata->GetData() + extradata->GetSize());
    }
    if ((mode & 0x04) != 0 && !bytes.empty()) {
        for (int flips = 1 + input.Byte() % 4; flips > 0; --flips) {
            bytes[input.Below(bytes.size())] ^= static_cast<std::uint8_t>(1 + input.Byte() % 255);
        }
    }
    if ((mode & 0x08) != 0) {
        bytes.resize(input.Below(bytes.size() + 1));
    }
    if ((mode & 0x10) != 0) {
        std::size_t taken = 0;
        const std::uint8_t* own = input.Take(input.Byte(), taken);
        // This replaces the bytes, so earlier flips and cuts leave no trace when bit 0x10 is set.
        bytes.assign(own, own + taken);
    }
    // Empty bytes can go out in two ways: with bit 0x20 as no extradata at all, otherwise as a
    // blob of size 0.
    format->SetExtradata(bytes.empty() && (mode & 0x20) != 0 ? nullptr
                                                              : Media::BlobFF::Create(bytes.data(), bytes.size()));
    return format;
}

// Reads every byte the item says it has, so that a picture, a block or a rectangle smaller than
// it claims shows up under the address sanitizer.
std::uint8_t Touch(const std::uint8_t* data, std::size_t size)
{
    std::uint8_t sum = 0;
    for (std::size_t index = 0; index < size; ++index) {
        sum = static_cast<std::uint8_t>(sum + data[index]);
    }
    return sum;
}

std::uint8_t TouchVideo(const AVFrame* frame)
{
    // Hardware frames hold handles instead of pixels in data, and an unknown format has no layout
    // to go by, so neither is read.
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
    if (descriptor == nullptr || (descriptor->flags & AV_PIX_FMT_FLAG_HWACCEL) != 0 || frame->width <= 0 ||
        frame->height <= 0) {
        return 0;
    }
    // The bytes that pixels fill in each row, unlike linesize, which may include padding or be
    // negative.
    std::array<int, 4> rowBytes{};
    if (av_image_fill_linesizes(rowBytes.data(), static_cast<AVPixelFormat>(frame->format), frame->width) < 0) {
        return 0;
    }
    std::uint8_t sum = 0;
    for (int plane = 0; plane < 4 && frame->data[plane] != nullptr; ++plane) {
        // Subsampled chroma planes have fewer rows, rounded up: a height of 135 at half height
        // gives 68. Planes 0 and 3 have the full height.
        const bool chroma = (plane == 1 || plane == 2) && (descriptor->flags & AV_PIX_FMT_FLAG_PAL) == 0;
        const int rows = chroma ? AV_CEIL_RSHIFT(frame->height, descriptor->log2_chroma_h) : frame->height;
        if ((descriptor->flags & AV_PIX_FMT_FLAG_PAL) != 0 && plane == 1) {
            // A palette is one run of 256 entries of 4 bytes, 1024 in all, so it is not walked by
            // picture rows.
            sum = static_cast<std::uint8_t>(sum + Touch(frame->data[1], 256 * 4));
            continue;
        }
        for (int row = 0; row < rows; ++row) {
            sum = static_cast<std::uint8_t>(
                sum + Touch(frame->data[plane] + static_cast<std::ptrdiff_t>(row) * frame->linesize[plane],
                            static_cast<std::size_t>(rowBytes[plane])));
        }
    }
    return sum;
}

std::uint8_t TouchAudio(const AVFrame* frame)
{
    const int bytesPerSample = av_get_bytes_per_sample(static_cast<AVSampleFormat>(frame->format));
    const int channels = frame->ch_layout.nb_channels;
    if (bytesPerSample <= 0 || channels <= 0 || frame->nb_samples <= 0) {
        return 0;
    }
    const bool planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(frame->format)) != 0;
    // Planar audio has one plane per channel, packed audio one plane for all channels. For 1024
    // stereo float samples that is two planes of 4096 bytes or one of 8192.
    const std::size_t planeBytes = static_cast<std::size_t>(frame->nb_samples) * bytesPerSample *
                                   (planar ? 1 : static_cast<std::size_t>(channels));
    std::uint8_t sum = 0;
    for (int plane = 0; plane < (planar ? channels : 1); ++plane) {
        // extended_data also covers more channels than the 8 pointers in data can.
        sum = static_cast<std::uint8_t>(sum + Touch(frame->extended_data[plane], planeBytes));
    }
    return sum;
}

std::uint8_t TouchSubtitle(const AVSubtitle& subtitle)
{
    std::uint8_t sum = 0;
    for (unsigned index = 0; index < subtitle.num_rects; ++index) {
        const AVSubtitleRect* rect = subtitle.rects[index];
        // Bitmap pixels are one-byte palette indexes, so a row has w bytes in use, and data[1]
        // holds nb_colors entries of 4 bytes.
        if (rect->type == SUBTITLE_BITMAP && rect->w > 0 && rect->h > 0) {
            for (int row = 0; row < rect->h; ++row) {
                sum = static_cast<std::uint8_t>(
                    sum + Touch(rect->data[0] + static_cast<std::ptrdiff_t>(row) * rect->linesize[0],
                                static_cast<std::size_t>(rect->w)));
            }
            if (rect->data[1] != nullptr && rect->nb_colors > 0) {
                sum = static_cast<std::uint8_t>(sum + Touch(rect->data[1], static_cast<std::size_t>(rect->nb_colors) * 4));
            }
        }
        if (rect->text != nullptr) {
            // strlen reads up to the terminating zero, so a string without one shows up as an
            // over-read.
            sum = static_cast<std::uint8_t>(sum + std::strlen(rect->text));
        }
        if (rect->ass != nullptr) {
            sum = static_cast<std::uint8_t>(sum + std::strlen(rect->ass));
        }
    }
    return sum;
}

// Keeps the reads of Touch from being optimised away.
volatile std::uint8_t g_sink = 0;

// One item of whichever kind the stream makes; false at the end of the stream.
bool ReadOne(IStream& stream)
{
    if (auto* video = dynamic_cast<IStreamVideo*>(&stream)) {
        const auto item = video->Read();
        if (item) {
            g_sink = TouchVideo(item->GetAVFrame());
            (void)item->GetTimeStamp();
        }
        return item != nullptr;
    }
    if (auto* audio = dynamic_cast<IStreamAudio*>(&stream)) {
        const auto item = audio->Read();
        if (item) {
            g_sink = TouchAudio(item->GetAVFrame());
        }
        return item != nullptr;
    }
    if (auto* subtitle = dynamic_cast<IStreamSubtitle*>(&stream)) {
        const auto item = subtitle->Read();
        if (item) {
            g_sink = TouchSubtitle(item->GetAVSubtitle());
        }
        return item != nullptr;
    }
    // A stream of none of the three kinds cannot be read here, and returning false would pass it
    // off as ended.
    std::abort();
}

// RunOperations puts the number of items delivered in reads, not the number of attempts.
struct RunCounts {
    int reads = 0;
    int failures = 0;
};

RunCounts RunOperations(IStream& stream, const Fixture& fixture, FuzzInput& input)
{
    int reads = 0;
    int items = 0;
    int failures = 0;
    // A read that throws adds nothing to reads, so the failure limit is what soon ends a script
    // whose reads keep raising.
    for (std::size_t operation = 0; operation < kMaxOperations && reads < kMaxReads && failures < 4; ++operation) {
        // Past the end of the input the script reads to the end of the stream.
        const std::uint8_t code = input.Empty() ? 0 : input.Byte();
        // Exceptions are caught inside the loop, so the stream stays in use after it has raised
        // and has to cope with further calls.
        try {
            // The last decimal digit picks the operation. Read codes take their count from the
            // tens: 32 gives 32 % 10 = 2 and 1 + 3 % 8 = 4 reads.
            switch (code % 10) {
            case 0:
                while (reads < kMaxReads && ReadOne(stream)) {
                    ++reads;
                    ++items;
                }
                // With the input used up, each further code would be 0 again, so the script ends
                // here. If input is left it goes on, for example with a seek back.
                if (input.Empty()) {
                    return {items, failures};
                }
                break;
            case 1:
            case 2:
            case 3:
                for (int count = 1 + code / 10 % 8; count > 0 && reads < kMaxReads; --count, ++reads) {
                    if (!ReadOne(stream)) {
                        break;
                    }
                    ++items;
                }
                break;
            case 4:
            case 5: {
                const std::int64_t near = fixture.packets[input.Below(fixture.packets.size())].timeStamp;
                stream.Seek(input.Time(near), nullptr);
                // Bit 0x10 varies within the same operation: code 4 prepares after its seek, while
                // code 24 (0x18) leaves that out, so reads follow a seek with and without
                // preparation.
                if ((code & 0x10) == 0) {
                    (void)stream.PrepareAfterSeek();
                }
                break;
            }
            case 6:
                stream.ResetStream();
                break;
            case 7:
                // The script does not end here, so later operations run on a stopped stream.
                stream.Stop();
                (void)stream.IsStopped();
                break;
            case 8:
                (void)stream.GetPosition();
                (void)stream.GetEndTime();
                (void)stream.GetSeekPosition();
                break;
            default:
                (void)stream.GetStatistic();
                (void)stream.GetStreamProperty();
                (void)stream.GetFormatCodecBase();
                break;
            }
        } catch (const Korvel::Exception&) {
            ++failures;
        } catch (const std::exception&) {
            ++failures;
        }
    }
    return {items, failures};
}

} // namespace

// Input bytes are used in a fixed order: fixture, format, end time, packet count, packets,
// operations. A change to that order gives saved inputs another meaning.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::vector<Fixture>& fixtures = Fixtures();
    FuzzInput input(data, size);
    const Fixture& fixture = fixtures[input.Byte() % fixtures.size()];

    const boost::intrusive_ptr<const Conf::IFormatCodec> format = MutatedFormat(fixture, input);
    const std::int64_t endTime = input.Time(fixture.endTime);
    std::vector<ScriptedRawStream::PacketPtr> packets;
    std::size_t nextSource = 0;
    // The start value is drawn once, so 1 to 24 packets are made and the raw stream is not left
    // without any.
    for (std::size_t count = 1 + input.Byte() % kMaxPackets; count > 0; --count) {
        packets.push_back(MutatedPacket(fixture, nextSource, input));
    }
    const boost::intrusive_ptr<ScriptedRawStream> rawStream(
        new ScriptedRawStream(fixture.mediaType, format, std::move(packets), endTime));

    boost::intrusive_ptr<IStream> stream;
    try {
        stream = fixture.creator->Create(rawStream, StandIns::EffectFactory::Create(), {ImplNames::FFMPEG});
    } catch (const Korvel::Exception&) {
        // Refusing a damaged format is a fair answer, so the run ends without a finding.
        return 0;
    } catch (const std::exception&) {
        return 0;
    }
    if (!stream) {
        std::fprintf(stderr, "the creator made no stream and raised nothing\n");
        std::abort();
    }
    const RunCounts counts = RunOperations(*stream, fixture, input);
    // For triage: what an input did.
    static const bool trace = std::getenv("QUODRIN_FUZZ_TRACE") != nullptr;
    if (trace) {
        std::fprintf(stderr, "%s: %zu packets, %d items, %d failures\n", fixture.format->GetCodecID().c_str(),
                     rawStream->CountPackets(), counts.reads, counts.failures);
    }
    return 0;
}
