/*
 * Checks the header conversions, header size and extraction, the frame length writer and the two
 * packet operations against bytes assembled with BitPacker or written out by hand. Helpers near
 * the top build payload patterns and headers, with or without a CRC word. SourcePacket and
 * ReadOnlyPayload play the input packet and report a test failure when it is changed through their
 * setters or asked for writable bytes. Failing calls go through CatchFailure, and many tests
 * compare the recorded throw function as well as the message, which pins down the step that
 * refused the input.
 */
#include "CodecParsers/AACTestSupport.h"

#include <Proc/CodecParsers/AACCodecParser.h>

#include <Korvel/Core/RefCountedObject.h>
#include <Korvel/Media/DataFactories.h>

extern "C" {
#include <libavcodec/packet.h>
}

#include <gtest/gtest.h>

#include <climits>
#include <limits>
#include <memory>
#include <utility>

namespace {

using namespace QuodrinTest;
using namespace Korvel::Proc;

// LC, 44100, stereo, no CRC, with frame_length 0 and fullness 0x7FF. 0x50 holds profile 1 and
// sampling index 4; the top bits of 0x80 complete channel configuration 2.
const Bytes kStereoHeader = {0xFF, 0xF1, 0x50, 0x80, 0x00, 0x1F, 0xFC};

boost::intrusive_ptr<IBlob> MakeBlob(const Bytes& bytes)
{
    return Korvel::Media::BlobFF::Create(bytes.data(), bytes.size());
}

Bytes Concat(Bytes first, const Bytes& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// Starts 0B 30 55 and repeats only after 256 bytes, because 37 is odd, so shifted or lost bytes
// show up. The first byte is not 0xFF, which lets tests use a pattern as data that is not ADTS.
Bytes Pattern(std::size_t size)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    }
    return bytes;
}

// Takes 57 field bits, which is no whole number of bytes, and a four-character comment. The zero
// padding before the comment therefore differs between a blob of its own and an ADTS frame, and
// code that copies the element without realigning it gives wrong bytes.
PceFields CommentedPce()
{
    PceFields pce;
    pce.tag = 2;
    pce.front = 2;
    pce.side = 1;
    pce.lfe = 1;
    pce.stereoMixdown = 3;
    pce.comment = "rear";
    return pce;
}

// Header (CRC word included when protection is on) and a PCE opening the raw data block.
Bytes HeaderWithPce(unsigned protectionAbsent, unsigned frameLength = 0)
{
    AdtsFields fields;
    // Configuration 0 says that the channel layout comes from a PCE.
    fields.channelConfig = 0;
    fields.protectionAbsent = protectionAbsent;
    fields.frameLength = frameLength;
    BitPacker packer;
    PutAdts(packer, fields);
    if (protectionAbsent == 0) {
        // The value is not computed from the frame; it only fills the 16 bits between header and
        // raw data block.
        packer.Put(0xC0DE, 16);
    }
    // 5 is the 3-bit id of a PCE. Without CRC the result has 56 + 3 + 57 = 116 bits, padded to 15
    // bytes, then a length byte and four characters: 20 bytes. With the CRC word it has 22.
    packer.Put(5, 3);
    return PutPce(packer, CommentedPce()).Finish();
}

// A payload that may only be read: the packet operations must not ask for writable bytes of
// a packet they were given. Its bytes are an exact heap allocation, so ASan sees over-reads.
class ReadOnlyPayload final : public Korvel::RefCountedObject<IBlob> {
public:
    // A nonzero reportedSize makes GetSize claim more bytes than were allocated. It serves the
    // tests in which allocation has to fail before anything is read; zero means the true size.
    explicit ReadOnlyPayload(const Bytes& bytes, std::size_t reportedSize = 0)
        : m_bytes(std::make_unique<std::uint8_t[]>(bytes.size())),
          m_size(reportedSize != 0 ? reportedSize : bytes.size())
    {
        std::copy(bytes.begin(), bytes.end(), m_bytes.get());
    }

    const std::uint8_t* GetData() const override { return m_bytes.get(); }
    std::uint8_t* GetWritableData() override
    {
        // The failure is recorded without stopping the test, so a usable pointer still has to be
        // returned.
        ADD_FAILURE() << "the source payload was asked for writable bytes";
        return m_bytes.get();
    }
    std::size_t GetSize() const override { return m_size; }

private:
    std::unique_ptr<std::uint8_t[]> m_bytes;
    std::size_t m_size;
};

class SourcePacket final : public Korvel::RefCountedObject<IDataPacket> {
public:
    // Keeps a second copy of the payload for Unchanged to compare with. Without an AVPacket,
    // GetAVPacket returns null, which is how the tests provoke a failing property copy.
    SourcePacket(const Bytes& payload, bool withAVPacket = true, std::size_t reportedSize = 0)
        : m_payload(new ReadOnlyPayload(payload, reportedSize)), m_bytes(payload)
    {
        if (withAVPacket) {
            m_avPacket = av_packet_alloc();
            // The same times as the getters below, in samples at 44100 Hz: 4410 is 100000
            // microseconds, 3386 is 76780 and 1024 is 23220. Data and size stay unset, so the
            // bytes can be had only through GetPayload.
            m_avPacket->pts = 4410;
            m_avPacket->dts = 3386;
            m_avPacket->duration = 1024;
            m_avPacket->flags = AV_PKT_FLAG_KEY;
        }
    }
    ~SourcePacket() override { av_packet_free(&m_avPacket); }

    std::int64_t GetTimeStamp() const override { return 100000; }
    void SetTimeStamp(std::int64_t) override { ADD_FAILURE() << "source packet changed"; }
    std::int64_t GetDuration() const override { return 23220; }
    void SetDuration(std::int64_t) override { ADD_FAILURE() << "source packet changed"; }
    std::int64_t GetDecodeTimeStamp() const override { return 76780; }
    bool IsKeyFrame() const override { return true; }
    std::uint32_t GetFlags() const override { return 0; }
    AVPacket* GetAVPacket() const override { return m_avPacket; }
    boost::intrusive_ptr<IBlob> GetPayload() const override { return m_payload; }

    // Reads GetSize() bytes, so it must not be called on a packet built with an inflated
    // reportedSize.
    bool Unchanged() const { return ToBytes(m_payload) == m_bytes; }

private:
    boost::intrusive_ptr<ReadOnlyPayload> m_payload;
    Bytes m_bytes;
    AVPacket* m_avPacket = nullptr;
};

// Times are checked on the packet interface and on the AVPacket, since a result could carry one
// set and lose the other. The ASSERT leaves only this helper; the calling test goes on.
void ExpectPropertiesOfSource(const boost::intrusive_ptr<IDataPacket>& result)
{
    EXPECT_EQ(result->GetTimeStamp(), 100000);
    EXPECT_EQ(result->GetDecodeTimeStamp(), 76780);
    EXPECT_EQ(result->GetDuration(), 23220);
    const AVPacket* packet = result->GetAVPacket();
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->pts, 4410);
    EXPECT_EQ(packet->dts, 3386);
    EXPECT_EQ(packet->duration, 1024);
    EXPECT_EQ(packet->flags, AV_PKT_FLAG_KEY);
}

// Reads the AVPacket rather than the payload blob; the first insertion test checks that the two
// agree.
Bytes PacketBytes(const boost::intrusive_ptr<IDataPacket>& packet)
{
    const AVPacket* avPacket = packet->GetAVPacket();
    return Bytes(avPacket->data, avPacket->data + avPacket->size);
}

// Conversions

TEST(ADTStoASC, BlobFormConvertsTheHeader)
{
    // Profile 1 becomes object type 2: 00010, index 0100, channels 0010 and three zero flags make
    // 12 10. The frame length of 15 has no place in the configuration.
    EXPECT_EQ(Hex(ToBytes(ADTStoASC(MakeBlob({0xFF, 0xF1, 0x50, 0x80, 0x01, 0xFF, 0xFC})))), "12 10");

    // The configuration's own fields fill 16 bits, so the PCE now starts on a byte boundary and
    // needs 7 padding bits, where the ADTS frame had 4. The element must be written anew, not
    // copied.
    BitPacker expected;
    expected.Put(2, 5).Put(4, 4).Put(0, 4).Put(0, 3);
    EXPECT_EQ(Hex(ToBytes(ADTStoASC(MakeBlob(HeaderWithPce(1, 40)))))
              , Hex(PutPce(expected, CommentedPce()).Finish()));
}

TEST(ADTStoASC, BlobThatIsNotADTSGivesNull)
{
    // Nothing, half a sync word, an AudioSpecificConfig, and a full-length header whose sync word
    // reads FFE instead of FFF.
    for (const Bytes& bytes : {Bytes{}, Bytes{0xFF}, Bytes{0x12, 0x10}, Bytes{0xFF, 0xE1, 0x50, 0x80, 0x01, 0xFF, 0xFC}}) {
        // Starts out null, so the check for Kind::None is needed to tell a returned null from a
        // call that threw.
        boost::intrusive_ptr<IBlob> result;
        const Failure failure = CatchFailure([&] { result = ADTStoASC(MakeBlob(bytes)); });
        EXPECT_EQ(failure.kind, Failure::Kind::None) << Hex(bytes) << ": " << failure;
        EXPECT_FALSE(result) << Hex(bytes);
    }
}

TEST(ADTStoASC, BlobFormPassesFailuresOn)
{
    // Sampling index 15.
    Failure failure = CatchFailure([] { ADTStoASC(MakeBlob({0xFF, 0xF1, 0x7C, 0x80, 0x01, 0xFF, 0xFC})); });
    EXPECT_TRUE(failure.IsPlain("Invalid frequency index")) << failure;
    // The parser refuses this index, so the conversion's own index check is not reached.
    EXPECT_EQ(failure.function, "DataToADTSHeader");

    // Channel configuration 0 whose raw data block opens with a CPE.
    AdtsFields fields;
    fields.channelConfig = 0;
    BitPacker packer;
    PutAdts(packer, fields).Put(1, 3).Put(0, 5);
    failure = CatchFailure([&] { ADTStoASC(MakeBlob(packer.Finish())); });
    EXPECT_TRUE(failure.IsPlain("PCE data not found")) << failure;
    // The header itself still parses; the missing PCE is reported by the conversion.
    EXPECT_EQ(failure.function, "ADTStoASC");

    // A header too short for its fields.
    EXPECT_EQ(CatchFailure([] { ADTStoASC(MakeBlob({0xFF, 0xF1, 0x50})); }).kind, Failure::Kind::Core);
}

TEST(ADTStoASC, ValueFormChecksInOrderAndSharesThePce)
{
    ADTSHeader header;
    // Two errors at once: the index does not fit four bits and there is no PCE. The PCE error must
    // win; setting the channel configuration to 2 below removes it and brings up the index error.
    header.samplingIndex = 16;
    header.channelConfig = 0;
    Failure failure = CatchFailure([&] { ADTStoASC(header); });
    EXPECT_TRUE(failure.IsPlain("PCE data not found")) << failure;
    EXPECT_EQ(failure.function, "ADTStoASC");

    header.channelConfig = 2;
    failure = CatchFailure([&] { ADTStoASC(header); });
    EXPECT_TRUE(failure.IsPlain("Illegal sample rate index for ASC")) << failure;

    // 7350 Hz is index 12, the last one that names a rate, and type 4 is the highest a two-bit
    // profile can give.
    header.sampleRate = 7350;
    header.audioObjectType = 4;
    header.samplingIndex = 12;
    header.protectionAbsent = 0;
    header.channelConfig = 0;
    header.pce = MakeBlob(PceBlobBytes(CommentedPce()));
    const AudioSpecificConfig config = ADTStoASC(header);
    EXPECT_EQ(config.sampleRate, 7350u);
    EXPECT_EQ(config.audioObjectType, 4u);
    EXPECT_EQ(config.samplingIndex, 12u);
    EXPECT_EQ(config.channelConfig, 0u);
    // The same blob, not an equal copy, so header and configuration share it.
    EXPECT_EQ(config.pce.get(), header.pce.get());
}

TEST(ASCtoADTS, BlobFormConvertsTheConfiguration)
{
    EXPECT_EQ(Hex(ToBytes(ASCtoADTS(MakeBlob({0x12, 0x10})))), Hex(kStereoHeader));

    // SSR (object type 3) is the last type ADTS carries.
    AdtsFields ssr;
    // Type 3 minus one. Index 6 is 24000 Hz.
    ssr.profile = 2;
    ssr.samplingIndex = 6;
    ssr.channelConfig = 1;
    ssr.frameLength = 0;
    BitPacker ssrHeader;
    EXPECT_EQ(Hex(ToBytes(ASCtoADTS(MakeBlob(BitPacker().Put(3, 5).Put(6, 4).Put(1, 4).Put(0, 3).Finish())))),
              Hex(PutAdts(ssrHeader, ssr).Finish()));

    // SBR over LC: the core type and the core sampling index.
    AdtsFields core;
    // The configuration names type 5 at index 6 (24000) with extension index 3 (48000) and core
    // type 2. The header must hold profile 1, the default here, and index 6; index 3 would
    // announce the doubled output rate.
    core.samplingIndex = 6;
    core.frameLength = 0;
    BitPacker coreHeader;
    EXPECT_EQ(Hex(ToBytes(ASCtoADTS(
                  MakeBlob(BitPacker().Put(5, 5).Put(6, 4).Put(2, 4).Put(3, 4).Put(2, 5).Put(0, 3).Finish())))),
              Hex(PutAdts(coreHeader, core).Finish()));

    BitPacker withPce;
    withPce.Put(2, 5).Put(4, 4).Put(0, 4).Put(0, 3);
    // The blob form writes the whole PCE after the seven bytes, padded for its new place behind
    // the 3-bit id, and leaves frame_length at 0.
    EXPECT_EQ(Hex(ToBytes(ASCtoADTS(MakeBlob(PutPce(withPce, CommentedPce()).Finish())))), Hex(HeaderWithPce(1)));
}

TEST(ASCtoADTS, ValueFormChecksInOrder)
{
    struct Case {
        unsigned objectType, samplingIndex, channelConfig;
        const char* message;
    };
    // The order is object type, then sampling index, then PCE. {4, 15, 0} breaks all three rules
    // and reports the type; {3, 15, 0} breaks the last two and reports the index. Type 0 is
    // refused because the profile is the type minus one.
    const Case cases[] = {
        {0, 4, 2, "Given MPEG-4 AOT is not allowed in ADTS"},
        {4, 15, 0, "Given MPEG-4 AOT is not allowed in ADTS"},
        {5, 4, 2, "Given MPEG-4 AOT is not allowed in ADTS"},
        {3, 15, 0, "Illegal sample rate index for ADTS"},
        {2, 4, 0, "PCE data not found"},
    };
    for (const Case& c : cases) {
        AudioSpecificConfig config;
        config.audioObjectType = static_cast<std::uint8_t>(c.objectType);
        config.samplingIndex = static_cast<std::uint8_t>(c.samplingIndex);
        config.channelConfig = static_cast<std::uint8_t>(c.channelConfig);
        const Failure failure = CatchFailure([&] { ASCtoADTS(config); });
        EXPECT_TRUE(failure.IsPlain(c.message)) << c.objectType << " " << c.samplingIndex << ": " << failure;
        EXPECT_EQ(failure.function, "ASCtoADTS");
    }

    AudioSpecificConfig config;
    config.sampleRate = 22050;
    config.audioObjectType = 1;
    config.samplingIndex = 7;
    config.channelConfig = 6;
    const ADTSHeader header = ASCtoADTS(config);
    EXPECT_EQ(header.sampleRate, 22050u);
    EXPECT_EQ(header.audioObjectType, 1u);
    EXPECT_EQ(header.samplingIndex, 7u);
    // A configuration knows nothing of a CRC, so a header made from it is always marked as having
    // none.
    EXPECT_EQ(header.protectionAbsent, 1u);
    EXPECT_EQ(header.channelConfig, 6u);
}

TEST(ASCtoADTS, BlobFormPassesParserFailuresOn)
{
    // Channel configuration 8 is refused while the configuration is parsed, before any header is
    // built.
    const Failure failure = CatchFailure([] { ASCtoADTS(MakeBlob(BitPacker().Put(2, 5).Put(4, 4).Put(8, 4).Finish())); });
    EXPECT_TRUE(failure.IsPlain("Invalid channel configuration")) << failure;
    // One byte ends inside the sampling index, so the bit reader runs out of data.
    EXPECT_EQ(CatchFailure([] { ASCtoADTS(MakeBlob({0x12})); }).kind, Failure::Kind::Core);
}

TEST(AACConversions, RoundTripsInBothDirections)
{
    BitPacker withPce;
    withPce.Put(2, 5).Put(4, 4).Put(0, 4).Put(0, 3);
    // LC 44100 stereo, Main 22050 mono, LC 24000 mono, and LC with a PCE. The three flag bits at
    // the end of the fixed fields are zero in all of them, because ADTS has no field to bring them
    // back.
    for (const Bytes& config : {Bytes{0x12, 0x10}, Bytes{0x0B, 0x88}, Bytes{0x13, 0x08}, PutPce(withPce, CommentedPce()).Finish()}) {
        // A written header has frame_length 0 until a frame's length is set.
        EXPECT_EQ(Hex(ToBytes(ADTStoASC(SetADTSFrameLength(ASCtoADTS(MakeBlob(config)), 500)))), Hex(config));
    }
    // Headers come back with frame_length 0; the reader needs a real one.
    const std::pair<Bytes, Bytes> headers[] = {
        {{0xFF, 0xF1, 0x50, 0x80, 0x01, 0xFF, 0xFC}, kStereoHeader},
        {{0xFF, 0xF1, 0x0C, 0x43, 0xFF, 0xFF, 0xFC}, {0xFF, 0xF1, 0x0C, 0x40, 0x00, 0x1F, 0xFC}},
        {HeaderWithPce(1, 40), HeaderWithPce(1)},
    };
    // The second header is Main, 48000, mono with frame_length 8191, all 13 bits set. They must
    // come back cleared while every other bit stays.
    for (const auto& [header, expected] : headers) {
        EXPECT_EQ(Hex(ToBytes(ASCtoADTS(ADTStoASC(MakeBlob(header))))), Hex(expected));
    }
}

// Header size and extraction

TEST(GetADTSHeaderSize, CountsCRCWordAndPce)
{
    const Bytes withPce = HeaderWithPce(1);
    const Bytes withCrcAndPce = HeaderWithPce(0);
    struct Case {
        const char* name;
        Bytes bytes;
        std::size_t expected;
    };
    // Two bytes are enough to tell 7 from 9, since the protection bit is the last bit of the
    // second byte. The result is the size the header should have and may exceed the buffer. A sync
    // word further in, as in the "not ADTS" case, is not searched for.
    const Case cases[] = {
        {"no CRC", Concat(kStereoHeader, Pattern(3)), 7},
        {"CRC", Concat({0xFF, 0xF0, 0x50, 0x80, 0x01, 0xFF, 0xFC, 0x12, 0x34}, {0x21, 0x00}), 9},
        {"header alone", kStereoHeader, 7},
        {"sync word alone", {0xFF, 0xF1}, 7},
        {"sync word alone with CRC", {0xFF, 0xF0}, 9},
        {"not ADTS", {0x12, 0x10, 0xFF, 0xF1}, 0},
        {"single byte", {0xFF}, 0},
        {"PCE", Concat(withPce, Pattern(20)), withPce.size()},
        {"CRC and PCE", Concat(withCrcAndPce, Pattern(20)), withCrcAndPce.size()},
    };
    for (const Case& c : cases) {
        const auto copy = std::make_unique<std::uint8_t[]>(c.bytes.size());
        std::copy(c.bytes.begin(), c.bytes.end(), copy.get());
        EXPECT_EQ(GetADTSHeaderSize(copy.get(), c.bytes.size()), c.expected) << c.name;
    }
    // 7 header bytes + 3 id bits + the element, aligned to the raw data block.
    EXPECT_EQ(withPce.size(), 7 + (3 + CommentedPce().FieldBits() + 7) / 8 + 1 + CommentedPce().comment.size());
}

TEST(ExtractADTSHeader, CopiesTheHeaderOnly)
{
    struct Case {
        const char* name;
        Bytes packet;
        Bytes expected; // empty: null
    };
    const Bytes crcHeader = {0xFF, 0xF0, 0x50, 0x80, 0x01, 0xFF, 0xFC, 0x12, 0x34};
    // A header that is cut off gives null, not the part that is there.
    const Case cases[] = {
        {"no CRC", Concat(kStereoHeader, Pattern(100)), kStereoHeader},
        {"CRC", Concat(crcHeader, Pattern(5)), crcHeader},
        {"PCE", Concat(HeaderWithPce(1), Pattern(8)), HeaderWithPce(1)},
        {"header alone", kStereoHeader, kStereoHeader},
        {"empty", {}, {}},
        {"single byte", {0xFF}, {}},
        {"not ADTS", Pattern(50), {}},
        {"cut inside the header", {0xFF, 0xF1, 0x50}, {}},
        {"cut inside the CRC word", Bytes(crcHeader.begin(), crcHeader.end() - 1), {}},
    };
    for (const Case& c : cases) {
        // The packet's bytes are an exact heap allocation, not an FFmpeg buffer with padding.
        const auto data = std::make_unique<std::uint8_t[]>(c.packet.size());
        std::copy(c.packet.begin(), c.packet.end(), data.get());
        // The packet has no buffer reference; the unique_ptr above owns the bytes and must outlive
        // the call.
        AVPacket packet{};
        packet.data = c.packet.empty() ? nullptr : data.get();
        packet.size = static_cast<int>(c.packet.size());
        const boost::intrusive_ptr<IBlob> header = ExtractADTSHeader(packet);
        if (c.expected.empty()) {
            EXPECT_FALSE(header) << c.name;
        } else {
            EXPECT_EQ(Hex(ToBytes(header)), Hex(c.expected)) << c.name;
        }
    }
}

TEST(ADTSHeaderSize, PacketCutInsideItsPceIsTooShort)
{
    const Bytes full = HeaderWithPce(1);
    // Starts at 8 so that the byte with the PCE id is present, and runs to one byte short of the
    // full 20. For the same bytes the size function reports more than it was given, extraction
    // returns null and removal throws.
    for (std::size_t size = 8; size < full.size(); ++size) {
        const auto data = std::make_unique<std::uint8_t[]>(size);
        std::copy(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(size), data.get());
        EXPECT_GT(GetADTSHeaderSize(data.get(), size), size) << size;

        AVPacket packet{};
        packet.data = data.get();
        packet.size = static_cast<int>(size);
        EXPECT_FALSE(ExtractADTSHeader(packet)) << size;

        const boost::intrusive_ptr<SourcePacket> source(new SourcePacket(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(size))));
        const Failure failure = CatchFailure([&] { RemoveADTSHeader(source); });
        EXPECT_TRUE(failure.IsPlain("The packet is smaller than header to remove")) << size << ": " << failure;
    }
}

// Frame length

TEST(SetADTSFrameLength, WritesThirteenBitsAndKeepsTheNeighbours)
{
    const Bytes ones = {0xFF, 0xF1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const Bytes zeros = {0xFF, 0xF1, 0x00, 0x00, 0x00, 0x00, 0x00, 0xAB};
    // 0x1555 and 0x0AAA are complements within 13 bits, so each bit of the field is written both
    // as 1 and as 0.
    for (const unsigned length : {0u, 7u, 107u, 0x1555u, 0x0AAAu, 8191u}) {
        // Stray zeros show up in the all-ones base and stray ones in the other, whose eighth byte
        // must also survive.
        for (const Bytes& base : {ones, zeros}) {
            const boost::intrusive_ptr<IBlob> argument = MakeBlob(base);
            const boost::intrusive_ptr<IBlob> result = SetADTSFrameLength(argument, length);
            Bytes expected = base;
            // The field is spread over three bytes as 2 + 8 + 3 bits. 107 gives 0 for the first,
            // 0x0D for the second and 3 for the last, which with the five kept bits of 0x1F makes
            // 0x7F.
            expected[3] = static_cast<std::uint8_t>((base[3] & 0xFC) | (length >> 11));
            expected[4] = static_cast<std::uint8_t>((length >> 3) & 0xFF);
            expected[5] = static_cast<std::uint8_t>((base[5] & 0x1F) | ((length & 0x7) << 5));
            EXPECT_EQ(Hex(ToBytes(result)), Hex(expected)) << length;
            EXPECT_EQ(Hex(ToBytes(argument)), Hex(base)) << "argument changed";
            // A new blob each time, so one header can serve for many packets.
            EXPECT_NE(result.get(), argument.get());
        }
    }
    EXPECT_EQ(Hex(ToBytes(SetADTSFrameLength(MakeBlob(kStereoHeader), 107))), "FF F1 50 80 0D 7F FC");
}

TEST(SetADTSFrameLength, RefusesInvalidHeadersBeforeLengths)
{
    struct Case {
        const char* name;
        boost::intrusive_ptr<IBlob> header;
        std::uint64_t length;
        const char* message;
    };
    const char* invalid = "Given ADTS header is not valid. Frame length cannot be set.";
    const char* tooLarge = "Packet data is too large for ADTS format!";
    // The header is checked first: six bytes with length 9000 report the header. 65536 + 100 and
    // 2^32 + 100 would both shrink to a valid 100 if the length were narrowed to 16 or 32 bits
    // before the limit check.
    const Case cases[] = {
        {"six bytes", MakeBlob(Bytes(kStereoHeader.begin(), kStereoHeader.end() - 1)), 100, invalid},
        {"six bytes, too long", MakeBlob(Bytes(kStereoHeader.begin(), kStereoHeader.end() - 1)), 9000, invalid},
        {"one byte", MakeBlob({0xFF}), 100, invalid},
        {"no sync word", MakeBlob({0xFF, 0xE1, 0x50, 0x80, 0x00, 0x1F, 0xFC}), 100, invalid},
        {"null", nullptr, 100, invalid},
        {"8192", MakeBlob(kStereoHeader), 8192, tooLarge},
        {"65536 + 100", MakeBlob(kStereoHeader), 65536 + 100, tooLarge},
        {"2^32 + 100", MakeBlob(kStereoHeader), (std::uint64_t{1} << 32) + 100, tooLarge},
        {"largest", MakeBlob(kStereoHeader), std::numeric_limits<std::uint64_t>::max(), tooLarge},
    };
    for (const Case& c : cases) {
        const Failure failure = CatchFailure([&] { SetADTSFrameLength(c.header, c.length); });
        EXPECT_TRUE(failure.IsPlain(c.message)) << c.name << ": " << failure;
        EXPECT_EQ(failure.function, "SetADTSFrameLength") << c.name;
    }
}

// Packet operations

TEST(InsertADTSHeader, PutsTheHeaderWithTheFrameLengthInFront)
{
    const Bytes payload = Pattern(100);
    const boost::intrusive_ptr<SourcePacket> source(new SourcePacket(payload));
    const boost::intrusive_ptr<IDataPacket> result = InsertADTSHeader(source, MakeBlob(kStereoHeader), false);
    // 100 payload bytes and 7 header bytes make 107, written as 0D 7F.
    EXPECT_EQ(Hex(PacketBytes(result)), Hex(Concat({0xFF, 0xF1, 0x50, 0x80, 0x0D, 0x7F, 0xFC}, payload)));
    EXPECT_EQ(Hex(ToBytes(result->GetPayload())), Hex(PacketBytes(result)));
    ExpectPropertiesOfSource(result);
    EXPECT_TRUE(source->Unchanged());
}

TEST(InsertADTSHeader, BlobSizeFlagChoosesHowManyHeaderBytes)
{
    const Bytes payload = Pattern(30);
    const Bytes header = HeaderWithPce(1);
    const boost::intrusive_ptr<SourcePacket> source(new SourcePacket(payload));

    // Clear: the fixed 7 bytes, whatever follows them in the blob.
    Bytes expectedShort(header.begin(), header.begin() + 7);
    // 37 >> 3 is 4, and the low three bits, 5, give 0xA0 above the kept 0x1F, so 0xBF. The two top
    // bits stay zero because 37 is below 2048.
    expectedShort[4] = static_cast<std::uint8_t>((30 + 7) >> 3);
    expectedShort[5] = static_cast<std::uint8_t>((expectedShort[5] & 0x1F) | (((30 + 7) & 7) << 5));
    EXPECT_EQ(Hex(PacketBytes(InsertADTSHeader(source, MakeBlob(header), false))), Hex(Concat(expectedShort, payload)));

    // Set: all of them, and the frame length counts them.
    const Bytes expectedLong = HeaderWithPce(1, static_cast<unsigned>(30 + header.size()));
    // 30 + 20 = 50 bytes here, so the same payload gets a different frame length than with the
    // flag clear.
    EXPECT_EQ(Hex(PacketBytes(InsertADTSHeader(source, MakeBlob(header), true))), Hex(Concat(expectedLong, payload)));
}

TEST(InsertADTSHeader, FrameLengthLimitSeesTheWholeSize)
{
    const boost::intrusive_ptr<IBlob> header = MakeBlob(kStereoHeader);
    // 8184 + 7 = 8191 is the largest value 13 bits hold: 3 in the low bits of 0x83, then FF and
    // the top of the next FF.
    const boost::intrusive_ptr<SourcePacket> largest(new SourcePacket(Pattern(8191 - 7)));
    const boost::intrusive_ptr<IDataPacket> result = InsertADTSHeader(largest, header, false);
    const Bytes bytes = PacketBytes(result);
    ASSERT_EQ(bytes.size(), 8191u);
    EXPECT_EQ(Hex(Bytes(bytes.begin(), bytes.begin() + 7)), "FF F1 50 83 FF FF FC");

    // Totals of 8192, 65636 and 65643. The last two would look like 100 and 107 in 16 bits and
    // slip under the limit.
    for (const std::size_t size : {std::size_t{8192 - 7}, std::size_t{65536 + 100 - 7}, std::size_t{65536 + 100}}) {
        const boost::intrusive_ptr<SourcePacket> source(new SourcePacket(Pattern(size)));
        const Failure failure = CatchFailure([&] { InsertADTSHeader(source, header, false); });
        EXPECT_TRUE(failure.IsPlain("Packet data is too large for ADTS format!")) << size << ": " << failure;
        EXPECT_EQ(failure.function, "SetADTSFrameLength");
    }
}

TEST(InsertADTSHeader, Failures)
{
    const boost::intrusive_ptr<SourcePacket> source(new SourcePacket(Pattern(10)));
    Failure failure = CatchFailure([&] { InsertADTSHeader(source, MakeBlob({0xFF, 0xF1, 0x50}), false); });
    EXPECT_TRUE(failure.IsPlain("Given ADTS header is not valid. Frame length cannot be set.")) << failure;

    const boost::intrusive_ptr<SourcePacket> noProperties(new SourcePacket(Pattern(10), false));
    failure = CatchFailure([&] { InsertADTSHeader(noProperties, MakeBlob(kStereoHeader), false); });
    EXPECT_TRUE(failure.IsPlain("Can't copy packet properties")) << failure;
    EXPECT_EQ(failure.function, "InsertADTSHeader");

    // A payload no packet can hold; its bytes are never read.
    const boost::intrusive_ptr<SourcePacket> huge(new SourcePacket(Pattern(16), true, std::size_t{INT_MAX}));
    // INT_MAX plus the header does not fit an AVPacket's int size. The allocation error, not the
    // one about the frame length, shows that allocation comes first.
    failure = CatchFailure([&] { InsertADTSHeader(huge, MakeBlob(kStereoHeader), false); });
    EXPECT_TRUE(failure.IsPlain("Can't allocate new AVPacket")) << failure;
    EXPECT_EQ(failure.function, "InsertADTSHeader");
}

TEST(RemoveADTSHeader, KeepsThePayloadBehindTheHeader)
{
    struct Case {
        const char* name;
        Bytes packet;
        // The number of bytes that must disappear; 0 means the packet passes through whole.
        std::size_t headerSize;
    };
    // The PCE headers carry frame_length 0 and are still removed, so the removal must not rely on
    // that field. In the last PCE case a single payload byte remains, the least that is accepted.
    const Case cases[] = {
        {"no CRC", Concat({0xFF, 0xF1, 0x50, 0x80, 0x0D, 0x7F, 0xFC}, Pattern(100)), 7},
        {"CRC", Concat({0xFF, 0xF0, 0x50, 0x80, 0x07, 0x7F, 0xFC, 0xAA, 0x55}, Pattern(50)), 9},
        {"PCE", Concat(HeaderWithPce(1), Pattern(20)), HeaderWithPce(1).size()},
        {"CRC and PCE", Concat(HeaderWithPce(0), Pattern(1)), HeaderWithPce(0).size()},
        {"not ADTS", Pattern(30), 0},
        {"one byte, not ADTS", {0x12}, 0},
    };
    for (const Case& c : cases) {
        const boost::intrusive_ptr<SourcePacket> source(new SourcePacket(c.packet));
        const boost::intrusive_ptr<IDataPacket> result = RemoveADTSHeader(source);
        EXPECT_EQ(Hex(PacketBytes(result)), Hex(Bytes(c.packet.begin() + static_cast<std::ptrdiff_t>(c.headerSize),
                                                       c.packet.end())))
            << c.name;
        ExpectPropertiesOfSource(result);
        EXPECT_TRUE(source->Unchanged()) << c.name;
    }
}

TEST(RemoveADTSHeader, Failures)
{
    const char* tooSmall = "The packet is smaller than header to remove";
    // A packet that is nothing but its header is refused too, since no payload would be left. The
    // same goes for an empty packet, and for eight bytes when the CRC bit asks for nine.
    for (const Bytes& bytes : {kStereoHeader, Bytes{}, Bytes{0xFF, 0xF1, 0x50}, Bytes{0xFF, 0xF0, 0x50, 0x80, 0x01, 0xFF, 0xFC, 0x00},
                               HeaderWithPce(0)}) {
        const boost::intrusive_ptr<SourcePacket> source(new SourcePacket(bytes));
        const Failure failure = CatchFailure([&] { RemoveADTSHeader(source); });
        EXPECT_TRUE(failure.IsPlain(tooSmall)) << Hex(bytes) << ": " << failure;
        EXPECT_EQ(failure.function, "RemoveADTSHeader");
    }

    // The pattern is not ADTS, so the size check passes with nothing to remove and the property
    // copy is what fails.
    const boost::intrusive_ptr<SourcePacket> noProperties(new SourcePacket(Pattern(10), false));
    Failure failure = CatchFailure([&] { RemoveADTSHeader(noProperties); });
    EXPECT_TRUE(failure.IsPlain("Can't copy packet properties")) << failure;

    // One more than an int can hold. No header is found in the pattern, so the whole claimed size
    // is requested.
    const boost::intrusive_ptr<SourcePacket> huge(new SourcePacket(Pattern(16), true, std::size_t{INT_MAX} + 1));
    failure = CatchFailure([&] { RemoveADTSHeader(huge); });
    EXPECT_TRUE(failure.IsPlain("Can't allocate new AVPacket")) << failure;
}

} // namespace
