/*
 * Checks a bit reader and a bit writer that both take the most significant bit of a byte first.
 * The reader cases wrap a byte array in a memory input, read fields of chosen widths and compare
 * the values and the count of bits left, including widths above 64 and reads past the end. The
 * writer cases collect their output in a string and compare it as hex after Flush, since the bytes
 * are expected there no earlier.
 */
#include "CodecParsers/AACTestSupport.h"

#include <Korvel/Core/DataIO.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using namespace QuodrinTest;
using Korvel::Core::DataBitInput;
using Korvel::Core::DataBitOutput;
using Korvel::Core::DataInputMemory;
using Korvel::Core::DataOutputString;

// Exactly sized heap copy, so that a read past the end is an ASan error.
struct ExactBuffer {
    explicit ExactBuffer(const Bytes& bytes) : data(new std::uint8_t[bytes.size()]), size(bytes.size())
    {
        std::copy(bytes.begin(), bytes.end(), data.get());
    }
    // Declared before size and so initialised first, which is why the allocation takes
    // bytes.size() and not the size member.
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size;
};

TEST(DataBitInput, ReadsFieldsMostSignificantBitFirstAcrossBytes)
{
    // 1010 0101 | 0011 1100 | 1111 0000 | 1000 0001
    const Bytes bytes = {0xA5, 0x3C, 0xF0, 0x81};
    const ExactBuffer buffer(bytes);
    DataBitInput input(DataInputMemory::Create(buffer.data.get(), buffer.size));

    EXPECT_EQ(input.BitsLeft(), 32u);
    EXPECT_EQ(input.ReadBits(3), 0b101u);
    EXPECT_EQ(input.ReadBits(7), 0b0010100u);
    EXPECT_EQ(input.BitsLeft(), 22u);
    // A read of no bits yields 0 and must not move the reader: the next field still starts at bit
    // 10.
    EXPECT_EQ(input.ReadBits(0), 0u);
    EXPECT_EQ(input.ReadBits(12), 0b111100111100u);
    EXPECT_EQ(input.ReadBits(10), 0b0010000001u);
    EXPECT_EQ(input.BitsLeft(), 0u);
}

TEST(DataBitInput, ReadsSixtyFourBitsFromAnUnalignedPosition)
{
    const Bytes bytes = {0xF1, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x0F};
    const ExactBuffer buffer(bytes);
    DataBitInput input(DataInputMemory::Create(buffer.data.get(), buffer.size));

    EXPECT_EQ(input.ReadBits(4), 0xFu);
    // Starting at bit 4, the 64 bits touch nine bytes, from the low half of 0xF1 to the high half
    // of 0x0F, one byte more than a 64-bit word holds.
    EXPECT_EQ(input.ReadBits(64), 0x123456789ABCDEF0ull);
    EXPECT_EQ(input.ReadBits(4), 0xFu);
}

TEST(DataBitInput, SkipsOfAnyLengthAdvanceByExactlyThatManyBits)
{
    // Byte i holds i, so the byte found after a skip tells where the reader stands.
    Bytes bytes(64);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i);
    }
    const ExactBuffer buffer(bytes);

    struct Case {
        std::uint64_t first;
        std::uint64_t skip;
    };
    // The sum of a case may be at most 503, because the check below also looks at byte position/8
    // + 1 and the array ends at byte 63. The last case, 496, uses bytes 62 and 63.
    for (const Case c : {Case{0, 65}, Case{3, 133}, Case{8, 200}, Case{5, 467}, Case{0, 496}}) {
        DataBitInput input(DataInputMemory::Create(buffer.data.get(), buffer.size));
        input.ReadBits(c.first);
        input.ReadBits(c.skip);
        const std::uint64_t position = c.first + c.skip;
        ASSERT_EQ(input.BitsLeft(), bytes.size() * 8 - position) << c.first << "+" << c.skip;
        // The next 8 bits straddle bytes position/8 and position/8 + 1.
        const unsigned offset = position % 8;
        // For the case 0+65 the position is byte 8, offset 1: wide is 0x0809, and shifted right by
        // 7 and masked it gives 0x10, the eight bits after the first bit of byte 8.
        const unsigned wide = (bytes[position / 8] << 8) | bytes[position / 8 + 1];
        EXPECT_EQ(input.ReadBits(8), (wide >> (8 - offset)) & 0xFFu) << c.first << "+" << c.skip;
    }
}

TEST(DataBitInput, LongReadKeepsTheLastSixtyFourBits)
{
    const Bytes bytes = {0xFF, 0xFF, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    const ExactBuffer buffer(bytes);
    DataBitInput input(DataInputMemory::Create(buffer.data.get(), buffer.size));
    // The read is 80 bits wide, so the 16 leading one bits drop out at the top and the last eight
    // bytes remain.
    EXPECT_EQ(input.ReadBits(80), 0x0123456789ABCDEFull);
}

TEST(DataBitInput, ReadingPastTheEndRaisesAndLeavesTheReaderInPlace)
{
    const Bytes bytes = {0xAB, 0xCD};
    const ExactBuffer buffer(bytes);
    DataBitInput input(DataInputMemory::Create(buffer.data.get(), buffer.size));
    input.ReadBits(5);

    // 11 bits are left, so 12 is the smallest count that must fail. ~0 covers wraparound: added to
    // the position 5 in 64 bits it would give 4, which looks like a position inside the input.
    for (const std::uint64_t count : {12ull, 64ull, 1000ull, ~0ull}) {
        const Failure failure = CatchFailure([&] { input.ReadBits(count); });
        EXPECT_EQ(failure.kind, Failure::Kind::Core) << count;
        EXPECT_FALSE(failure.message.empty()) << count;
        EXPECT_EQ(input.BitsLeft(), 11u) << count;
    }
    // The failed reads consumed nothing, so the low 11 bits of 0xABCD are still there to be read.
    EXPECT_EQ(input.ReadBits(11), 0x3CDu);
    EXPECT_EQ(CatchFailure([&] { input.ReadBits(1); }).kind, Failure::Kind::Core);
}

TEST(DataBitInput, EmptyInputHasNoBits)
{
    DataBitInput input(DataInputMemory::Create(nullptr, 0));
    EXPECT_EQ(input.BitsLeft(), 0u);
    EXPECT_EQ(input.ReadBits(0), 0u);
    EXPECT_EQ(CatchFailure([&] { input.ReadBits(1); }).kind, Failure::Kind::Core);
}

TEST(DataBitOutput, PacksBitsMostSignificantFirstAndPadsWithZeros)
{
    std::string target;
    DataBitOutput output(DataOutputString::Create(&target));
    output.WriteBits(0b101, 3);
    output.WriteBits(0xF0 | 0b0110, 4); // only the low bits count
    output.WriteBits(0xFF, 8);
    output.WriteBits(0b1, 1);
    output.WriteBits(0b11, 2);
    // 18 bits are written by now, enough for two whole bytes, and still none may have reached the
    // string.
    EXPECT_TRUE(target.empty()) << "bytes reach the output on Flush";
    output.Flush();
    // 101 0110 11111111 1 11 -> 1010 1101 | 1111 1111 | 11 + six zero bits
    EXPECT_EQ(Hex(Bytes(target.begin(), target.end())), "AD FF C0");
}

TEST(DataBitOutput, FlushAtAByteBoundaryAddsNothing)
{
    std::string target;
    DataBitOutput output(DataOutputString::Create(&target));
    output.WriteBits(0x12, 8);
    output.Flush();
    // A second Flush with nothing pending must not add a padding byte, and the writer stays usable
    // for the byte that follows.
    output.Flush();
    output.WriteBits(0x34, 8);
    output.Flush();
    EXPECT_EQ(Hex(Bytes(target.begin(), target.end())), "12 34");
}

TEST(DataBitOutput, WriteDataLandsAtTheCurrentBitPosition)
{
    const Bytes data = {0xFF, 0x00, 0xA5};
    struct Case {
        unsigned leadingBits;
        const char* expected;
    };
    // Leading bits are ones, so the shift of the data is visible.
    for (const Case c : {Case{0, "FF 00 A5"}, Case{3, "FF E0 14 A0"}, Case{7, "FF FE 01 4A"}}) {
        std::string target;
        DataBitOutput output(DataOutputString::Create(&target));
        output.WriteBits(0xFF, c.leadingBits);
        output.WriteData(data.data(), data.size());
        output.Flush();
        EXPECT_EQ(Hex(Bytes(target.begin(), target.end())), c.expected) << c.leadingBits;
    }
}

TEST(DataBitOutput, RefusesMoreThanEightBitsAtOnce)
{
    std::string target;
    DataBitOutput output(DataOutputString::Create(&target));
    // The value is 0, so it is the count of 9 that has to be refused.
    EXPECT_EQ(CatchFailure([&] { output.WriteBits(0, 9); }).kind, Failure::Kind::Core);
}

} // namespace
