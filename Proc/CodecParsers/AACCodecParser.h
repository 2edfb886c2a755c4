#pragma once

#include <Korvel/Core/DataIO.h>
#include <Korvel/Proc/IBlob.h>
#include <Korvel/Proc/IData.h>

#include <boost/intrusive_ptr.hpp>

#include <cstddef>
#include <cstdint>

struct AVPacket;

// Reading and writing of the two AAC configuration forms of ISO/IEC 14496-3 (the ADTS frame
// header and the AudioSpecificConfig), and the ADTS header operations on packets. Failures of
// the parser raise Korvel::Exception; running out of input raises Core::CoreException from the
// bit reader.
//
// A PCE blob holds one program_config_element without its 3-bit element id: the fields up to
// the end of the element lists, zero bits up to a byte boundary counted from the blob's first
// bit, comment_field_bytes and the comment.
namespace Korvel::Proc {

struct ADTSHeader {
    std::uint32_t sampleRate = 0;
    // ADTS profile + 1.
    std::uint8_t audioObjectType = 0;
    std::uint8_t samplingIndex = 0;
    // 0: a 16-bit CRC word follows the header.
    std::uint8_t protectionAbsent = 1;
    // 0: the channels are described by pce.
    std::uint8_t channelConfig = 0;
    boost::intrusive_ptr<IBlob> pce;
};

struct AudioSpecificConfig {
    // The explicit rate when samplingIndex is 15.
    std::uint32_t sampleRate = 0;
    // For SBR and PS configurations the underlying object type.
    std::uint8_t audioObjectType = 0;
    std::uint8_t samplingIndex = 0;
    std::uint8_t channelConfig = 0;
    boost::intrusive_ptr<IBlob> pce;
};

// 0 for the reserved indices 13-15.
std::uint32_t SamplingIndexToSampleRate(std::uint8_t index);
// Only rates of the table match; 0 is no rate.
std::uint8_t SampleRateToSamplingIndex(std::uint32_t sampleRate);

bool IsADTS(const std::uint8_t* data, std::size_t size);
bool StartsWithPCE(const std::uint8_t* data, std::size_t size);

ADTSHeader DataToADTSHeader(const std::uint8_t* data, std::size_t size);
// 7 header bytes with frame_length 0 and no CRC word (protection_absent is always written as 1),
// then, for channel configuration 0, the PCE as the first element of the raw data block.
boost::intrusive_ptr<IBlob> ADTSHeaderToData(const ADTSHeader& header);

AudioSpecificConfig DataToAudioSpecificConfig(const std::uint8_t* data, std::size_t size);
// Object types from 32 on are written with the escape, index 15 with its explicit rate.
boost::intrusive_ptr<IBlob> AudioSpecificConfigToData(const AudioSpecificConfig& config);

// bitOffset: where GASpecificConfig begins.
boost::intrusive_ptr<IBlob> ExtractPCEFromASCExtradata(const std::uint8_t* data, std::size_t size,
                                                       std::uint64_t bitOffset);

std::uint8_t ReadAudioObjectType(Core::DataBitInput& input);
// The reader stands just behind the element id and is left behind the element. Its byte
// alignment is counted from the reader's first bit.
boost::intrusive_ptr<IBlob> CopyProgramConfigElement(Core::DataBitInput& input);
// count: 1-8.
std::uint8_t CopyBits(Core::DataBitInput& input, Core::DataBitOutput& output, std::uint64_t count);
// The width bits of destination starting at bit shift (from the least significant bit) taken
// from the same positions of source.
std::uint8_t ReplaceBits(std::uint8_t destination, std::uint8_t source, std::uint8_t shift, std::uint8_t width);

AudioSpecificConfig ADTStoASC(const ADTSHeader& header);
// Null when the bytes are not ADTS.
boost::intrusive_ptr<IBlob> ADTStoASC(const boost::intrusive_ptr<IBlob>& header);
ADTSHeader ASCtoADTS(const AudioSpecificConfig& config);
boost::intrusive_ptr<IBlob> ASCtoADTS(const boost::intrusive_ptr<IBlob>& config);

// 7 or 9 bytes plus a PCE at the start of the first raw data block; 0 when not ADTS. May exceed
// size for data shorter than its header.
std::size_t GetADTSHeaderSize(const std::uint8_t* data, std::size_t size);
// Null when the packet is not ADTS or is shorter than its header; a PCE cut off by the end of
// the packet raises Core::CoreException from the bit reader.
boost::intrusive_ptr<IBlob> ExtractADTSHeader(const AVPacket& packet);
// A copy of the header with frame_length set; the argument is not changed.
boost::intrusive_ptr<IBlob> SetADTSFrameLength(boost::intrusive_ptr<IBlob> header, std::uint64_t frameLength);
// A new packet: the header (all of its bytes when useBlobSize, else 7) with frame_length set to
// the new packet's size, then the payload.
boost::intrusive_ptr<IDataPacket> InsertADTSHeader(const boost::intrusive_ptr<IDataPacket>& packet,
                                                   const boost::intrusive_ptr<IBlob>& header, bool useBlobSize);
// A new packet holding the payload behind its ADTS header (all of it when not ADTS).
boost::intrusive_ptr<IDataPacket> RemoveADTSHeader(const boost::intrusive_ptr<IDataPacket>& packet);

} // namespace Korvel::Proc
