/*
 * Shares a run of bytes by reference count; a holder of a const blob can't get the writable
 * pointer.
 */
#pragma once

#include <Korvel/Core/RefCountable.h>

#include <cstddef>
#include <cstdint>

namespace Korvel::Proc {

class KORVEL_API IBlob : public virtual IRefCountable {
public:
    virtual const std::uint8_t* GetData() const = 0;
    virtual std::uint8_t* GetWritableData() = 0;
    virtual std::size_t GetSize() const = 0;
};

} // namespace Korvel::Proc
