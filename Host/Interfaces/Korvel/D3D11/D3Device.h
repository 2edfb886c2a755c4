#pragma once

#include <Korvel/Api.h>

#include <string>

namespace Korvel::DX {

// A Direct3D device opened by the host's device manager on one adapter.
class KORVEL_API D3Device {
public:
    explicit D3Device(std::string adapterName);
    D3Device(const D3Device&) = delete;
    D3Device& operator=(const D3Device&) = delete;
    ~D3Device();

    const std::string& GetAdapterName() const;

private:
    std::string m_adapterName;
};

} // namespace Korvel::DX
