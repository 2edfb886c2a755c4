#pragma once

#include <Korvel/Exceptions/Exception.h>

#include <cstdint>
#include <string>

namespace Korvel::Core {

class KORVEL_API CoreException : public virtual Korvel::Exception {
public:
    CoreException();
    CoreException(const CoreException& other);
    ~CoreException() noexcept override;
};

// A failed allocation: the message and the byte size asked for are constructor arguments.
class KORVEL_API MemoryException : public virtual CoreException {
public:
    MemoryException(const std::string& message, std::uint64_t size);
    MemoryException(const MemoryException& other);
    ~MemoryException() noexcept override;

    const std::string& GetMessage() const noexcept;
    std::uint64_t GetSize() const noexcept;

private:
    std::string m_message;
    std::uint64_t m_size;
};

} // namespace Korvel::Core
