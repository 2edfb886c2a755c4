/*
 * Translates the description of an AAC stream between ADTS headers and AudioSpecificConfig bytes,
 * and adds ADTS headers to packets or strips them. Bytes are parsed into a struct, the struct is
 * converted to the other kind, and that is written out again. With channel configuration 0 the
 * layout lies in a program config element (PCE), which travels along as a blob and is copied field
 * by field because its padding depends on where it starts. A header built here has frame length 0
 * until SetADTSFrameLength fills it in for a packet.
 */
#include <Proc/CodecParsers/AACCodecParser.h>

#include <Korvel/Exceptions/CoreException.h>
#include <Korvel/Exceptions/Raise.h>
#include <Korvel/FF/CreatePacket.h>
#include <Korvel/Media/DataFactories.h>
#include <Proc/Wrappers/SafeTypes.h>

extern "C" {
#include <libavcodec/packet.h>
}

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>

namespace Korvel::Proc {

namespace {

constexpr const char* kSourceFile = "Proc/CodecParsers/AACCodecParser";

// Sixteen entries cover each value of a 4-bit index, so a freshly read index can be looked up
// without a range check. A 0 means the index names no rate.
constexpr std::array<std::uint32_t, 16> kSampleRates = {
    96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350, 0, 0, 0,
};
// Indices from here on are reserved (13, 14) or escape to an explicit rate (15).
constexpr std::size_t kDefinedSampleRates = 13;

constexpr std::size_t kADTSHeaderSize = 7;
// The CRC adds 16 bits to the 7-byte header.
constexpr std::size_t kADTSHeaderWithCRCSize = 9;
// The frame length field has 13 bits, so a frame, header included, can be at most 8191 bytes.
constexpr std::uint64_t kMaxADTSFrameLength = 0x1FFF;
constexpr std::uint64_t kPCEElementId = 5;
constexpr std::uint8_t kObjectTypeEscape = 31;
constexpr std::uint8_t kObjectTypeSBR = 5;
constexpr std::uint8_t kObjectTypePS = 29;
constexpr std::uint8_t kObjectTypeERBSAC = 22;
constexpr std::uint8_t kObjectTypeALS = 36;
constexpr std::uint64_t kALSIdentifier = 0x414C53; // "ALS"
constexpr std::uint32_t kMaxSampleRate = 96000;

Core::DataBitInput MakeReader(const std::uint8_t* data, std::size_t size)
{
    return Core::DataBitInput(Core::DataInputMemory::Create(data, size));
}

boost::intrusive_ptr<IBlob> ToBlob(const std::string& bytes)
{
    return Media::BlobFF::Create(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// The count must not exceed 8, because the cast would drop the upper bits of anything wider.
std::uint8_t ReadByte(Core::DataBitInput& input, std::uint64_t count)
{
    return static_cast<std::uint8_t>(input.ReadBits(count));
}

// Writes up to 32 bits in pieces of at most 8.
void WriteWide(Core::DataBitOutput& output, std::uint32_t value, unsigned count)
{
    // The highest bits go first, and an uneven count is evened out by the first piece: 24 bits go
    // as 8, 8 and 8, while 11 would go as 3 and then 8.
    while (count != 0) {
        const unsigned piece = (count % 8 != 0) ? count % 8 : 8;
        count -= piece;
        output.WriteBits(static_cast<std::uint8_t>(value >> count), piece);
    }
}

// Copies the element behind its id into output, with byte_alignment counted from the first bit
// of input and of output respectively. Output is flushed at the alignment point.
void CopyProgramConfigElementTo(Core::DataBitInput& input, Core::DataBitOutput& output)
{
    // element_instance_tag, object_type and sampling_frequency_index.
    CopyBits(input, output, 8);
    // The three fields have 4 + 2 + 4 = 10 bits, split in two because CopyBits moves at most 8 at
    // a time.
    CopyBits(input, output, 2);

    // These counts are kept because the length of the element lists further down follows from
    // them.
    const std::uint64_t front = CopyBits(input, output, 4);
    const std::uint64_t side = CopyBits(input, output, 4);
    const std::uint64_t back = CopyBits(input, output, 4);
    const std::uint64_t lfe = CopyBits(input, output, 2);
    const std::uint64_t assoc = CopyBits(input, output, 3);
    const std::uint64_t cc = CopyBits(input, output, 4);

    if (CopyBits(input, output, 1) != 0) { // mono_mixdown_present
        CopyBits(input, output, 4);
    }
    if (CopyBits(input, output, 1) != 0) { // stereo_mixdown_present
        CopyBits(input, output, 4);
    }
    if (CopyBits(input, output, 1) != 0) { // matrix_mixdown_idx_present
        CopyBits(input, output, 3);
    }

    // Element lists: a flag and a tag per front, side, back and cc element, a tag per lfe and
    // assoc element.
    std::uint64_t listBits = (front + side + back + cc) * 5 + (lfe + assoc) * 4;
    // Two front elements, one back and one lfe give 3 * 5 + 4 = 19 bits: one round here copies 16
    // and the loop below the last 3. With all counts at their maximum the lists take 340 bits.
    while (listBits > 16) {
        CopyBits(input, output, 8);
        CopyBits(input, output, 8);
        listBits -= 16;
    }
    while (listBits != 0) {
        const std::uint64_t piece = std::min<std::uint64_t>(listBits, 8);
        CopyBits(input, output, piece);
        listBits -= piece;
    }

    // byte_alignment. Every reader starts on a byte of its data, so the bits left tell how far
    // the next boundary is.
    output.Flush();
    // The input's padding is skipped rather than copied, since input and output may need different
    // amounts. With 43 bits left, 3 are skipped and 40 remain, which is a whole number of bytes.
    input.ReadBits(input.BitsLeft() % 8);

    // The comment is preceded by its length in bytes, so up to 255 bytes follow; they belong to
    // the element and must be copied for the reader to end behind it.
    const std::uint8_t commentBytes = CopyBits(input, output, 8);
    for (unsigned i = 0; i < commentBytes; ++i) {
        CopyBits(input, output, 8);
    }
}

// Re-copies a PCE blob into output, so that its alignment follows output's byte grid.
void WritePCEBlob(Core::DataBitOutput& output, const IBlob& pce)
{
    // The blob starts behind the 3-bit element id. A caller whose format needs the id has to write
    // it first, as ADTSHeaderToData does.
    Core::DataBitInput input = MakeReader(pce.GetData(), pce.GetSize());
    CopyProgramConfigElementTo(input, output);
}

void WriteAudioObjectType(Core::DataBitOutput& output, std::uint8_t objectType)
{
    // This is the inverse of ReadAudioObjectType. Types below 31 fit the 5-bit field directly.
    if (objectType < kObjectTypeEscape) {
        output.WriteBits(objectType, 5);
        return;
    }
    // 31 itself is the escape mark and can't be written as a type. The 6 bits behind the mark hold
    // 0 to 63, so 32 + 63 = 95 is the highest type.
    if (objectType == kObjectTypeEscape || objectType > kObjectTypeEscape + 1 + 63) {
        RaiseException<Korvel::Exception>(KORVEL_SOURCE_LOCATION_AS(kSourceFile, "AudioSpecificConfigToData"),
                                          "Invalid audio object type");
    }
    // Type 36 is written as 31 and then 36 - 31 - 1 = 4, which reads back as 32 + 4.
    output.WriteBits(kObjectTypeEscape, 5);
    output.WriteBits(static_cast<std::uint8_t>(objectType - kObjectTypeEscape - 1), 6);
}

} // namespace

// Only an index above 15 raises; 13 to 15 return the table's 0, so callers have to treat 0 as no
// rate.
std::uint32_t SamplingIndexToSampleRate(std::uint8_t index)
{
    if (index >= kSampleRates.size()) {
        RaiseException<Korvel::Exception>(KORVEL_SOURCE_LOCATION(kSourceFile), "Invalid sample rate index");
    }
    return kSampleRates[index];
}

// Only exact rates match: 44100 gives 4, while 44000 raises.
std::uint8_t SampleRateToSamplingIndex(std::uint32_t sampleRate)
{
    // The reserved entries hold 0, which is not a rate.
    for (std::size_t index = 0; index < kDefinedSampleRates; ++index) {
        if (kSampleRates[index] == sampleRate) {
            return static_cast<std::uint8_t>(index);
        }
    }
    RaiseException<Korvel::Exception>(KORVEL_SOURCE_LOCATION(kSourceFile), "Invalid sample rate value");
}

// Only the 12 sync bits are tested, so a match does not prove that a complete header follows. The
// size is checked first, which lets null data with size 0 through as false.
bool IsADTS(const std::uint8_t* data, std::size_t size)
{
    return size >= 2 && data[0] == 0xFF && (data[1] & 0xF0) == 0xF0;
}

// The element id is the top 3 bits of the first byte: 0xA0 >> 5 is 5, a PCE.
bool StartsWithPCE(const std::uint8_t* data, std::size_t size)
{
    return size != 0 && (data[0] >> 5) == kPCEElementId;
}

std::uint8_t ReadAudioObjectType(Core::DataBitInput& input)
{
    const std::uint8_t objectType = ReadByte(input, 5);
    if (objectType == kObjectTypeEscape) {
        return static_cast<std::uint8_t>(32 + ReadByte(input, 6));
    }
    return objectType;
}

// At most 8 bits can be moved per call. The value is returned so that callers can branch on a flag
// or a count while copying it.
std::uint8_t CopyBits(Core::DataBitInput& input, Core::DataBitOutput& output, std::uint64_t count)
{
    const std::uint8_t bits = ReadByte(input, count);
    output.WriteBits(bits, count);
    return bits;
}

// The source bits must already be in their final position, as the shift only places the mask. With
// shift 0 and width 2, destination 0x50 and source 0x03 give 0x53.
std::uint8_t ReplaceBits(std::uint8_t destination, std::uint8_t source, std::uint8_t shift, std::uint8_t width)
{
    if (shift >= 8) {
        return destination;
    }
    // Widths of 8 and more are handled apart, so that the shift can't reach the width of the type.
    const unsigned ones = width >= 8 ? 0xFFu : (1u << width) - 1u;
    const unsigned mask = (ones << shift) & 0xFFu;
    return static_cast<std::uint8_t>((destination & ~mask) | (source & mask));
}

// The input must stand just behind the element id. In the blob the alignment counts from the
// blob's first byte, whatever it was in the source, so the blob has to be re-copied, not pasted,
// into another stream.
boost::intrusive_ptr<IBlob> CopyProgramConfigElement(Core::DataBitInput& input)
{
    std::string bytes;
    Core::DataBitOutput output(Core::DataOutputString::Create(&bytes));
    CopyProgramConfigElementTo(input, output);
    output.Flush();
    return ToBlob(bytes);
}

ADTSHeader DataToADTSHeader(const std::uint8_t* data, std::size_t size)
{
    Core::DataBitInput input = MakeReader(data, size);
    ADTSHeader header;

    if (input.ReadBits(12) != 0xFFF) {
        RaiseException<Korvel::Exception>(KORVEL_SOURCE_LOCATION(kSourceFile), "Invalid data - no sync word found");
    }
    input.ReadBits(1); // ID
    input.ReadBits(2); // layer
    header.protectionAbsent = ReadByte(input, 1);
    // The 2-bit profile is one less than the object type: profile 1 is type 2.
    header.audioObjectType = static_cast<std::uint8_t>(ReadByte(input, 2) + 1);
    header.samplingIndex = ReadByte(input, 4);
    // Index 15 would announce an explicit rate, for which an ADTS header has no field.
    if (header.samplingIndex > 14) {
        RaiseException<Korvel::Exception>(KORVEL_SOURCE_LOCATION(kSourceFile), "Invalid frequency index");
    }
    input.ReadBits(1); // private_bit
    header.channelConfig = ReadByte(input, 3);
    input.ReadBits(4); // original_copy, home, copyright_identification_bit and _start
    // The length counts the header as well, so a smaller value can't be right. It is checked but
    // not kept, because it changes from packet to packet.
    if (input.ReadBits(13) < kADTSHeaderSize) {
        RaiseException<Korvel::Exception>(KORVEL_SOURCE_LOCATION(kSourceFile),
                                          "Frame length is smaller than ADTS header size!");
    }
    input.ReadBits(11); // adts_buffer_fullness
    const std::uint64_t rawDataBlocks = input.ReadBits(2);
    // Such a frame carries block positions ahead of its CRC, so the 16-bit skip below would not
    // end at the raw data.
    if (header.protectionAbsent == 0 && rawDataBlocks > 0) {
        RaiseException<Korvel::Exception>(KORVEL_SOURCE_LOCATION(kSourceFile), "Multiple RDBs per frame with CRC");
    }

    if (header.channelConfig == 0) {
        if (header.protectionAbsent == 0) {
            input.ReadBits(16); // crc_check
        }
        // If the raw data opens with another element, the PCE stays null, and the conversions that
        // need one raise later.
        if (input.ReadBits(3) == kPCEElementId) {
            header.pce = CopyProgramConfigElement(input);
        }
    }
    header.sampleRate = kSampleRates[header.samplingIndex];
    return header;
}

// Builds a header to be reused for many packets: 7 bytes, followed by the PCE if the channel
// configuration is 0.
boost::intrusive_ptr<IBlob> ADTSHeaderToData(const ADTSHeader& header)
{
    const auto channelConfig = static_cast<std::uint8_t>(header.channelConfig & 0x7);
    if (channelConfig == 0 && !header.pce) {
        RaiseException<Korvel::Exception>(KORVEL_SOURCE_LOCATION(kSourceFile), "PCE data not found");
    }

    std::string bytes;
    Core::DataBitOutput output(Core::DataOutputString::Create(&bytes));
    output.WriteBits(0xF, 4); // syncword
    output.WriteBits(0xFF, 8);
    output.WriteBits(0, 1); // ID: MPEG-4
    output.WriteBits(0, 2); // layer
    // No CRC word is written, so none is announced whatever the header held.
    output.WriteBits(1, 1);
    // The inverse of the parser's + 1: type 2 is written as profile 1.
    output.WriteBits(static_cast<std::uint8_t>((header.audioObjectType - 1) & 0x3), 2);
    output.WriteBits(header.samplingIndex, 4);
    output.WriteBits(0, 1); // private_bit
    output.WriteBits(channelConfig, 3);
    output.WriteBits(0, 4); // original_copy, home, copyright_identification_bit and _start
    output.WriteBits(0, 5); // frame_length, set per packet
    output.WriteBits(0, 8);
    output.WriteBits(0x7, 3); // adts_buffer_fullness 0x7FF: variable rate
    output.WriteBits(0xFF, 8);
    output.WriteBits(0, 2); // number_of_raw_data_blocks_in_frame
    // The fields add up to 56 bits, exactly 7 bytes, so the PCE that may follow starts on a byte
    // boundary.
    output.Flush();

    if (channelConfig == 0) {
        // The PCE opens the raw data block; its byte_alignment refers to the frame's bytes.
        output.WriteBits(kPCEElementId, 3);
        WritePCEBlob(output, *header.pce);
        output.Flush();
    }
    return ToBlob(bytes);
}

// The offset is where GASpecificConfig starts, counted in bits from the beginning of the config.
boost::intrusive_ptr<IBlob> ExtractPCEFromASCExtradata(const std::uint8_t* data, std::size_t size,
                                                       std::uint64_t bitOffset)
{
    // GASpecificConfig: frameLengthFlag, dependsOnCoreCoder, extensionFlag, then the PCE.
    const std::uint64_t sizeInBits = static_cast<std::uint64_t>(size) * 8;
    // The first test also keeps the subtraction in the second from wrapping around. More than the
    // 3 flag bits must be left.
    if (bitOffset >= sizeInBits || sizeInBits - bitOffset <= 3) {
        RaiseException<Korvel::Exception>(KORVEL_SOURCE_LOCATION(kSourceFile), "Invalid PCE data");
    }
    // The reader starts at the config's first byte and not at the PCE, because the alignment
    // inside the PCE counts from there. In a plain config the offset is 5 + 4 + 4 = 13, so the PCE
    // begins at bit 16.
    Core::DataBitInput input = MakeReader(data, size);
    input.ReadBits(bitOffset + 3);
    return CopyProgramConfigElement(input);
}

AudioSpecificConfig DataToAudioSpecificConfig(const std::uint8_t* data, std::size_t size)
{
    Core::DataBitInput input = MakeReader(data, size);
    AudioSpecificConfig config;

    config.audioObjectType = ReadAudioObjectType(input);
    config.samplingIndex = ReadByte(input, 4);
    if (config.samplingIndex == 15) {
        // The index stays 15 beside the explicit rate, which tells AudioSpecificConfigToData to
        // write the rate out again.
        config.sampleRate = static_cast<std::uint32_t>(input.ReadBits(24));
    } else {
        config.sampleRate = kSampleRates[config.samplingIndex];
    }
    // Only an explicit rate can fail here, as the table ends at 96000.
    if (config.sampleRate > kMaxSampleRate) {
        RaiseException<Korvel::Exception>(KORVEL_SOURCE_LOCATION(kSourceFile), "Invalid sample rate");
    }
    config.channelConfig = ReadByte(input, 4);
    if (config.channelConfig > 7) {
        RaiseException<Korvel::Exception>(KORVEL_SOURCE_LOCATION(kSourceFile), "Invalid channel configuration");
    }

    // Types 5 and 29 wrap another type: the extension's rate is read past, and the type that
    // follows replaces the wrapper. The result thus describes the core stream, with the core's own
    // sample rate.
    if (config.audioObjectType == kObjectTypeSBR || config.audioObjectType == kObjectTypePS) {
        if (input.ReadBits(4) == 15) { // extensionSamplingFrequencyIndex
            input.ReadBits(24);
        }
        config.audioObjectType = ReadAudioObjectType(input);
        if (config.audioObjectType == kObjectTypeERBSAC) {
            input.ReadBits(4); // extensionChannelConfiguration
        }
    }
    if (config.audioObjectType == kObjectTypeALS) {
        input.ReadBits(5);
        if (input.ReadBits(24) != kALSIdentifier) {
            input.ReadBits(24);
        }
    }

    if (config.channelConfig == 0) {
        // The bits consumed so far are the total minus those left. ExtractPCEFromASCExtradata gets
        // the whole data again with this offset.
        const std::uint64_t bitOffset = static_cast<std::uint64_t>(size) * 8 - input.BitsLeft();
        config.pce = ExtractPCEFromASCExtradata(data, size, bitOffset);
    }
    return config;
}

// A plain config takes 5 + 4 + 4 + 3 = 16 bits: type 2, index 4 (44100 Hz) and 2 channels give the
// bytes 0x12 0x10.
boost::intrusive_ptr<IBlob> AudioSpecificConfigToData(const AudioSpecificConfig& config)
{
    if (config.channelConfig == 0 && !config.pce) {
        RaiseException<Korvel::Exception>(KORVEL_SOURCE_LOCATION(kSourceFile), "PCE data not found");
    }

    std::string bytes;
    Core::DataBitOutput output(Core::DataOutputString::Create(&bytes));
    WriteAudioObjectType(output, config.audioObjectType);
    output.WriteBits(config.samplingIndex, 4);
    if (config.samplingIndex == 15) {
        WriteWide(output, config.sampleRate, 24);
    }
    output.WriteBits(config.channelConfig, 4);
    output.WriteBits(0, 3); // frameLengthFlag, dependsOnCoreCoder, extensionFlag
    if (config.channelConfig == 0) {
        // Behind an escaped object type or an explicit rate the PCE no longer starts on a byte,
        // so it is copied field by field with the alignment counted from the config's start.
        WritePCEBlob(output, *config.pce);
    }
    output.Flush();
    return ToBlob(bytes);
}

AudioSpecificConfig ADTStoASC(const ADTSHeader& header)
{
    if (header.channelConfig == 0 && !header.pce) {
        RaiseException<Korvel::Exception>(KORVEL_SOURCE_LOCATION(kSourceFile), "PCE data not found");
    }
    if (header.samplingIndex >= kSampleRates.size()) {
        RaiseException<Korvel::Exception>(KORVEL_SOURCE_LOCATION(kSourceFile), "Illegal sample rate index for ASC");
    }
    AudioSpecificConfig config;
    config.sampleRate = header.sampleRate;
    config.audioObjectType = header.audioObjectType;
    config.samplingIndex = header.samplingIndex;
    config.channelConfig = header.channelConfig;
    config.pce = header.pce;
    return config;
}

// Null is returned only when the sync word is missing; a header damaged further on raises. The
// pointer itself must not be null.
boost::intrusive_ptr<IBlob> ADTStoASC(const boost::intrusive_ptr<IBlob>& header)
{
    if (!IsADTS(header->GetData(), header->GetSize())) {
        return nullptr;
    }
    return AudioSpecificConfigToData(ADTStoASC(DataToADTSHeader(header->GetData(), header->GetSize())));
}

ADTSHeader ASCtoADTS(const AudioSpecificConfig& config)
{
    // ADTS carries the object type as profile + 1: type 0 has no profile to write.
    if (config.audioObjectType == 0 || config.audioObjectType > 3) {
        RaiseException<Korvel::Exception>(KORVEL_SOURCE_LOCATION(kSourceFile),
                                          "Given MPEG-4 AOT is not allowed in ADTS");
    }
    // An explicit rate can't be expressed in ADTS, even if its value is one of the table's.
    if (config.samplingIndex == 15) {
        RaiseException<Korvel::Exception>(KORVEL_SOURCE_LOCATION(kSourceFile), "Illegal sample rate index for ADTS");
    }
    if (config.channelConfig == 0 && !config.pce) {
        RaiseException<Korvel::Exception>(KORVEL_SOURCE_LOCATION(kSourceFile), "PCE data not found");
    }
    ADTSHeader header;
    header.sampleRate = config.sampleRate;
    header.audioObjectType = config.audioObjectType;
    header.samplingIndex = config.samplingIndex;
    // Marks the header as having no CRC, which is also what ADTSHeaderToData writes.
    header.protectionAbsent = 1;
    header.channelConfig = config.channelConfig;
    header.pce = config.pce;
    return header;
}

boost::intrusive_ptr<IBlob> ASCtoADTS(const boost::intrusive_ptr<IBlob>& config)
{
    return ADTSHeaderToData(ASCtoADTS(DataToAudioSpecificConfig(config->GetData(), config->GetSize())));
}

// Counts a PCE at the start of the raw data as part of the header. The result may be larger than
// size, so callers must compare the two before using it as an offset; 0 means there is no ADTS
// header.
std::size_t GetADTSHeaderSize(const std::uint8_t* data, std::size_t size)
{
    if (!IsADTS(data, size)) {
        return 0;
    }
    std::size_t headerSize = (data[1] & 0x1) != 0 ? kADTSHeaderSize : kADTSHeaderWithCRCSize;
    if (size > headerSize && StartsWithPCE(data + headerSize, size - headerSize)) {
        const std::size_t rawSize = size - headerSize;
        Core::DataBitInput input = MakeReader(data + headerSize, rawSize);
        input.ReadBits(3);
        try {
            // The copy is thrown away; the call is made only to move the reader to the end of the
            // PCE.
            CopyProgramConfigElement(input);
        } catch (const Core::CoreException&) {
            // Cut inside its PCE: like a packet cut inside the fixed header, it holds less than
            // its header, and the callers treat it as too short.
            return size + 1;
        }
        const std::uint64_t bitsRead = static_cast<std::uint64_t>(rawSize) * 8 - input.BitsLeft();
        // The PCE with 19 list bits from above, without mixdowns or comment, takes 3 + 10 + 21 + 3
        // + 19 + 8 = 64 bits, so 8 bytes join the 7 of the header.
        headerSize += static_cast<std::size_t>((bitsRead + 7) / 8);
    }
    return headerSize;
}

boost::intrusive_ptr<IBlob> ExtractADTSHeader(const AVPacket& packet)
{
    if (packet.size < 2 || !packet.data) {
        return nullptr;
    }
    const auto size = static_cast<std::size_t>(packet.size);
    if (!IsADTS(packet.data, size)) {
        return nullptr;
    }
    const std::size_t headerSize = GetADTSHeaderSize(packet.data, size);
    // A packet cut inside its header holds no whole header to hand out.
    if (headerSize > size) {
        return nullptr;
    }
    return Media::BlobFF::Create(packet.data, headerSize);
}

boost::intrusive_ptr<IBlob> SetADTSFrameLength(boost::intrusive_ptr<IBlob> header, std::uint64_t frameLength)
{
    if (!header || !IsADTS(header->GetData(), header->GetSize()) || header->GetSize() < kADTSHeaderSize) {
        RaiseException<Korvel::Exception>(KORVEL_SOURCE_LOCATION(kSourceFile),
                                          "Given ADTS header is not valid. Frame length cannot be set.");
    }
    // The change is made in a copy, so one header can serve as the template for each packet.
    boost::intrusive_ptr<IBlob> copy = Media::BlobFF::Create(header->GetData(), header->GetSize());
    if (frameLength > kMaxADTSFrameLength) {
        RaiseException<Korvel::Exception>(KORVEL_SOURCE_LOCATION(kSourceFile),
                                          "Packet data is too large for ADTS format!");
    }
    std::uint8_t* bytes = copy->GetWritableData();
    // The 13 bits lie across three bytes: 2 in byte 3, 8 in byte 4 and 3 at the top of byte 5. A
    // length of 1031 gives 0, 128 and 7, the last stored as 0xE0.
    bytes[3] = ReplaceBits(bytes[3], static_cast<std::uint8_t>(frameLength >> 11), 0, 2);
    bytes[4] = static_cast<std::uint8_t>(frameLength >> 3);
    bytes[5] = ReplaceBits(bytes[5], static_cast<std::uint8_t>(frameLength << 5), 5, 3);
    return copy;
}

boost::intrusive_ptr<IDataPacket> InsertADTSHeader(const boost::intrusive_ptr<IDataPacket>& packet,
                                                   const boost::intrusive_ptr<IBlob>& header, bool useBlobSize)
{
    // Without useBlobSize just the fixed 7 bytes are inserted, and a PCE behind them in the blob
    // is left out.
    const std::size_t headerSize = useBlobSize ? (header ? header->GetSize() : 0) : kADTSHeaderSize;
    const boost::intrusive_ptr<IBlob> payload = packet->GetPayload();
    const std::size_t payloadSize = payload ? payload->GetSize() : 0;

    SafePacket newPacket(FF::CreatePacket(payloadSize + headerSize));
    if (!newPacket) {
        RaiseException<Korvel::Exception>(KORVEL_SOURCE_LOCATION(kSourceFile), "Can't allocate new AVPacket");
    }
    const AVPacket* source = packet->GetAVPacket();
    // The properties, such as time stamps, flags and side data, come from the source packet; the
    // data is filled in separately below.
    if (!source || av_packet_copy_props(newPacket.Get(), source) != 0) {
        RaiseException<Korvel::Exception>(KORVEL_SOURCE_LOCATION(kSourceFile), "Can't copy packet properties");
    }
    // The whole new size goes in: the range check must see it before it is cut to 13 bits.
    const boost::intrusive_ptr<IBlob> withLength =
        SetADTSFrameLength(header, static_cast<std::uint64_t>(payloadSize) + headerSize);

    // SetADTSFrameLength has refused a null header and one below 7 bytes, so headerSize bytes are
    // there to copy.
    std::memcpy(newPacket->data, withLength->GetData(), headerSize);
    if (payloadSize != 0) {
        std::memcpy(newPacket->data + headerSize, payload->GetData(), payloadSize);
    }
    return Media::DataPacketFF::Create(newPacket.Detach(), MediaType::Audio, packet->GetTimeStamp(),
                                       packet->GetDecodeTimeStamp(), packet->GetDuration());
}

boost::intrusive_ptr<IDataPacket> RemoveADTSHeader(const boost::intrusive_ptr<IDataPacket>& packet)
{
    const boost::intrusive_ptr<IBlob> payload = packet->GetPayload();
    const std::uint8_t* bytes = payload ? payload->GetData() : nullptr;
    const std::size_t size = payload ? payload->GetSize() : 0;
    // A payload without a sync word gives 0 here and is copied whole. A PCE at the start of the
    // raw data is removed along with the header.
    const std::size_t headerSize = GetADTSHeaderSize(bytes, size);
    // Equality raises too, so an empty payload or a bare header never becomes an empty packet. A
    // packet cut inside its PCE ends here as well, since its header size is reported as size + 1.
    if (size <= headerSize) {
        RaiseException<Korvel::Exception>(KORVEL_SOURCE_LOCATION(kSourceFile),
                                          "The packet is smaller than header to remove");
    }

    SafePacket newPacket(FF::CreatePacket(size - headerSize));
    if (!newPacket) {
        RaiseException<Korvel::Exception>(KORVEL_SOURCE_LOCATION(kSourceFile), "Can't allocate new AVPacket");
    }
    const AVPacket* source = packet->GetAVPacket();
    if (!source || av_packet_copy_props(newPacket.Get(), source) != 0) {
        RaiseException<Korvel::Exception>(KORVEL_SOURCE_LOCATION(kSourceFile), "Can't copy packet properties");
    }
    std::memcpy(newPacket->data, bytes + headerSize, size - headerSize);
    return Media::DataPacketFF::Create(newPacket.Detach(), MediaType::Audio, packet->GetTimeStamp(),
                                       packet->GetDecodeTimeStamp(), packet->GetDuration());
}

} // namespace Korvel::Proc
