/*
 * Stores a decoder creator's codec id, implementation name and preferred flag, which are set at
 * construction and only read here. The strings are returned by reference, so a caller must not
 * keep them beyond the object's life.
 */
#include <Korvel/Proc/DecoderCreator.h>

namespace Korvel::Proc {

IImplInfo::IImplInfo(const std::string& codecId, const std::string& implName) : m_id(codecId), m_implName(implName) {}

IImplInfo::~IImplInfo() = default;

const std::string& IImplInfo::GetId() const
{
    return m_id;
}

const std::string& IImplInfo::GetImplName() const
{
    return m_implName;
}

IDecoderCreator::IDecoderCreator(const std::string& codecId, const std::string& implName, bool preferred)
    : IImplInfo(codecId, implName), m_preferred(preferred)
{
}

IDecoderCreator::~IDecoderCreator() = default;

bool IDecoderCreator::IsPreferred() const
{
    return m_preferred;
}

} // namespace Korvel::Proc
