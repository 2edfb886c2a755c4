#include <Korvel/Core/RefCountedObject.h>
#include <Korvel/Media/DataFactories.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstring>
#include <vector>

namespace Korvel::Media {
namespace {

// Keeps FFmpeg's input padding of zero bytes behind the data, so it can serve as extradata.
class Blob final : public RefCountedObject<Proc::IBlob> {
public:
    Blob(const std::uint8_t* data, std::size_t size) : m_bytes(size + AV_INPUT_BUFFER_PADDING_SIZE, 0), m_size(size)
    {
        if (size != 0) {
            std::memcpy(m_bytes.data(), data, size);
        }
    }

    const std::uint8_t* GetData() const override { return m_bytes.data(); }
    std::uint8_t* GetWritableData() override { return m_bytes.data(); }
    std::size_t GetSize() const override { return m_size; }

private:
    std::vector<std::uint8_t> m_bytes;
    std::size_t m_size;
};

} // namespace

boost::intrusive_ptr<Proc::IBlob> BlobFF::Create(const std::uint8_t* data, std::size_t size)
{
    return new Blob(data, size);
}

} // namespace Korvel::Media
