/*
 * Reads bit fields, most significant bit first, from a byte-wise input. One byte is buffered in
 * m_current, and m_currentBits says how many of its low bits are still unread. ReadBits checks the
 * request against BitsLeft, then drains the buffer and refills it byte by byte.
 */
#include <Korvel/Core/DataIO.h>
#include <Korvel/Exceptions/CoreException.h>
#include <Korvel/Exceptions/Raise.h>

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace Korvel::Core {

namespace {
constexpr const char* kSourceFile = "Core/DataIO/DataBitInput";
}

DataBitInput::DataBitInput(const boost::intrusive_ptr<IDataInput>& input) : m_input(input) {}

std::uint64_t DataBitInput::BitsLeft() const
{
    const std::uint64_t bytes = m_input ? m_input->BytesLeft() : 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Avoids overflow by reporting the maximum instead. Normally 2 bytes and 3 buffered bits give
    // 19.
    if (bytes > (kMax - m_currentBits) / 8) {
        return kMax;
    }
    return bytes * 8 + m_currentBits;
}

std::uint64_t DataBitInput::ReadBits(std::uint64_t count)
{
    const std::uint64_t left = BitsLeft();
    // Checked before anything is consumed, so a refused request leaves the position unchanged.
    // Without an input, any count above 0 ends here.
    if (count > left) {
        RaiseException<CoreException>(KORVEL_SOURCE_LOCATION(kSourceFile),
                                       fmt::format("Cannot read {} bits: only {} left", count, left));
    }

    std::uint64_t value = 0;
    std::uint64_t remaining = count;
    while (remaining != 0) {
        if (m_currentBits == 0) {
            // Long skips pass over whole bytes without reading them; the last 64 bits are
            // still read so that the value holds them.
            if (remaining > 64 + 8) {
                // With 100 bits remaining, (100 - 64) / 8 skips 4 bytes and leaves 68. Skip may
                // pass over fewer bytes than asked; the loop then tries again.
                const std::uint64_t skipped = m_input->Skip((remaining - 64) / 8);
                if (skipped == 0) {
                    RaiseException<CoreException>(KORVEL_SOURCE_LOCATION(kSourceFile),
                                                   "Data input ended before its announced size");
                }
                remaining -= skipped * 8;
                continue;
            }
            std::uint8_t byte = 0;
            if (m_input->Read(&byte, 1) != 1) {
                RaiseException<CoreException>(KORVEL_SOURCE_LOCATION(kSourceFile),
                                               "Data input ended before its announced size");
            }
            m_current = byte;
            m_currentBits = 8;
        }
        const auto take = static_cast<std::uint8_t>(std::min<std::uint64_t>(remaining, m_currentBits));
        // Takes the highest unread bits: with 0b10010 unread and 3 wanted, the shift by 2 gives
        // 0b100.
        const unsigned bits = (static_cast<unsigned>(m_current) >> (m_currentBits - take)) & ((1u << take) - 1u);
        value = (value << take) | bits;
        m_currentBits = static_cast<std::uint8_t>(m_currentBits - take);
        remaining -= take;
    }
    return value;
}

} // namespace Korvel::Core
