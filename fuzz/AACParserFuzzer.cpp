// Drives the AAC parser over untrusted bytes. Exceptions are the expected answer to bad input;
// crashes, sanitizer reports and broken round trips are the findings.
#include <Proc/CodecParsers/AACCodecParser.h>

#include <Korvel/Core/DataIO.h>
#include <Korvel/Core/RefCountedObject.h>
#include <Korvel/Exceptions/Exception.h>
#include <Korvel/Media/DataFactories.h>

extern "C" {
#include <libavcodec/packet.h>
}

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace {

using namespace Korvel::Proc;

// Aborts instead of throwing, so a failed check inside a Try callback is not swallowed with the
// parser's exceptions. Unlike assert, it stays active when NDEBUG is defined.
#define FUZZ_CHECK(condition)                                                                   \
    do {                                                                                        \
        if (!(condition)) {                                                                     \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                       \
        }                                                                                       \
    } while (false)

// Runs a call whose exceptions count as an answer. A variable that the call was to assign keeps
// its earlier value when it throws, and FuzzPacketOperations builds on that.
template <class F>
void Try(F&& call)
{
    try {
        call();
    } catch (const Korvel::Exception&) {
    } catch (const std::exception&) {
    }
}

// Two nulls are equal, and a null differs from an empty blob. Sizes are compared first, so memcmp
// stays in bounds, and it is skipped for size 0, where the data pointers may be null.
bool SameBytes(const boost::intrusive_ptr<IBlob>& a, const boost::intrusive_ptr<IBlob>& b)
{
    if (!a || !b) {
        return !a && !b;
    }
    return a->GetSize() == b->GetSize() &&
           (a->GetSize() == 0 || std::memcmp(a->GetData(), b->GetData(), a->GetSize()) == 0);
}

// Reads the input in place, so that any over-read lands outside the fuzzer's exact buffer.
class InputBlob final : public Korvel::RefCountedObject<IBlob> {
public:
    // Borrows the bytes without owning them, so a blob must not outlive the fuzzer call that
    // supplied them.
    InputBlob(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    const std::uint8_t* GetData() const override { return m_data; }
    // The input is const, so an operation that asks to write into it ends the run at once.
    std::uint8_t* GetWritableData() override { std::abort(); }
    std::size_t GetSize() const override { return m_size; }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
};

// A source packet whose payload is the input, while its AVPacket carries no data, only a pts. The
// setters abort, so an operation that changes the times of its source packet is caught.
class InputPacket final : public Korvel::RefCountedObject<IDataPacket> {
public:
    InputPacket(const std::uint8_t* data, std::size_t size) : m_payload(new InputBlob(data, size))
    {
        m_avPacket = av_packet_alloc();
        if (m_avPacket) {
            m_avPacket->pts = 1;
        }
    }
    ~InputPacket() override { av_packet_free(&m_avPacket); }

    std::int64_t GetTimeStamp() const override { return 0; }
    void SetTimeStamp(std::int64_t) override { std::abort(); }
    std::int64_t GetDuration() const override { return 0; }
    void SetDuration(std::int64_t) override { std::abort(); }
    std::int64_t GetDecodeTimeStamp() const override { return 0; }
    bool IsKeyFrame() const override { return true; }
    std::uint32_t GetFlags() const override { return 0; }
    AVPacket* GetAVPacket() const override { return m_avPacket; }
    boost::intrusive_ptr<IBlob> GetPayload() const override { return m_payload; }

private:
    boost::intrusive_ptr<IBlob> m_payload;
    AVPacket* m_avPacket = nullptr;
};

void FuzzADTSHeader(const std::uint8_t* data, std::size_t size)
{
    ADTSHeader header;
    try {
        header = DataToADTSHeader(data, size);
    } catch (const Korvel::Exception&) {
        return;
    } catch (const std::exception&) {
        return;
    }
    FUZZ_CHECK(IsADTS(data, size));
    // Channel configuration 0 leaves the channel layout to a PCE. Without one the header describes
    // no layout to write back, so the round trip stops here.
    if (header.channelConfig == 0 && !header.pce) {
        return;
    }
    // What was read is written and read back unchanged, the PCE included.
    const boost::intrusive_ptr<IBlob> written = ADTSHeaderToData(header);
    // The frame gets the length of the header alone, as if it had no payload: a 7-byte header says
    // 7.
    const boost::intrusive_ptr<IBlob> framed = SetADTSFrameLength(written, written->GetSize());
    const ADTSHeader back = DataToADTSHeader(framed->GetData(), framed->GetSize());
    FUZZ_CHECK(back.sampleRate == header.sampleRate);
    FUZZ_CHECK(back.audioObjectType == header.audioObjectType);
    FUZZ_CHECK(back.samplingIndex == header.samplingIndex);
    FUZZ_CHECK(back.channelConfig == header.channelConfig);
    FUZZ_CHECK(SameBytes(back.pce, header.pce));
    // The size read from the header's bits has to match the bytes written, also when a PCE makes
    // it longer than 7.
    FUZZ_CHECK(GetADTSHeaderSize(written->GetData(), written->GetSize()) == written->GetSize());

    const boost::intrusive_ptr<IBlob> config = ADTStoASC(framed);
    FUZZ_CHECK(config);
    const AudioSpecificConfig asc = DataToAudioSpecificConfig(config->GetData(), config->GetSize());
    FUZZ_CHECK(SameBytes(asc.pce, header.pce));
}

void FuzzAudioSpecificConfig(const std::uint8_t* data, std::size_t size)
{
    AudioSpecificConfig config;
    try {
        config = DataToAudioSpecificConfig(data, size);
    } catch (const Korvel::Exception&) {
        return;
    } catch (const std::exception&) {
        return;
    }
    // SBR, PS and ALS configurations are written in their plain form, which reads differently.
    if (config.audioObjectType == 5 || config.audioObjectType == 29 || config.audioObjectType == 36) {
        return;
    }
    const boost::intrusive_ptr<IBlob> written = AudioSpecificConfigToData(config);
    const AudioSpecificConfig back = DataToAudioSpecificConfig(written->GetData(), written->GetSize());
    FUZZ_CHECK(back.sampleRate == config.sampleRate);
    FUZZ_CHECK(back.audioObjectType == config.audioObjectType);
    FUZZ_CHECK(back.samplingIndex == config.samplingIndex);
    FUZZ_CHECK(back.channelConfig == config.channelConfig);
    FUZZ_CHECK(SameBytes(back.pce, config.pce));

    // The conversion may refuse a configuration, since the profile field of ADTS has two bits and
    // holds only object types 1 to 4. A header that is made has at least the 7 bytes of one
    // without CRC.
    Try([&] {
        const ADTSHeader header = ASCtoADTS(config);
        const boost::intrusive_ptr<IBlob> adts = ADTSHeaderToData(header);
        FUZZ_CHECK(adts->GetSize() >= 7);
    });
}

void FuzzPacketOperations(const std::uint8_t* data, std::size_t size)
{
    AVPacket packet{};
    packet.data = const_cast<std::uint8_t*>(data);
    packet.size = static_cast<int>(size);

    // Stays 0 when the size call raises. RemoveADTSHeader may then raise too, but if it returns a
    // packet, that packet has to hold the whole input unchanged.
    std::size_t headerSize = 0;
    Try([&] { headerSize = GetADTSHeaderSize(data, size); });

    boost::intrusive_ptr<IBlob> extracted;
    Try([&] { extracted = ExtractADTSHeader(packet); });
    if (extracted) {
        FUZZ_CHECK(extracted->GetSize() <= size);
        FUZZ_CHECK(extracted->GetSize() == headerSize);
    }

    const boost::intrusive_ptr<InputPacket> source(new InputPacket(data, size));
    Try([&] {
        const boost::intrusive_ptr<IDataPacket> removed = RemoveADTSHeader(source);
        // For a 371-byte input with a 7-byte header, 364 bytes are left, equal to the input from
        // byte 7 on.
        FUZZ_CHECK(static_cast<std::size_t>(removed->GetAVPacket()->size) == size - headerSize);
        FUZZ_CHECK(std::memcmp(removed->GetAVPacket()->data, data + headerSize, size - headerSize) == 0);
    });

    const boost::intrusive_ptr<IBlob> input(new InputBlob(data, size));
    // The last byte's low bit picks the mode, and testing size first keeps an empty input from
    // being read at index -1.
    const bool useBlobSize = size != 0 && (data[size - 1] & 1) != 0;
    Try([&] {
        const boost::intrusive_ptr<IDataPacket> inserted = InsertADTSHeader(source, input, useBlobSize);
        // The inserted header takes the blob's size or the fixed 7 bytes. The blob is the input
        // itself, so for 20 bytes the result has 40 or 27.
        const std::size_t expected = size + (useBlobSize ? size : 7);
        FUZZ_CHECK(static_cast<std::size_t>(inserted->GetAVPacket()->size) == expected);
    });
    Try([&] { SetADTSFrameLength(input, size); });
    Try([&] { ADTStoASC(input); });
    Try([&] { ASCtoADTS(input); });

    // Arbitrary PCE positions, long skips included.
    if (size >= 2) {
        // The modulus is the input's length in bits plus 16, so positions reach up to 15 bits past
        // the end. The two bytes 0x01 0x05 give 261 % 32 = 5.
        const std::uint64_t offset = (static_cast<std::uint64_t>(data[0]) << 8 | data[1]) % (size * 8 + 16);
        Try([&] { ExtractPCEFromASCExtradata(data, size, offset); });
    }

    // A PCE copied from anywhere copies to itself.
    Try([&] {
        Korvel::Core::DataBitInput reader(Korvel::Core::DataInputMemory::Create(data, size));
        const boost::intrusive_ptr<IBlob> pce = CopyProgramConfigElement(reader);
        // The second copy sees only what the first one wrote. It has to use up all of it, so
        // trailing bytes after the element would fail the last check.
        Korvel::Core::DataBitInput again(Korvel::Core::DataInputMemory::Create(pce->GetData(), pce->GetSize()));
        FUZZ_CHECK(SameBytes(CopyProgramConfigElement(again), pce));
        FUZZ_CHECK(again.BitsLeft() == 0);
    });
}

// The sample-rate table both ways, and a frame length from the input on either side of the
// 13-bit limit, which packet-sized inputs never reach.
void FuzzRatesAndFrameLength(const std::uint8_t* data, std::size_t size)
{
    if (size < 4) {
        return;
    }
    Try([&] {
        // An index is four bits wide, so a value of 16 or more has to raise before the check is
        // reached. An index that gives rate 0 has no way back and is left out.
        const std::uint32_t rate = SamplingIndexToSampleRate(data[0]);
        FUZZ_CHECK(data[0] < 16);
        if (rate != 0) {
            FUZZ_CHECK(SampleRateToSamplingIndex(rate) == data[0]);
        }
    });
    const std::uint32_t rate = static_cast<std::uint32_t>(data[0]) << 24 | static_cast<std::uint32_t>(data[1]) << 16 |
                               static_cast<std::uint32_t>(data[2]) << 8 | data[3];
    Try([&] {
        // Success means an exact match: a rate rounded to a near table entry would fail the last
        // check. Rate 0 is checked by itself because it could match an index whose entry is 0.
        const std::uint8_t index = SampleRateToSamplingIndex(rate);
        FUZZ_CHECK(rate != 0);
        FUZZ_CHECK(SamplingIndexToSampleRate(index) == rate);
    });
    // Up to 2^17: the limit 8191 lies well inside.
    const std::uint64_t frameLength = (static_cast<std::uint64_t>(data[1]) << 8 | data[2]) << (data[3] & 1);
    const boost::intrusive_ptr<IBlob> header(new InputBlob(data + 4, size - 4));
    Try([&] {
        const boost::intrusive_ptr<IBlob> framed = SetADTSFrameLength(header, frameLength);
        FUZZ_CHECK(frameLength <= 0x1FFF);
        const std::uint8_t* bytes = framed->GetData();
        // The length field ends in byte 5, so a shorter header must have been refused, and this
        // check has to come before the bytes are read.
        FUZZ_CHECK(framed->GetSize() == header->GetSize() && framed->GetSize() >= 6);
        // The 13 bits lie as 2, 8 and 3 bits in bytes 3 to 5. For 371 they are 0, 0x2E and 3, and
        // 46 * 8 + 3 = 371.
        const std::uint64_t written = (static_cast<std::uint64_t>(bytes[3] & 0x03) << 11) |
                                      (static_cast<std::uint64_t>(bytes[4]) << 3) | (bytes[5] >> 5);
        FUZZ_CHECK(written == frameLength);
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    (void)IsADTS(data, size);
    (void)StartsWithPCE(data, size);
    // Only the parse steps catch: a round trip of what parsed must not raise at all.
    FuzzADTSHeader(data, size);
    FuzzAudioSpecificConfig(data, size);
    FuzzPacketOperations(data, size);
    FuzzRatesAndFrameLength(data, size);
    return 0;
}
