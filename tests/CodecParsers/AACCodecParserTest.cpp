/*
 * Checks the AAC header code bit by bit in both directions: bytes are read into ADTSHeader or
 * AudioSpecificConfig, and such structs are written back to bytes. Many inputs and expected
 * outputs are assembled field by field with BitPacker, so the layout is stated independently of
 * the code under test, and byte results are compared as hex text. CatchFailure captures refusals
 * and tells a plain one, with its message and function, from an error of the bit reader. The same
 * few program config elements (PCEs) run through reading, writing and round trips, with
 * PceBlobBytes giving their stand-alone form.
 */
#include "CodecParsers/AACTestSupport.h"

#include <Proc/CodecParsers/AACCodecParser.h>

#include <Korvel/Core/DataIO.h>
#include <Korvel/Media/DataFactories.h>

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace QuodrinTest;
using namespace Korvel::Proc;

// The pce field of both structs and SetADTSFrameLength work on blobs, while the expectations are
// kept as Bytes; this bridges the two.
boost::intrusive_ptr<IBlob> MakeBlob(const Bytes& bytes)
{
    return Korvel::Media::BlobFF::Create(bytes.data(), bytes.size());
}

// The parsers get exactly sized heap copies, so that any read past the end is an ASan error.
ADTSHeader ParseADTS(const Bytes& bytes)
{
    const auto copy = std::make_unique<std::uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), copy.get());
    return DataToADTSHeader(copy.get(), bytes.size());
}

AudioSpecificConfig ParseASC(const Bytes& bytes)
{
    const auto copy = std::make_unique<std::uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), copy.get());
    return DataToAudioSpecificConfig(copy.get(), bytes.size());
}

// No element lists, no comment: the smallest element.
PceFields MinimalPce()
{
    return PceFields{};
}

// Lists and fields that end 4 bits before a byte boundary of the blob, and a comment.
PceFields StereoWithCommentPce()
{
    // The comment must start on a byte boundary, so the padding before it depends on where the
    // element begins. As a blob these fields need 4 padding bits; behind a 7-byte ADTS header and
    // the 3-bit element id the same fields end only 1 bit before a boundary. A reader that copied
    // the element bit for bit, padding included, would therefore give a wrong blob.
    PceFields pce;
    pce.tag = 3;
    pce.samplingIndex = 3;
    pce.front = 2;
    pce.back = 1;
    pce.lfe = 1;
    pce.monoMixdown = 5;
    pce.matrixMixdown = 0b101;
    pce.comment = "stage left";
    return pce;
}

// Every count at its maximum, every mixdown present.
PceFields LargestPce()
{
    PceFields pce;
    pce.tag = 15;
    pce.objectType = 3;
    pce.samplingIndex = 11;
    pce.front = 15;
    pce.side = 15;
    pce.back = 15;
    pce.lfe = 3;
    pce.assoc = 7;
    pce.cc = 15;
    pce.monoMixdown = 15;
    pce.stereoMixdown = 9;
    pce.matrixMixdown = 0b111;
    // The comment length is an 8-bit count, so 255 characters is the longest comment an element
    // can carry.
    pce.comment = std::string(255, 'x');
    return pce;
}

// An ADTS frame start whose raw data block opens with the PCE: header, CRC word when
// protection is on, element id 5, then the element aligned to the frame's bytes.
Bytes ADTSWithPce(AdtsFields header, const PceFields& pce)
{
    // Whatever the caller set is overridden, because a PCE is looked for only under configuration
    // 0; the other configurations name a fixed speaker layout and need none.
    header.channelConfig = 0;
    BitPacker packer;
    PutAdts(packer, header);
    if (header.protectionAbsent == 0) {
        // The value is arbitrary. The reader is expected to step over these 16 bits, and the
        // element id is found only if it does.
        packer.Put(0xBEEF, 16);
    }
    packer.Put(5, 3);
    return PutPce(packer, pce).Finish();
}

// Sampling-frequency table

TEST(AACSamplingIndex, TableOfTheStandard)
{
    // The last three entries are 0 rather than errors: the lookup accepts all sixteen 4-bit
    // indices and leaves it to the callers to decide what 13, 14 and 15 mean. The ADTS reader
    // passes 13 and 14 on with rate 0 but refuses 15, while in an AudioSpecificConfig 15 announces
    // an explicit rate.
    const std::uint32_t expected[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                        16000, 12000, 11025, 8000,  7350,  0,     0,     0};
    for (unsigned index = 0; index < 16; ++index) {
        EXPECT_EQ(SamplingIndexToSampleRate(static_cast<std::uint8_t>(index)), expected[index]) << index;
        // The reverse lookup is checked only for real rates, since 0 occurs three times and has no
        // single index to return.
        if (expected[index] != 0) {
            EXPECT_EQ(SampleRateToSamplingIndex(expected[index]), index);
        }
    }
}

TEST(AACSamplingIndex, RefusesIndicesAndRatesOutsideTheTable)
{
    // 16 is the first value that no longer fits the 4-bit field, and 255 is the largest the
    // parameter type can hold.
    for (const unsigned index : {16u, 17u, 255u}) {
        const Failure failure = CatchFailure([&] { SamplingIndexToSampleRate(static_cast<std::uint8_t>(index)); });
        EXPECT_TRUE(failure.IsPlain("Invalid sample rate index")) << failure;
        EXPECT_EQ(failure.function, "SamplingIndexToSampleRate");
    }
    // 0 marks the reserved entries: it must not find index 13.
    for (const std::uint32_t rate : {0u, 1u, 44101u, 192000u}) {
        const Failure failure = CatchFailure([&] { SampleRateToSamplingIndex(rate); });
        EXPECT_TRUE(failure.IsPlain("Invalid sample rate value")) << rate << ": " << failure;
        EXPECT_EQ(failure.function, "SampleRateToSamplingIndex");
    }
}

// Recognition

TEST(AACRecognition, IsADTSNeedsTheTwelveBitSyncWord)
{
    struct Case {
        Bytes bytes;
        bool expected;
    };
    // Two bytes are the least that can hold the 12-bit sync word. The low four bits of the second
    // byte are free, so F0, F1 and F9 all pass, while E1 breaks the twelfth-bit run and FE breaks
    // the first byte.
    const Case cases[] = {
        {{}, false},           {{0xFF}, false},       {{0xFF, 0xF1}, true}, {{0xFF, 0xF9}, true},
        {{0xFF, 0xF0}, true},  {{0xFF, 0xE1}, false}, {{0xFE, 0xF1}, false}, {{0x12, 0x10}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsADTS(c.bytes.data(), c.bytes.size()), c.expected) << Hex(c.bytes);
    }
}

TEST(AACRecognition, StartsWithPCEReadsTheElementId)
{
    EXPECT_FALSE(StartsWithPCE(nullptr, 0));
    // The element id is the top three bits, and the PCE has id 5, binary 101. That leaves five
    // free bits, hence the 32 values from 0xA0 to 0xBF.
    for (unsigned byte = 0; byte < 256; ++byte) {
        const auto value = static_cast<std::uint8_t>(byte);
        EXPECT_EQ(StartsWithPCE(&value, 1), byte >= 0xA0 && byte <= 0xBF) << byte;
    }
}

// Bit helpers

TEST(AACBitHelpers, ReadAudioObjectTypeWithEscape)
{
    struct Case {
        unsigned first;
        int escaped; // -1: none
        unsigned expected;
    };
    // A 5-bit value of 31 is an escape: six more bits follow and are added to 32. So 31 then 4
    // gives 36, and 31 then 63 gives 95, the largest type that can be expressed. 30 is the last
    // value that stands for itself.
    for (const Case c : {Case{2, -1, 2}, Case{30, -1, 30}, Case{31, 0, 32}, Case{31, 0b000100, 36}, Case{31, 63, 95}}) {
        BitPacker packer;
        packer.Put(c.first, 5);
        if (c.escaped >= 0) {
            packer.Put(static_cast<unsigned>(c.escaped), 6);
        }
        // A known pattern directly behind the field shows that exactly 5 or 11 bits were consumed;
        // reading one too many or too few would shift it.
        packer.Put(0b1011, 4);
        const Bytes bytes = packer.Finish();
        Korvel::Core::DataBitInput input(Korvel::Core::DataInputMemory::Create(bytes.data(), bytes.size()));
        EXPECT_EQ(ReadAudioObjectType(input), c.expected);
        EXPECT_EQ(input.ReadBits(4), 0b1011u) << "reader left behind the field";
    }
}

TEST(AACBitHelpers, ReplaceBitsTakesOnlyTheNamedPositions)
{
    struct Case {
        std::uint8_t destination, source, shift, width, expected;
    };
    // Source bits stay at their own positions and are not shifted into place. For 0xF0, 0x0F,
    // shift 2 and width 3 the mask is 0x1C: the destination keeps 0xE0, the source gives 0x0C, and
    // the result is 0xEC.
    const Case cases[] = {
        {0xAA, 0x55, 0, 8, 0x55}, {0xFF, 0x00, 5, 3, 0x1F}, {0x00, 0xFF, 0, 2, 0x03},
        {0xF0, 0x0F, 2, 3, 0xEC}, {0x81, 0x7E, 7, 1, 0x01},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReplaceBits(c.destination, c.source, c.shift, c.width), c.expected)
            << int(c.destination) << " " << int(c.source) << " " << int(c.shift) << " " << int(c.width);
    }
}

TEST(AACBitHelpers, CopyBitsCopiesAndReturnsTheField)
{
    const Bytes bytes = {0xA5, 0x3C};
    Korvel::Core::DataBitInput input(Korvel::Core::DataInputMemory::Create(bytes.data(), bytes.size()));
    std::string target;
    Korvel::Core::DataBitOutput output(Korvel::Core::DataOutputString::Create(&target));
    // The widths 3, 8 and 5 add up to the 16 input bits, and the middle copy crosses a byte
    // boundary: it joins 00101 from 0xA5 with 001 from 0x3C.
    EXPECT_EQ(CopyBits(input, output, 3), 0b101u);
    EXPECT_EQ(CopyBits(input, output, 8), 0b00101001u);
    EXPECT_EQ(CopyBits(input, output, 5), 0b11100u);
    // The output collects bits, so the target string is examined only after the flush.
    output.Flush();
    EXPECT_EQ(Hex(Bytes(target.begin(), target.end())), "A5 3C");
}

// ADTS header reading

TEST(DataToADTSHeader, ReadsTheHeaderOfTheStandardLayout)
{
    // LC, 44100, stereo, no CRC, frame length 15.
    const ADTSHeader header = ParseADTS({0xFF, 0xF1, 0x50, 0x80, 0x01, 0xFF, 0xFC});
    // Byte 0x50 holds profile 1 in its top two bits and index 4 in the next four. The object type
    // is the profile plus 1, which gives 2. The frame length of 15 is spread over three bytes:
    // 0x01 supplies 1 << 3 and the top three bits of 0xFF supply 7.
    EXPECT_EQ(header.sampleRate, 44100u);
    EXPECT_EQ(header.audioObjectType, 2u);
    EXPECT_EQ(header.samplingIndex, 4u);
    EXPECT_EQ(header.protectionAbsent, 1u);
    EXPECT_EQ(header.channelConfig, 2u);
    EXPECT_FALSE(header.pce);
}

TEST(DataToADTSHeader, FieldTable)
{
    struct Case {
        const char* name;
        AdtsFields fields;
        std::uint32_t sampleRate;
        unsigned objectType;
    };
    // Each case starts from the default AdtsFields and changes only what it is about, so the
    // defaults show through elsewhere as 44100 and object type 2.
    const auto with = [](auto change) {
        AdtsFields fields;
        change(fields);
        return fields;
    };
    // The limits sit on the accepted side here: a frame length of 7 is the bare header, 8191 fills
    // the 13-bit field, and several raw data blocks are fine as long as there is no CRC. The
    // refused neighbours are in ChecksRunInFieldOrder.
    const Case cases[] = {
        {"main", with([](AdtsFields& f) { f.profile = 0; }), 44100, 1},
        {"ssr", with([](AdtsFields& f) { f.profile = 2; f.samplingIndex = 3; }), 48000, 3},
        {"ltp 7350", with([](AdtsFields& f) { f.profile = 3; f.samplingIndex = 12; }), 7350, 4},
        {"reserved index 13", with([](AdtsFields& f) { f.samplingIndex = 13; }), 0, 2},
        {"reserved index 14", with([](AdtsFields& f) { f.samplingIndex = 14; }), 0, 2},
        {"mpeg-2 id, layer and private bits ignored",
         with([](AdtsFields& f) { f.id = 1; f.layer = 3; f.privateBit = 1; f.originalCopy = 1; f.home = 1;
                                  f.copyrightBit = 1; f.copyrightStart = 1; f.channelConfig = 7; }),
         44100, 2},
        {"shortest frame", with([](AdtsFields& f) { f.frameLength = 7; }), 44100, 2},
        {"longest frame", with([](AdtsFields& f) { f.frameLength = 8191; }), 44100, 2},
        {"several blocks without CRC", with([](AdtsFields& f) { f.rawDataBlocks = 3; }), 44100, 2},
        {"with CRC", with([](AdtsFields& f) { f.protectionAbsent = 0; f.channelConfig = 1; }), 44100, 2},
    };
    for (const Case& c : cases) {
        BitPacker packer;
        PutAdts(packer, c.fields);
        if (c.fields.protectionAbsent == 0) {
            packer.Put(0x1234, 16);
        }
        // The expectations inside the lambda are EXPECT and not ASSERT, because an ASSERT would
        // leave only the lambda. An exception ends just this case, which is then reported by name
        // below.
        const Failure failure = CatchFailure([&] {
            const ADTSHeader header = ParseADTS(packer.Finish());
            EXPECT_EQ(header.sampleRate, c.sampleRate) << c.name;
            EXPECT_EQ(header.audioObjectType, c.objectType) << c.name;
            EXPECT_EQ(header.samplingIndex, c.fields.samplingIndex) << c.name;
            EXPECT_EQ(header.protectionAbsent, c.fields.protectionAbsent) << c.name;
            EXPECT_EQ(header.channelConfig, c.fields.channelConfig) << c.name;
            EXPECT_FALSE(header.pce) << c.name;
        });
        EXPECT_EQ(failure.kind, Failure::Kind::None) << c.name << ": " << failure;
    }
}

TEST(DataToADTSHeader, ChecksRunInFieldOrder)
{
    struct Case {
        const char* name;
        AdtsFields fields;
        const char* message;
    };
    const auto with = [](auto change) {
        AdtsFields fields;
        change(fields);
        return fields;
    };
    // Each case also breaks every later check, so only the first failing field may speak.
    const Case cases[] = {
        {"sync", with([](AdtsFields& f) { f.sync = 0xFFE; f.samplingIndex = 15; f.frameLength = 0;
                                          f.protectionAbsent = 0; f.rawDataBlocks = 1; }),
         "Invalid data - no sync word found"},
        {"index", with([](AdtsFields& f) { f.samplingIndex = 15; f.frameLength = 0; f.protectionAbsent = 0;
                                           f.rawDataBlocks = 1; }),
         "Invalid frequency index"},
        {"length", with([](AdtsFields& f) { f.frameLength = 6; f.protectionAbsent = 0; f.rawDataBlocks = 1; }),
         "Frame length is smaller than ADTS header size!"},
        {"length 0", with([](AdtsFields& f) { f.frameLength = 0; }), "Frame length is smaller than ADTS header size!"},
        {"blocks", with([](AdtsFields& f) { f.protectionAbsent = 0; f.rawDataBlocks = 1; }),
         "Multiple RDBs per frame with CRC"},
    };
    for (const Case& c : cases) {
        BitPacker packer;
        // Sixteen bits follow the header in each case, so that a header with protection on cannot
        // fail for want of its CRC word instead of giving the message under test.
        PutAdts(packer, c.fields).Put(0x1234, 16);
        const Failure failure = CatchFailure([&] { ParseADTS(packer.Finish()); });
        EXPECT_TRUE(failure.IsPlain(c.message)) << c.name << ": " << failure;
        EXPECT_EQ(failure.function, "DataToADTSHeader") << c.name;
    }
}

TEST(DataToADTSHeader, ReadsThePceOpeningTheRawDataBlock)
{
    struct Case {
        const char* name;
        unsigned protectionAbsent;
        PceFields pce;
    };
    // The cases shift the element or stretch it: the CRC moves it by two whole bytes, so its
    // padding stays the same, while the largest one makes the reader walk through full lists and
    // the longest comment.
    const Case cases[] = {
        {"minimal", 1, MinimalPce()},
        {"comment at an unaligned offset", 1, StereoWithCommentPce()},
        {"behind the CRC word", 0, StereoWithCommentPce()},
        {"largest", 1, LargestPce()},
    };
    for (const Case& c : cases) {
        AdtsFields fields;
        fields.protectionAbsent = c.protectionAbsent;
        const Bytes frame = ADTSWithPce(fields, c.pce);
        const ADTSHeader header = ParseADTS(frame);
        EXPECT_EQ(header.channelConfig, 0u) << c.name;
        // Stops the test here, since the next line reads the blob's bytes.
        ASSERT_TRUE(header.pce) << c.name;
        EXPECT_EQ(Hex(ToBytes(header.pce)), Hex(PceBlobBytes(c.pce))) << c.name;
    }
}

TEST(DataToADTSHeader, OtherFirstElementGivesNoPce)
{
    AdtsFields fields;
    fields.channelConfig = 0;
    BitPacker packer;
    PutAdts(packer, fields).Put(1, 3).Put(0x1F, 8); // a CPE
    // Reading accepts configuration 0 without a PCE and leaves the field empty. Writing such a
    // header back is refused, as ChannelConfigurationZeroNeedsAPce shows.
    EXPECT_FALSE(ParseADTS(packer.Finish()).pce);
}

TEST(DataToADTSHeader, TruncatedInputRaisesFromTheBitReader)
{
    AdtsFields fields;
    fields.protectionAbsent = 0;
    const Bytes frame = ADTSWithPce(fields, LargestPce());
    // Every prefix lacks a bit the reader needs: sync word, header, CRC, element id or PCE.
    for (std::size_t size = 0; size < frame.size(); ++size) {
        // Truncation must surface as a bit reader error (Kind::Core) and not as one of the
        // parser's plain refusals, which keeps damaged fields apart from missing bytes.
        const Failure failure = CatchFailure([&] { ParseADTS(Bytes(frame.begin(), frame.begin() + size)); });
        ASSERT_EQ(failure.kind, Failure::Kind::Core) << size << " of " << frame.size() << ": " << failure;
    }
    // The full frame must parse, otherwise the loop could pass for a reason unrelated to the cut.
    EXPECT_TRUE(ParseADTS(frame).pce);

    // A header with channel configuration 0 and nothing behind it.
    EXPECT_EQ(CatchFailure([] { ParseADTS({0xFF, 0xF1, 0x50, 0x00, 0x01, 0xFF, 0xFC}); }).kind, Failure::Kind::Core);
}

// ADTS header writing

TEST(ADTSHeaderToData, WritesTheStandardLayoutWithVariableRateFullness)
{
    ADTSHeader header;
    header.sampleRate = 44100;
    header.audioObjectType = 2;
    header.samplingIndex = 4;
    header.protectionAbsent = 1;
    header.channelConfig = 2;
    // Compared with the header read in ReadsTheHeaderOfTheStandardLayout, only the frame length
    // differs: it is written as 0, which turns 01 FF into 00 1F. The eleven fullness bits stay all
    // ones, the value that stands for a variable rate.
    EXPECT_EQ(Hex(ToBytes(ADTSHeaderToData(header))), "FF F1 50 80 00 1F FC");
}

TEST(ADTSHeaderToData, FieldTable)
{
    struct Case {
        unsigned objectType, samplingIndex, channelConfig, protectionAbsent;
    };
    // sampleRate is left unset on purpose of the layout: only the index goes into the header, so
    // index 13 is written as it stands although it has no rate. The last case asks for a CRC and
    // must still come out without one.
    for (const Case c : {Case{1, 3, 1, 1}, Case{3, 12, 7, 1}, Case{4, 13, 6, 1}, Case{2, 8, 2, 0}}) {
        ADTSHeader header;
        header.audioObjectType = static_cast<std::uint8_t>(c.objectType);
        header.samplingIndex = static_cast<std::uint8_t>(c.samplingIndex);
        header.channelConfig = static_cast<std::uint8_t>(c.channelConfig);
        header.protectionAbsent = static_cast<std::uint8_t>(c.protectionAbsent);

        AdtsFields expected;
        // The 2-bit profile is the object type minus 1, so types 1 to 4 are the ones that fit;
        // type 4 gives profile 3.
        expected.profile = c.objectType - 1;
        expected.samplingIndex = c.samplingIndex;
        expected.channelConfig = c.channelConfig;
        // No CRC word is written, so none may be announced.
        expected.protectionAbsent = 1;
        expected.frameLength = 0;
        BitPacker packer;
        EXPECT_EQ(Hex(ToBytes(ADTSHeaderToData(header))), Hex(PutAdts(packer, expected).Finish()))
            << c.objectType << " " << c.samplingIndex << " " << c.channelConfig << " " << c.protectionAbsent;
    }
}

TEST(ADTSHeaderToData, ChannelConfigurationZeroNeedsAPce)
{
    ADTSHeader header;
    header.audioObjectType = 2;
    header.samplingIndex = 4;
    header.channelConfig = 0;
    const Failure failure = CatchFailure([&] { ADTSHeaderToData(header); });
    // Configuration 0 without an element would leave a decoder with no channel layout, so the
    // writer refuses it instead of emitting a bare header.
    EXPECT_TRUE(failure.IsPlain("PCE data not found")) << failure;
    EXPECT_EQ(failure.function, "ADTSHeaderToData");
}

TEST(ADTSHeaderToData, PceIsAlignedToTheFrameAndReadsBackTheSame)
{
    // The blob is aligned to its own start, but in the frame the element begins 3 bits into a
    // byte. The writer must work out the padding before the comment anew, and the reader must undo
    // that to return the original blob.
    for (const PceFields& pce : {MinimalPce(), StereoWithCommentPce(), LargestPce()}) {
        ADTSHeader header;
        header.sampleRate = 44100;
        header.audioObjectType = 2;
        header.samplingIndex = 4;
        header.protectionAbsent = 1;
        header.channelConfig = 0;
        header.pce = MakeBlob(PceBlobBytes(pce));

        AdtsFields fields;
        fields.frameLength = 0;
        const Bytes written = ToBytes(ADTSHeaderToData(header));
        EXPECT_EQ(Hex(written), Hex(ADTSWithPce(fields, pce))) << pce.comment;

        // Written headers carry frame_length 0, which the reader refuses: give it the frame's.
        const ADTSHeader back = ParseADTS(ToBytes(SetADTSFrameLength(MakeBlob(written), written.size())));
        ASSERT_TRUE(back.pce);
        EXPECT_EQ(Hex(ToBytes(back.pce)), Hex(PceBlobBytes(pce))) << pce.comment;
        // The size covers the header together with its PCE, so here it is the whole buffer. It is
        // asked of the bytes as written, which shows that this function, unlike the reader,
        // accepts a frame length of 0.
        EXPECT_EQ(GetADTSHeaderSize(written.data(), written.size()), written.size());
    }
}

TEST(ADTSHeaderToData, RoundTripFromBytes)
{
    // The frame read and the header expected back, which has frame_length 0.
    std::vector<std::pair<Bytes, Bytes>> frames;
    for (const unsigned profile : {0u, 1u, 3u}) {
        for (const unsigned channelConfig : {1u, 2u, 6u}) {
            AdtsFields fields;
            fields.profile = profile;
            // Ties a different index to each profile: 3, 4 and 6 for profiles 0, 1 and 3. A mix-up
            // of the two neighbouring fields would then show in the bytes.
            fields.samplingIndex = 3 + profile;
            fields.channelConfig = channelConfig;
            fields.frameLength = 371;
            BitPacker packer;
            const Bytes frame = PutAdts(packer, fields).Finish();
            // The frame length is not kept in the header struct, so 371 cannot survive the trip;
            // apart from it the bytes must be identical.
            fields.frameLength = 0;
            BitPacker expected;
            frames.emplace_back(frame, PutAdts(expected, fields).Finish());
        }
    }
    for (const PceFields& pce : {StereoWithCommentPce(), LargestPce()}) {
        AdtsFields fields;
        fields.frameLength = 8191;
        const Bytes frame = ADTSWithPce(fields, pce);
        fields.frameLength = 0;
        frames.emplace_back(frame, ADTSWithPce(fields, pce));
    }
    for (const auto& [frame, expected] : frames) {
        EXPECT_EQ(Hex(ToBytes(ADTSHeaderToData(ParseADTS(frame)))), Hex(expected));
    }
}

// AudioSpecificConfig reading

TEST(DataToAudioSpecificConfig, FieldTable)
{
    struct Case {
        const char* name;
        Bytes bytes;
        // For SBR and PS these are the values of the underlying codec, not of the extension. "SBR
        // over LC" starts with type 5, index 6 and extension index 3, and reports type 2 and
        // 24000, not type 5 or 48000.
        unsigned objectType, samplingIndex;
        std::uint32_t sampleRate;
        unsigned channelConfig;
    };
    // Index 15 puts a 24-bit rate into the stream, and the reported index stays 15 even where the
    // table has an entry for that rate, as with 48000. 96000 is the highest rate accepted and 7
    // the highest channel configuration.
    const Case cases[] = {
        {"LC 44100 stereo", {0x12, 0x10}, 2, 4, 44100, 2},
        {"explicit rate", BitPacker().Put(2, 5).Put(15, 4).Put(0x00BB80, 24).Put(2, 4).Put(0, 3).Finish(), 2, 15,
         48000, 2},
        {"explicit 96000", BitPacker().Put(2, 5).Put(15, 4).Put(96000, 24).Put(1, 4).Finish(), 2, 15, 96000, 1},
        {"reserved index 13", BitPacker().Put(2, 5).Put(13, 4).Put(1, 4).Finish(), 2, 13, 0, 1},
        {"reserved index 14", BitPacker().Put(1, 5).Put(14, 4).Put(7, 4).Finish(), 1, 14, 0, 7},
        {"SBR over LC", BitPacker().Put(5, 5).Put(6, 4).Put(2, 4).Put(3, 4).Put(2, 5).Put(0, 3).Finish(), 2, 6,
         24000, 2},
        {"SBR with explicit extension rate",
         BitPacker().Put(5, 5).Put(3, 4).Put(1, 4).Put(15, 4).Put(96000, 24).Put(2, 5).Finish(), 2, 3, 48000, 1},
        {"PS over LC", BitPacker().Put(29, 5).Put(7, 4).Put(2, 4).Put(4, 4).Put(2, 5).Finish(), 2, 7, 22050, 2},
        {"escaped object type", BitPacker().Put(31, 5).Put(1, 6).Put(4, 4).Put(2, 4).Finish(), 33, 4, 44100, 2},
        {"ALS", BitPacker().Put(31, 5).Put(0b000100, 6).Put(3, 4).Put(2, 4).Put(0, 5).Put(0x414C53, 24).Finish(), 36,
         3, 48000, 2},
    };
    for (const Case& c : cases) {
        const Failure failure = CatchFailure([&] {
            const AudioSpecificConfig config = ParseASC(c.bytes);
            EXPECT_EQ(config.audioObjectType, c.objectType) << c.name;
            EXPECT_EQ(config.samplingIndex, c.samplingIndex) << c.name;
            EXPECT_EQ(config.sampleRate, c.sampleRate) << c.name;
            EXPECT_EQ(config.channelConfig, c.channelConfig) << c.name;
            EXPECT_FALSE(config.pce) << c.name;
        });
        EXPECT_EQ(failure.kind, Failure::Kind::None) << c.name << ": " << failure;
    }
}

TEST(DataToAudioSpecificConfig, FindsThePceBehindEveryConfigurationForm)
{
    struct Case {
        const char* name;
        BitPacker head; // up to GASpecificConfig's three flags, included
        PceFields pce;
        unsigned objectType;
    };
    // The forms differ in how many bits precede the element, so it starts at different offsets
    // within a byte: "plain" has 16 bits in front, the SBR form 53. In the ALS case without the
    // identifier another 24 bits come before the flags, and the reader must skip those too. ER
    // BSAC carries an extra 4-bit channel configuration behind its object type.
    Case cases[] = {
        {"plain", BitPacker().Put(2, 5).Put(4, 4).Put(0, 4).Put(0, 3), StereoWithCommentPce(), 2},
        {"explicit rate", BitPacker().Put(2, 5).Put(15, 4).Put(44100, 24).Put(0, 4).Put(0, 3), LargestPce(), 2},
        {"SBR, explicit extension rate, ER BSAC",
         BitPacker().Put(5, 5).Put(4, 4).Put(0, 4).Put(15, 4).Put(88200, 24).Put(22, 5).Put(1, 4).Put(0, 3),
         StereoWithCommentPce(), 22},
        {"ALS with its identifier",
         BitPacker().Put(31, 5).Put(4, 6).Put(3, 4).Put(0, 4).Put(0, 5).Put(0x414C53, 24).Put(0, 3),
         StereoWithCommentPce(), 36},
        {"ALS without its identifier",
         BitPacker().Put(31, 5).Put(4, 6).Put(3, 4).Put(0, 4).Put(0, 5).Put(0x123456, 24).Put(0xABCDEF, 24).Put(0, 3),
         MinimalPce(), 36},
    };
    // The cases are not const because the element is appended to the case's own packer, so each
    // head serves once.
    for (Case& c : cases) {
        const Bytes bytes = PutPce(c.head, c.pce).Finish();
        const AudioSpecificConfig config = ParseASC(bytes);
        EXPECT_EQ(config.audioObjectType, c.objectType) << c.name;
        ASSERT_TRUE(config.pce) << c.name;
        EXPECT_EQ(Hex(ToBytes(config.pce)), Hex(PceBlobBytes(c.pce))) << c.name;
    }
}

TEST(DataToAudioSpecificConfig, ChecksRunInFieldOrder)
{
    struct Case {
        const char* name;
        Bytes bytes;
        const char* message;
        const char* function;
    };
    // The first case has two faults, rate 96001 and configuration 9, and the rate comes first in
    // the stream, so its message must win. In the last case the fields end at bit 22; with three
    // flag bits the element would start at bit 25, beyond the 24 bits present.
    const Case cases[] = {
        {"rate above 96000 before the channel check",
         BitPacker().Put(2, 5).Put(15, 4).Put(96001, 24).Put(9, 4).Finish(), "Invalid sample rate",
         "DataToAudioSpecificConfig"},
        {"channel configuration 8", BitPacker().Put(2, 5).Put(4, 4).Put(8, 4).Finish(),
         "Invalid channel configuration", "DataToAudioSpecificConfig"},
        {"channel configuration 15", BitPacker().Put(2, 5).Put(3, 4).Put(15, 4).Finish(),
         "Invalid channel configuration", "DataToAudioSpecificConfig"},
        {"no bit behind the configuration", {0x12, 0x00}, "Invalid PCE data", "ExtractPCEFromASCExtradata"},
        {"SBR ending at the PCE start",
         BitPacker().Put(5, 5).Put(4, 4).Put(0, 4).Put(3, 4).Put(2, 5).Put(0, 2).Finish(),
         "Invalid PCE data", "ExtractPCEFromASCExtradata"},
    };
    for (const Case& c : cases) {
        const Failure failure = CatchFailure([&] { ParseASC(c.bytes); });
        EXPECT_TRUE(failure.IsPlain(c.message)) << c.name << ": " << failure;
        EXPECT_EQ(failure.function, c.function) << c.name;
    }
}

TEST(DataToAudioSpecificConfig, TruncatedInputRaisesFromTheBitReader)
{
    BitPacker packer;
    packer.Put(2, 5).Put(4, 4).Put(0, 4).Put(0, 3);
    const Bytes config = PutPce(packer, LargestPce()).Finish();
    for (std::size_t size = 0; size < config.size(); ++size) {
        const Failure failure = CatchFailure([&] { ParseASC(Bytes(config.begin(), config.begin() + size)); });
        // Two bytes hold exactly the 13 configuration bits and the 3 flags. The element would
        // start at the very end, which the extraction refuses itself before it reads; with any
        // other length the bit reader runs out first.
        if (size == 2) {
            EXPECT_TRUE(failure.IsPlain("Invalid PCE data")) << failure;
        } else {
            ASSERT_EQ(failure.kind, Failure::Kind::Core) << size << " of " << config.size() << ": " << failure;
        }
    }
    EXPECT_TRUE(ParseASC(config).pce);
}

TEST(ExtractPCEFromASCExtradata, StartsThreeBitsBehindTheOffset)
{
    BitPacker packer;
    packer.Put(2, 5).Put(4, 4).Put(0, 4).Put(0, 3);
    const Bytes config = PutPce(packer, StereoWithCommentPce()).Finish();
    // The offset names the end of the configuration, not the element: 5 + 4 + 4 bits make 13, and
    // the three GASpecificConfig flags put the PCE at bit 16.
    EXPECT_EQ(Hex(ToBytes(ExtractPCEFromASCExtradata(config.data(), config.size(), 13))),
              Hex(PceBlobBytes(StereoWithCommentPce())));

    const std::uint64_t bits = config.size() * 8;
    // At bits - 3 the element would start exactly at the end, the first start that is refused. The
    // last offset guards against wrapping: adding 3 in 64 bits would give 1, which looks like a
    // valid start.
    for (const std::uint64_t offset : {bits - 3, bits, bits + 100, std::numeric_limits<std::uint64_t>::max() - 1}) {
        const Failure failure = CatchFailure([&] { ExtractPCEFromASCExtradata(config.data(), config.size(), offset); });
        EXPECT_TRUE(failure.IsPlain("Invalid PCE data")) << offset << ": " << failure;
    }
    // One bit earlier a single bit remains, so the range check passes and the bit reader fails on
    // the first field.
    EXPECT_EQ(CatchFailure([&] { ExtractPCEFromASCExtradata(config.data(), config.size(), bits - 4); }).kind,
              Failure::Kind::Core);
}

// AudioSpecificConfig writing

TEST(AudioSpecificConfigToData, WritesTheTwoByteForm)
{
    AudioSpecificConfig config;
    config.sampleRate = 44100;
    config.audioObjectType = 2;
    config.samplingIndex = 4;
    config.channelConfig = 2;
    // The sixteen bits are type 2 (00010), index 4 (0100), channels 2 (0010) and three zero flags.
    EXPECT_EQ(Hex(ToBytes(AudioSpecificConfigToData(config))), "12 10");
}

TEST(AudioSpecificConfigToData, PceFollowsTheConfiguration)
{
    AudioSpecificConfig config;
    config.sampleRate = 44100;
    config.audioObjectType = 2;
    config.samplingIndex = 4;
    config.channelConfig = 0;

    const Failure failure = CatchFailure([&] { AudioSpecificConfigToData(config); });
    EXPECT_TRUE(failure.IsPlain("PCE data not found")) << failure;
    EXPECT_EQ(failure.function, "AudioSpecificConfigToData");

    const Bytes pce = PceBlobBytes(StereoWithCommentPce());
    config.pce = MakeBlob(pce);
    // The head is exactly two bytes long, so the element keeps the alignment of its blob and the
    // blob's bytes can be expected unchanged behind it.
    Bytes expected = {0x12, 0x00};
    expected.insert(expected.end(), pce.begin(), pce.end());
    EXPECT_EQ(Hex(ToBytes(AudioSpecificConfigToData(config))), Hex(expected));
}

TEST(AudioSpecificConfigToData, EscapedObjectTypeAndExplicitRate)
{
    AudioSpecificConfig config;
    config.sampleRate = 44100;
    config.audioObjectType = 33;
    config.samplingIndex = 15;
    config.channelConfig = 0;
    config.pce = MakeBlob(PceBlobBytes(LargestPce()));

    BitPacker packer;
    // Index 15 must be written with its 24-bit rate even though 44100 has index 4 in the table.
    // The head takes 46 bits, so the element starts 6 bits into a byte and, unlike in the previous
    // test, cannot be appended as whole bytes.
    packer.Put(31, 5).Put(1, 6).Put(15, 4).Put(44100, 24).Put(0, 4).Put(0, 3);
    EXPECT_EQ(Hex(ToBytes(AudioSpecificConfigToData(config))), Hex(PutPce(packer, LargestPce()).Finish()));

    // 31 is the escape code itself and so cannot name a type, and 96 would need 64 in the 6-bit
    // extension, which ends at 63. Types 32 to 95 are the escaped range.
    for (const unsigned objectType : {31u, 96u, 255u}) {
        config.audioObjectType = static_cast<std::uint8_t>(objectType);
        const Failure unwritable = CatchFailure([&] { AudioSpecificConfigToData(config); });
        EXPECT_TRUE(unwritable.IsPlain("Invalid audio object type")) << objectType << ": " << unwritable;
    }
}

TEST(AudioSpecificConfigToData, RoundTripFromBytes)
{
    // The two-byte forms cover types 2, 2 and 1 with indices 4, 3 and 4 and with 2, 2 and 1
    // channels.
    std::vector<Bytes> configs = {{0x12, 0x10}, {0x11, 0x90}, {0x0A, 0x08}};
    BitPacker plain;
    plain.Put(2, 5).Put(4, 4).Put(0, 4).Put(0, 3);
    configs.push_back(PutPce(plain, StereoWithCommentPce()).Finish());
    BitPacker escaped;
    // 64000 also has a table index, so this input comes back unchanged only if the writer keeps
    // the explicit form it was read from and does not shorten it.
    escaped.Put(31, 5).Put(1, 6).Put(15, 4).Put(64000, 24).Put(0, 4).Put(0, 3);
    configs.push_back(PutPce(escaped, MinimalPce()).Finish());
    for (const Bytes& config : configs) {
        EXPECT_EQ(Hex(ToBytes(AudioSpecificConfigToData(ParseASC(config)))), Hex(config));
    }
}

} // namespace
