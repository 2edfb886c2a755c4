#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace QuodrinFuzz {

// Hands out the fuzzer's bytes front to back; once they run out, every value is 0, so that any
// input is a complete script.
class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

    bool Empty() const { return m_offset >= m_size; }

    std::uint8_t Byte() { return m_offset < m_size ? m_data[m_offset++] : 0; }

    std::uint16_t Word()
    {
        const std::uint16_t high = Byte();
        return static_cast<std::uint16_t>(high << 8 | Byte());
    }

    std::uint64_t Long()
    {
        std::uint64_t value = 0;
        for (int index = 0; index < 8; ++index) {
            value = value << 8 | Byte();
        }
        return value;
    }

    // A value below bound (0 for a bound of 0).
    std::size_t Below(std::size_t bound) { return bound == 0 ? 0 : Word() % bound; }

    // A time in microseconds: near the given one, anywhere, or one of the extremes.
    std::int64_t Time(std::int64_t near)
    {
        switch (Byte() % 8) {
        case 0:
            return std::numeric_limits<std::int64_t>::min();
        case 1:
            return std::numeric_limits<std::int64_t>::max();
        case 2:
            return static_cast<std::int64_t>(Long());
        case 3:
            return -static_cast<std::int64_t>(Word()) * 1000;
        case 4:
        case 5:
            // Wraps on purpose: the decoders must take any time the producer sends.
            return static_cast<std::int64_t>(static_cast<std::uint64_t>(near) +
                                             static_cast<std::uint64_t>(static_cast<std::int16_t>(Word())) * 100);
        default:
            return near;
        }
    }

    // Up to count bytes of the input itself, in place.
    const std::uint8_t* Take(std::size_t count, std::size_t& taken)
    {
        taken = m_offset < m_size ? std::min(count, m_size - m_offset) : 0;
        const std::uint8_t* start = m_data + m_offset;
        m_offset += taken;
        return start;
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_offset = 0;
};

} // namespace QuodrinFuzz
