/*
 * Appends written bytes to a string that the caller owns.
 */
#include <Korvel/Core/DataIO.h>
#include <Korvel/Core/RefCountedObject.h>

namespace Korvel::Core {

namespace {

class DataOutputStringImpl final : public RefCountedObject<IDataOutput> {
public:
    explicit DataOutputStringImpl(std::string* target) : m_target(target) {}

    void Write(const std::uint8_t* data, std::size_t size) override
    {
        if (size != 0) {
            // Earlier content stays in place, and zero bytes are kept because the size is
            // explicit.
            m_target->append(reinterpret_cast<const char*>(data), size);
        }
    }

private:
    // Borrowed: the string must outlive this object.
    std::string* m_target;
};

} // namespace

boost::intrusive_ptr<IDataOutput> DataOutputString::Create(std::string* target)
{
    return MakeRef<DataOutputStringImpl>(target);
}

} // namespace Korvel::Core
