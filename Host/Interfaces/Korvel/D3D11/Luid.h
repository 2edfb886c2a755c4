#pragma once

#include <cstdint>

// The locally unique identifier by which the platform names a graphics adapter.
struct _LUID {
    std::uint32_t LowPart = 0;
    std::int32_t HighPart = 0;

    friend bool operator==(const _LUID&, const _LUID&) = default;
};
