/*
 * Builds expected AAC header bytes bit by bit and turns results and exceptions into values a test
 * can compare. BitPacker collects bits in order; PutAdts and PutPce append their field structs to
 * a packer that may already hold other bits, and Finish turns the whole into bytes. Tests chain
 * these calls, so the order of the calls is the bit order of the result. ToBytes and Hex make
 * blobs comparable as text, while CatchFailure runs a call and records what it threw in a Failure.
 */
#pragma once

#include <Korvel/Exceptions/CoreException.h>
#include <Korvel/Exceptions/Exception.h>
#include <Korvel/Proc/IBlob.h>

#include <boost/exception/get_error_info.hpp>
#include <boost/intrusive_ptr.hpp>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

// Bit layouts of ISO/IEC 14496-3 assembled field by field, independently of the parser's writer,
// to give the expected bytes of the AAC parser tests.
namespace QuodrinTest {

using Bytes = std::vector<std::uint8_t>;

class BitPacker {
public:
    // Appends the low width bits, highest first, and drops the bits above them: Put(5, 3) adds 1,
    // 0, 1. Each bit takes one vector element, so fields need not start on a byte boundary.
    BitPacker& Put(std::uint64_t value, unsigned width)
    {
        for (unsigned i = width; i-- > 0;) {
            m_bits.push_back(static_cast<std::uint8_t>((value >> i) & 1u));
        }
        return *this;
    }
    // Zero bits up to the next byte boundary counted from the packer's first bit.
    BitPacker& Align()
    {
        while (m_bits.size() % 8 != 0) {
            m_bits.push_back(0);
        }
        return *this;
    }
    BitPacker& PutBytes(const Bytes& bytes)
    {
        for (const std::uint8_t byte : bytes) {
            Put(byte, 8);
        }
        return *this;
    }
    std::size_t BitCount() const { return m_bits.size(); }
    // Trailing bits padded with zeros.
    Bytes Finish() const
    {
        // Rounds up to whole bytes; the first bit becomes 0x80 of the first byte. Put(2, 5),
        // Put(4, 4), Put(2, 4), Put(0, 3) gives 00010 0100 0010 000, which is 12 10.
        Bytes bytes((m_bits.size() + 7) / 8, 0);
        for (std::size_t i = 0; i < m_bits.size(); ++i) {
            bytes[i / 8] = static_cast<std::uint8_t>(bytes[i / 8] | (m_bits[i] << (7 - i % 8)));
        }
        return bytes;
    }

private:
    std::vector<std::uint8_t> m_bits;
};

// adts_fixed_header + adts_variable_header; defaults: LC, 44100, stereo, no CRC.
struct AdtsFields {
    unsigned sync = 0xFFF;
    unsigned id = 0;
    unsigned layer = 0;
    unsigned protectionAbsent = 1;
    // Object type minus one, so 1 stands for LC, which is type 2.
    unsigned profile = 1;
    unsigned samplingIndex = 4;
    unsigned privateBit = 0;
    unsigned channelConfig = 2;
    unsigned originalCopy = 0;
    unsigned home = 0;
    unsigned copyrightBit = 0;
    unsigned copyrightStart = 0;
    unsigned frameLength = 15;
    unsigned fullness = 0x7FF;
    unsigned rawDataBlocks = 0;
};

// The widths add up to 56 bits, seven whole bytes, so a CRC word or raw data block appended next
// starts on a byte boundary if the header did.
inline BitPacker& PutAdts(BitPacker& packer, const AdtsFields& f)
{
    return packer.Put(f.sync, 12)
        .Put(f.id, 1)
        .Put(f.layer, 2)
        .Put(f.protectionAbsent, 1)
        .Put(f.profile, 2)
        .Put(f.samplingIndex, 4)
        .Put(f.privateBit, 1)
        .Put(f.channelConfig, 3)
        .Put(f.originalCopy, 1)
        .Put(f.home, 1)
        .Put(f.copyrightBit, 1)
        .Put(f.copyrightStart, 1)
        .Put(f.frameLength, 13)
        .Put(f.fullness, 11)
        .Put(f.rawDataBlocks, 2);
}

// program_config_element without its element id.
struct PceFields {
    unsigned tag = 0;
    unsigned objectType = 1;
    unsigned samplingIndex = 4;
    unsigned front = 0;
    unsigned side = 0;
    unsigned back = 0;
    unsigned lfe = 0;
    unsigned assoc = 0;
    unsigned cc = 0;
    std::optional<unsigned> monoMixdown;
    std::optional<unsigned> stereoMixdown;
    std::optional<unsigned> matrixMixdown; // matrix_mixdown_idx (2) and pseudo_surround_enable (1)
    std::string comment;

    // Bits from element_instance_tag to the end of the element lists.
    std::size_t FieldBits() const
    {
        // 31 is the fixed part, 4 + 2 + 4 + 4 + 4 + 4 + 2 + 3 + 4; each mixdown costs its flag,
        // plus its value when present. Two front, one side and one LFE element with a stereo
        // mixdown take 31 + 1 + 5 + 1 + 15 + 4 = 57 bits.
        return 31 + (monoMixdown ? 5 : 1) + (stereoMixdown ? 5 : 1) + (matrixMixdown ? 4 : 1) +
               (front + side + back + cc) * 5 + (lfe + assoc) * 4;
    }
};

// The element's fields, byte_alignment relative to the packer's first bit, then the comment.
inline BitPacker& PutPce(BitPacker& packer, const PceFields& f)
{
    packer.Put(f.tag, 4).Put(f.objectType, 2).Put(f.samplingIndex, 4);
    packer.Put(f.front, 4).Put(f.side, 4).Put(f.back, 4).Put(f.lfe, 2).Put(f.assoc, 3).Put(f.cc, 4);
    for (const auto& mixdown : {f.monoMixdown, f.stereoMixdown}) {
        packer.Put(mixdown ? 1 : 0, 1);
        if (mixdown) {
            packer.Put(*mixdown, 4);
        }
    }
    packer.Put(f.matrixMixdown ? 1 : 0, 1);
    if (f.matrixMixdown) {
        packer.Put(*f.matrixMixdown, 3);
    }
    // Element lists with a pattern that changes from element to element.
    unsigned element = 0;
    // The counter runs on through both loops, so the second list continues the numbering instead
    // of repeating the first values.
    for (unsigned i = 0; i < f.front + f.side + f.back + f.cc; ++i, ++element) {
        packer.Put(element & 1u, 1).Put((element * 7 + 3) & 0xFu, 4);
    }
    for (unsigned i = 0; i < f.lfe + f.assoc; ++i, ++element) {
        packer.Put((element * 5 + 9) & 0xFu, 4);
    }
    // The padding depends on what came before: 57 field bits need 7 zeros in a blob of their own,
    // but 4 behind a 56-bit ADTS header and a 3-bit id.
    packer.Align();
    packer.Put(f.comment.size(), 8);
    for (const char c : f.comment) {
        packer.Put(static_cast<std::uint8_t>(c), 8);
    }
    return packer;
}

// The PCE blob: the element aligned relative to its own first bit.
inline Bytes PceBlobBytes(const PceFields& fields)
{
    BitPacker packer;
    return PutPce(packer, fields).Finish();
}

// Null and an empty blob both come out as no bytes; a test that cares about null must check the
// pointer itself.
inline Bytes ToBytes(const boost::intrusive_ptr<Korvel::Proc::IBlob>& blob)
{
    if (!blob) {
        return {};
    }
    return Bytes(blob->GetData(), blob->GetData() + blob->GetSize());
}

inline std::string Hex(const Bytes& bytes)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (const std::uint8_t byte : bytes) {
        if (!text.empty()) {
            text += ' ';
        }
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xF];
    }
    return text;
}

// What a call raised: the family member, the message and the throw function.
struct Failure {
    enum class Kind { None, Plain, Core, Other } kind = Kind::None;
    std::string message;
    std::string function;

    bool IsPlain(const std::string& expected) const { return kind == Kind::Plain && message == expected; }
};

inline std::ostream& operator<<(std::ostream& out, const Failure& failure)
{
    // Indexed by Kind, so both must keep the same order.
    static constexpr const char* kNames[] = {"none", "Korvel::Exception", "Core::CoreException", "other"};
    return out << kNames[static_cast<int>(failure.kind)] << " \"" << failure.message << "\" in " << failure.function;
}

template <class F>
Failure CatchFailure(F&& call)
{
    Failure failure;
    const auto fill = [&failure](const Korvel::Exception& exception, Failure::Kind kind) {
        failure.kind = kind;
        // get_error_info returns null when the tag is missing, which leaves the text empty.
        if (const std::string* message = boost::get_error_info<Korvel::TagDescription>(exception)) {
            failure.message = *message;
        }
        if (const char* const* function = boost::get_error_info<boost::throw_function>(exception)) {
            failure.function = *function;
        }
    };
    // CoreException is also a Korvel::Exception, so its handler must come first or Kind::Core
    // would never be set.
    try {
        call();
    } catch (const Korvel::Core::CoreException& exception) {
        fill(exception, Failure::Kind::Core);
    } catch (const Korvel::Exception& exception) {
        fill(exception, Failure::Kind::Plain);
    } catch (...) {
        failure.kind = Failure::Kind::Other;
    }
    return failure;
}

} // namespace QuodrinTest
