#pragma once

#include <Korvel/Api.h>
#include <Korvel/D3D11/Luid.h>

#include <optional>
#include <string>

namespace Korvel::DX11 {

// The adapter whose Direct3D 11 video decoder supports the codec (text identifier) with that
// profile, or none.
KORVEL_API std::optional<_LUID> GetAdapterLuidByDecoderCodecAndProfile(const std::string& codecId, int profile);

} // namespace Korvel::DX11
