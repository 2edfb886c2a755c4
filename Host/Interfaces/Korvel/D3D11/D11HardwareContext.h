#pragma once

#include <Korvel/Api.h>
#include <Korvel/Core/RefCountable.h>
#include <Korvel/D3D11/D3Device.h>
#include <Korvel/D3D11/Luid.h>
#include <Korvel/FF/SafeBuffer.h>

#include <memory>

namespace Korvel {

// A Direct3D 11 device on one adapter together with the FFmpeg hardware device context over it.
class KORVEL_API D11HardwareContext : public IRefCountable {
public:
    D11HardwareContext();
    D11HardwareContext(const D11HardwareContext&) = delete;
    D11HardwareContext& operator=(const D11HardwareContext&) = delete;
    ~D11HardwareContext() override;

    unsigned long AddRef() const override;
    unsigned long GetRefCount() const override;
    unsigned long Release() const override;

    // Opens the device on the adapter with that identifier; false when that fails.
    bool Create(const _LUID& adapter);
    // A new reference to the FFmpeg device context; empty before a successful Create.
    FF::SafeBuffer GetDeviceContext() const;

    // The device, null before a successful Create.
    DX::D3Device* m_device = nullptr;
    // The device shared with OpenGL; null when frames can't be handed over on the card.
    void* m_interopDevice = nullptr;

private:
    RefCountImpl m_refCount;
    std::unique_ptr<DX::D3Device> m_ownedDevice;
    std::unique_ptr<FF::SafeBuffer> m_deviceContext;
};

} // namespace Korvel
