/*
 * Defines the constructors and destructors of the exception types, along with the accessors of
 * MemoryException. The other types add no data here, while MemoryException carries a message and a
 * size from the place that raises it to the handler.
 */
#include <Korvel/Exceptions/CoreException.h>
#include <Korvel/Exceptions/DecoderUnavailableException.h>
#include <Korvel/Exceptions/Exception.h>

namespace Korvel {

Exception::Exception() = default;
Exception::Exception(const Exception&) = default;
Exception::~Exception() noexcept = default;

namespace Core {

CoreException::CoreException() = default;
CoreException::CoreException(const CoreException&) = default;
CoreException::~CoreException() noexcept = default;

// Copies the message, so the caller's string may go away while the exception travels.
MemoryException::MemoryException(const std::string& message, std::uint64_t size)
    : m_message(message), m_size(size)
{
}

MemoryException::MemoryException(const MemoryException&) = default;
MemoryException::~MemoryException() noexcept = default;

// The reference belongs to this exception; copy the string to keep it beyond the handler.
const std::string& MemoryException::GetMessage() const noexcept
{
    return m_message;
}

std::uint64_t MemoryException::GetSize() const noexcept
{
    return m_size;
}

} // namespace Core

namespace Proc {

DecoderUnavailableException::DecoderUnavailableException() = default;
DecoderUnavailableException::DecoderUnavailableException(const DecoderUnavailableException&) = default;
DecoderUnavailableException::~DecoderUnavailableException() noexcept = default;

} // namespace Proc
} // namespace Korvel
