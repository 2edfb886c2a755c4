/*
 * Serves a caller's memory block as a data input with a moving read position. The bytes are not
 * copied, so the block must outlive the input object.
 */
#include <Korvel/Core/DataIO.h>
#include <Korvel/Core/RefCountedObject.h>

#include <algorithm>
#include <cstring>

namespace Korvel::Core {

namespace {

class DataInputMemoryImpl final : public RefCountedObject<IDataInput> {
public:
    // A null block counts as empty whatever size is given, so Read never copies from null.
    DataInputMemoryImpl(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(data ? size : 0) {}

    std::size_t Read(std::uint8_t* buffer, std::size_t size) override
    {
        // m_position never exceeds m_size, so the subtraction cannot wrap. With 3 bytes left, a
        // request for 10 returns 3, and at the end 0.
        const std::size_t count = std::min(size, m_size - m_position);
        if (count != 0) {
            std::memcpy(buffer, m_data + m_position, count);
            m_position += count;
        }
        return count;
    }

    std::uint64_t Skip(std::uint64_t count) override
    {
        const std::uint64_t skipped = std::min<std::uint64_t>(count, m_size - m_position);
        m_position += static_cast<std::size_t>(skipped);
        return skipped;
    }

    std::uint64_t BytesLeft() const override { return m_size - m_position; }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_position = 0;
};

} // namespace

boost::intrusive_ptr<IDataInput> DataInputMemory::Create(const std::uint8_t* data, std::size_t size)
{
    return MakeRef<DataInputMemoryImpl>(data, size);
}

} // namespace Korvel::Core
