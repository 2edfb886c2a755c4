#pragma once

#include <Korvel/Api.h>
#include <Korvel/Core/RefCountable.h>

#include <boost/intrusive_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

// Byte and bit streams of the host's data I/O library. Readers refuse to go past the end of
// their data with a Core::CoreException; they never invent bits.
namespace Korvel::Core {

class KORVEL_API IDataInput : public virtual IRefCountable {
public:
    // Copies up to size bytes into buffer; returns how many were copied.
    virtual std::size_t Read(std::uint8_t* buffer, std::size_t size) = 0;
    // Advances by up to count bytes; returns how many were skipped.
    virtual std::uint64_t Skip(std::uint64_t count) = 0;
    virtual std::uint64_t BytesLeft() const = 0;
};

class KORVEL_API IDataOutput : public virtual IRefCountable {
public:
    virtual void Write(const std::uint8_t* data, std::size_t size) = 0;
};

struct KORVEL_API DataInputMemory {
    // Reads the caller's bytes in place: they must outlive the input.
    static boost::intrusive_ptr<IDataInput> Create(const std::uint8_t* data, std::size_t size);
};

struct KORVEL_API DataOutputString {
    // Appends to *target, which must outlive the output.
    static boost::intrusive_ptr<IDataOutput> Create(std::string* target);
};

// Reads bit fields most significant bit first.
class KORVEL_API DataBitInput {
public:
    explicit DataBitInput(const boost::intrusive_ptr<IDataInput>& input);
    DataBitInput(const DataBitInput&) = delete;
    DataBitInput& operator=(const DataBitInput&) = delete;

    // Advances by count bits and returns them. Counts above 64 serve as skips; the value then
    // holds the last 64 bits read. Asking for more bits than are left raises CoreException and
    // leaves the reader where it was.
    std::uint64_t ReadBits(std::uint64_t count);
    std::uint64_t BitsLeft() const;

private:
    boost::intrusive_ptr<IDataInput> m_input;
    std::uint8_t m_current = 0;
    // Unread low bits of m_current.
    std::uint8_t m_currentBits = 0;
};

// Writes bit fields most significant bit first. Completed bytes reach the output on Flush; bits
// not flushed when the writer is destroyed are dropped.
class KORVEL_API DataBitOutput {
public:
    explicit DataBitOutput(const boost::intrusive_ptr<IDataOutput>& output);
    DataBitOutput(const DataBitOutput&) = delete;
    DataBitOutput& operator=(const DataBitOutput&) = delete;

    // Appends the low count bits of value; count is at most 8.
    void WriteBits(std::uint8_t value, std::uint64_t count);
    // Appends whole bytes at the current bit position.
    void WriteData(const std::uint8_t* data, std::size_t size);
    // Completes the current byte with zero bits and passes everything on.
    void Flush();

private:
    boost::intrusive_ptr<IDataOutput> m_output;
    std::string m_completed;
    std::uint8_t m_current = 0;
    // Bits already placed in the high end of m_current.
    std::uint8_t m_currentBits = 0;
};

} // namespace Korvel::Core
