#pragma once

#include <Korvel/Core/RefCountable.h>

#include <boost/intrusive_ptr.hpp>

#include <utility>

namespace Korvel {

// Fills the reference-counting slots of one or more host interfaces for a concrete class.
template <class... Interfaces>
class RefCountedObject : public Interfaces... {
public:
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

protected:
    RefCountedObject() = default;
    // A copy is a new object with a count of its own.
    RefCountedObject(const RefCountedObject& other) : Interfaces(other)... {}
    RefCountedObject& operator=(const RefCountedObject&) { return *this; }

private:
    RefCountImpl m_refCount;
};

// The same for a class whose constructors take arguments: RefCounted<MyStream>(args...).
template <class Implementation>
class RefCounted final : public Implementation {
public:
    using Implementation::Implementation;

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

template <class T, class... Args>
boost::intrusive_ptr<T> MakeRef(Args&&... args)
{
    return boost::intrusive_ptr<T>(new T(std::forward<Args>(args)...));
}

} // namespace Korvel
