/*
 * Packs bit fields, most significant bit first, into bytes. WriteBits fills m_current from the top
 * and moves each full byte to m_completed; WriteData does the same for whole bytes. The output
 * receives nothing until Flush, so call it after the last write.
 */
#include <Korvel/Core/DataIO.h>
#include <Korvel/Exceptions/CoreException.h>
#include <Korvel/Exceptions/Raise.h>

#include <fmt/format.h>

namespace Korvel::Core {

namespace {
constexpr const char* kSourceFile = "Core/DataIO/DataBitOutput";
}

DataBitOutput::DataBitOutput(const boost::intrusive_ptr<IDataOutput>& output) : m_output(output) {}

void DataBitOutput::WriteBits(std::uint8_t value, std::uint64_t count)
{
    if (count > 8) {
        RaiseException<CoreException>(KORVEL_SOURCE_LOCATION(kSourceFile),
                                       fmt::format("Cannot write {} bits at once: at most 8", count));
    }
    auto remaining = static_cast<unsigned>(count);
    while (remaining != 0) {
        const unsigned room = 8u - m_currentBits;
        const unsigned take = remaining < room ? remaining : room;
        // A field may straddle two bytes. Writing 0b101 with 6 bits used puts 0b10 into the last
        // two places, then starts the next byte with the remaining 1, giving 0x80.
        const unsigned bits = (static_cast<unsigned>(value) >> (remaining - take)) & ((1u << take) - 1u);
        m_current = static_cast<std::uint8_t>(m_current | (bits << (room - take)));
        m_currentBits = static_cast<std::uint8_t>(m_currentBits + take);
        remaining -= take;
        if (m_currentBits == 8) {
            m_completed.push_back(static_cast<char>(m_current));
            m_current = 0;
            m_currentBits = 0;
        }
    }
}

void DataBitOutput::WriteData(const std::uint8_t* data, std::size_t size)
{
    // On a byte boundary the data can be appended as it is; otherwise every byte must be shifted
    // into place.
    if (m_currentBits == 0) {
        if (size != 0) {
            m_completed.append(reinterpret_cast<const char*>(data), size);
        }
        return;
    }
    for (std::size_t i = 0; i < size; ++i) {
        WriteBits(data[i], 8);
    }
}

void DataBitOutput::Flush()
{
    // Pads a partial byte with zero bits, so later writes start on a new byte.
    if (m_currentBits != 0) {
        m_completed.push_back(static_cast<char>(m_current));
        m_current = 0;
        m_currentBits = 0;
    }
    if (!m_completed.empty()) {
        m_output->Write(reinterpret_cast<const std::uint8_t*>(m_completed.data()), m_completed.size());
        m_completed.clear();
    }
}

} // namespace Korvel::Core
