#pragma once

#include <Korvel/Api.h>

#include <atomic>

namespace Korvel {

// Base of every host interface. Objects are held in boost::intrusive_ptr; the const
// operations let pointers to const objects share ownership too.
class KORVEL_API IRefCountable {
public:
    virtual ~IRefCountable() = default;
    virtual unsigned long AddRef() const = 0;
    virtual unsigned long GetRefCount() const = 0;
    virtual unsigned long Release() const = 0;
};

// Thread-safe reference counter; the owner deletes itself when Release returns 0.
class KORVEL_API RefCountImpl {
public:
    RefCountImpl() = default;
    RefCountImpl(const RefCountImpl&) = delete;
    RefCountImpl& operator=(const RefCountImpl&) = delete;

    unsigned long AddRef() const noexcept { return m_count.fetch_add(1, std::memory_order_relaxed) + 1; }
    unsigned long Release() const noexcept { return m_count.fetch_sub(1, std::memory_order_acq_rel) - 1; }
    unsigned long GetRefCount() const noexcept { return m_count.load(std::memory_order_acquire); }

private:
    mutable std::atomic<unsigned long> m_count{0};
};

KORVEL_API void intrusive_ptr_add_ref(const IRefCountable* object);
KORVEL_API void intrusive_ptr_release(const IRefCountable* object);

} // namespace Korvel
