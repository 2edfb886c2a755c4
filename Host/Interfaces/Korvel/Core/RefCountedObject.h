#pragma once

#include <Korvel/Core/RefCountable.h>

#include <boost/intrusive_ptr.hpp>

#include <utility>

namespace Korvel {

// Fills the reference-counting slots for a concrete class: RefCounted<MyStream>(args...). The
// object deletes itself when its last reference goes.
template <class Implementation>
class RefCounted : public Implementation {
public:
    using Implementation::Implementation;
    RefCounted() = default;
    // A copy is a new object with a count of its own.
    RefCounted(const RefCounted& other) : Implementation(other) {}
    RefCounted& operator=(const RefCounted&) = delete;

    unsigned long AddRef() const override { return m_refCount.AddRef(); }
    unsigned long GetRefCount() const override { return m_refCount.GetRefCount(); }
    unsigned long Release() const override
    {
        const unsigned long count = m_refCount.Release();
        if (count == 0) {
            delete this;
        }
        return count;
    }

private:
    RefCountImpl m_refCount;
};

template <class... Interfaces>
class InterfaceList : public Interfaces... {
protected:
    InterfaceList() = default;
    InterfaceList(const InterfaceList&) = default;
};

// Base of classes that implement one or more host interfaces.
template <class... Interfaces>
using RefCountedObject = RefCounted<InterfaceList<Interfaces...>>;

template <class T, class... Args>
boost::intrusive_ptr<T> MakeRef(Args&&... args)
{
    return boost::intrusive_ptr<T>(new T(std::forward<Args>(args)...));
}

} // namespace Korvel
